/*
 * Forwards curve and TLS calls to the loaded library through function-local statics bound on first
 * use; one of them is optional and has a fixed answer when the library lacks it.
 */
#include "openssl/library/extrafunctions.h"
#include "dynamic/library.h"
#include "openssl/library/library.h"

namespace Tavolen::OpenSSL {

using Dynamic::Function;

ec_group_st* EC_GROUP_new_by_curve_name(int nid) {
    static Function<ec_group_st*(int)> function(library(), "EC_GROUP_new_by_curve_name");
    return function(nid);
}

void EC_GROUP_free(ec_group_st* group) {
    static Function<void(ec_group_st*)> function(library(), "EC_GROUP_free");
    function(group);
}

void SSL_CTX_set_verify(ssl_ctx_st* ctx, int mode, int (*callback)(int, x509_store_ctx_st*)) {
    static Function<void(ssl_ctx_st*, int, int (*)(int, x509_store_ctx_st*))> function(library(), "SSL_CTX_set_verify");
    function(ctx, mode, callback);
}

int SSL_has_pending(ssl_st const* ssl) {
    static Dynamic::OptionalFunction<int(ssl_st const*)> function(library(), "SSL_has_pending");
    // The answer 1 means that data may be pending, so a caller must not take it as proof that some
    // is.
    return function ? function(ssl) : 1;
}

} // namespace Tavolen::OpenSSL
