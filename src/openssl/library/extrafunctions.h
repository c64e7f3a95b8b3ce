#pragma once
// Library functions that the TLS, key and curve classes need beyond the common set,
// bound the same way: on the first call, from the one library object; a missing one
// raises "Method <name> not found ..." at each call.
struct ec_group_st;
struct ssl_ctx_st;
struct ssl_st;
struct x509_store_ctx_st;

namespace Tavolen::OpenSSL {

ec_group_st* EC_GROUP_new_by_curve_name(int nid);
void EC_GROUP_free(ec_group_st* group);
void SSL_CTX_set_verify(ssl_ctx_st* ctx, int mode, int (*callback)(int, x509_store_ctx_st*));
// 1 when the connection holds record bytes not yet processed (part of a record);
// a library without the call (1.0) answers 1
int SSL_has_pending(ssl_st const* ssl);

} // namespace Tavolen::OpenSSL
