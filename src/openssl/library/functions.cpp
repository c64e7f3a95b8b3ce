/*
 * Gives library functions local twins that look up the real one in the loaded library on the first
 * call and forward to it. Two lists expanded by macros supply the plain ones; the others are
 * written by hand because names, signatures or exports differ between library series. They choose
 * by library().legacy(), by trying an older name first, or by testing an optional export and
 * falling back. Some fallbacks reach into library structures through the mirror structs below and
 * hold only for the 64-bit 1.0 layout. Bindings are function-local statics, so one once made
 * stays.
 */
#include "openssl/library/functions.h"
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <valgrind/memcheck.h>
#include "openssl/library/library.h"

namespace Tavolen::OpenSSL {

using Dynamic::Function;
using Dynamic::OptionalFunction;

// Each entry of the list becomes one forwarding function with its own static binding. The header
// expands the same list into declarations, so a new entry needs no second edit. For void results,
// returning the void call is valid C++.
#define POSTVANE_OPENSSL(result, name, params, args)                   \
    result name params {                                               \
        static Function<result params> function(library(), #name);    \
        return function args;                                          \
    }
#include "openssl/library/functions.inc"
#undef POSTVANE_OPENSSL

// As above, but the library's name is built from the operation: an entry with op num would define
// stack_num and bind sk_num on a 1.0 library, OPENSSL_sk_num on a later one.
#define POSTVANE_OPENSSL_STACK(result, op, params, args)                                                    \
    result stack_##op params {                                                                              \
        static Function<result params> function(library(), library().legacy() ? "sk_" #op : "OPENSSL_sk_" #op); \
        return function args;                                                                               \
    }
#include "openssl/library/stacks.inc"
#undef POSTVANE_OPENSSL_STACK

namespace {

// the source tag handed to the library's memory debugging
constexpr char const* tag = "openssl/functions.cpp";

// Members of the 1.0 series' public structures (64-bit layout) that the fallbacks
// for a 1.0 library read directly.
struct Validity10 {
    asn1_string_st* notBefore;
    asn1_string_st* notAfter;
};
// Like the other mirrors, this is only cast onto objects the library made, never created here.
// Fields after the last one read are left out, so sizeof says nothing about the real structure.
struct CertificateInfo10 {
    asn1_string_st* version;
    void* serialNumber;
    void* signature;
    void* issuer;
    Validity10* validity;
};
struct Certificate10 {
    CertificateInfo10* info;
    void* algorithm;
    void* signature;
    int valid;
    int references;
};
struct Key10 {
    int type;
    int saveType;
    int references;
};
struct Context10 {
    void* method;
    stack_st* ciphers;
};
// These pin the offsets the fallbacks use: three 8-byte pointers and one int put references at 28,
// four pointers put validity at 32. They check the declarations above, not the library that gets
// loaded.
static_assert(offsetof(Certificate10, references) == 28);
static_assert(offsetof(CertificateInfo10, validity) == 32);
static_assert(offsetof(Key10, references) == 8);
static_assert(offsetof(Context10, ciphers) == 8);

// the size of a 1.0 cipher context, for libraries without their own allocator
constexpr std::size_t cipherContextSize = 168;

// A function known under an older name that the 3.x series dropped: the older name
// when the library has it, else the newer one (required).
template <typename Sig>
class Renamed {
public:
    Renamed(char const* older, char const* newer) : older_(library(), older) {
        // Bound only when the older name is missing, because a Function is a required binding and
        // the newer name does not exist in older libraries.
        if (!older_) newer_.emplace(library(), newer);
    }
    template <typename... Args>
    auto operator()(Args... args) const {
        // Exactly one of the two is usable: newer_ is filled whenever older_ is not, so the
        // dereference has a value.
        return older_ ? older_(args...) : (*newer_)(args...);
    }

private:
    OptionalFunction<Sig> older_;
    std::optional<Function<Sig>> newer_;
};

} // namespace

char const* SSLeay_version(int type) {
    static Renamed<char const*(int)> function("SSLeay_version", "OpenSSL_version");
    return function(type);
}

int EVP_MD_size(evp_md_st const* md) {
    static Renamed<int(evp_md_st const*)> function("EVP_MD_size", "EVP_MD_get_size");
    return function(md);
}

int EVP_MD_type(evp_md_st const* md) {
    static Renamed<int(evp_md_st const*)> function("EVP_MD_type", "EVP_MD_get_type");
    return function(md);
}

int EVP_PKEY_size(evp_pkey_st const* key) {
    static Renamed<int(evp_pkey_st const*)> function("EVP_PKEY_size", "EVP_PKEY_get_size");
    return function(key);
}

int EVP_CIPHER_block_size(evp_cipher_st const* cipher) {
    static Renamed<int(evp_cipher_st const*)> function("EVP_CIPHER_block_size", "EVP_CIPHER_get_block_size");
    return function(cipher);
}

int EVP_CIPHER_key_length(evp_cipher_st const* cipher) {
    static Renamed<int(evp_cipher_st const*)> function("EVP_CIPHER_key_length", "EVP_CIPHER_get_key_length");
    return function(cipher);
}

int EVP_CIPHER_iv_length(evp_cipher_st const* cipher) {
    static Renamed<int(evp_cipher_st const*)> function("EVP_CIPHER_iv_length", "EVP_CIPHER_get_iv_length");
    return function(cipher);
}

// The newer name is the get1 form, not get0, because the older function also adds a reference;
// callers release the result the same way with either.
x509_st* SSL_get_peer_certificate(ssl_st const* ssl) {
    static Renamed<x509_st*(ssl_st const*)> function("SSL_get_peer_certificate", "SSL_get1_peer_certificate");
    return function(ssl);
}

// Chosen by series rather than by trying names. Either method negotiates the protocol version with
// the peer instead of fixing one.
ssl_method_st const* SSLv23_client_method() {
    static Function<ssl_method_st const*()> function(library(), library().legacy() ? "SSLv23_client_method" : "TLS_client_method");
    return function();
}

ssl_method_st const* SSLv23_server_method() {
    static Function<ssl_method_st const*()> function(library(), library().legacy() ? "SSLv23_server_method" : "TLS_server_method");
    return function();
}

evp_md_ctx_st* EVP_MD_CTX_new() {
    static Function<evp_md_ctx_st*()> function(library(), library().legacy() ? "EVP_MD_CTX_create" : "EVP_MD_CTX_new");
    return function();
}

void EVP_MD_CTX_free(evp_md_ctx_st* ctx) {
    static Function<void(evp_md_ctx_st*)> function(library(), library().legacy() ? "EVP_MD_CTX_destroy" : "EVP_MD_CTX_free");
    function(ctx);
}

evp_cipher_ctx_st* EVP_CIPHER_CTX_new() {
    static OptionalFunction<evp_cipher_ctx_st*()> function(library(), library().legacy() ? "EVP_CIPHER_CTX_create" : "EVP_CIPHER_CTX_new");
    if (function) return function();
    static Function<void(evp_cipher_ctx_st*)> init(library(), "EVP_CIPHER_CTX_init");
    // Raw memory, so init must run before any other call sees it. EVP_CIPHER_CTX_free has to take
    // its matching fallback, since only std::free may release this block.
    auto* ctx = static_cast<evp_cipher_ctx_st*>(std::malloc(cipherContextSize));
    if (!ctx) return nullptr;
    init(ctx);
    return ctx;
}

void EVP_CIPHER_CTX_free(evp_cipher_ctx_st* ctx) {
    static OptionalFunction<void(evp_cipher_ctx_st*)> function(library(), library().legacy() ? "EVP_CIPHER_CTX_destroy" : "EVP_CIPHER_CTX_free");
    if (function) return function(ctx);
    static Function<int(evp_cipher_ctx_st*)> cleanup(library(), "EVP_CIPHER_CTX_cleanup");
    // The cleanup call reads the context, so null has to stop here. Cleanup releases what the
    // context holds and must come before the block itself is freed.
    if (!ctx) return;
    cleanup(ctx);
    std::free(ctx);
}

namespace {
// one more reference through the 1.0 series' counter and lock
int addReference(int* counter, int lock) {
    static Function<int(int*, int, int, char const*, int)> add(library(), "CRYPTO_add_lock");
    // The library returns the new count. A live object goes from 1 to 2 or higher, which is
    // success; a result of 1 means the count was 0 and there was no live reference to add to.
    return add(counter, 1, lock, tag, __LINE__) != 1 ? 1 : 0;
}
} // namespace

int EVP_PKEY_up_ref(evp_pkey_st* key) {
    static OptionalFunction<int(evp_pkey_st*)> function(library(), "EVP_PKEY_up_ref");
    if (function) return function(key);
    // Writes straight into the library's object, which is valid only for the 1.0 layout. The lock
    // number must be the one the library itself uses for this kind of object, or the count is not
    // protected.
    return addReference(&reinterpret_cast<Key10*>(key)->references, 10);
}

int X509_up_ref(x509_st* certificate) {
    static OptionalFunction<int(x509_st*)> function(library(), "X509_up_ref");
    if (function) return function(certificate);
    return addReference(&reinterpret_cast<Certificate10*>(certificate)->references, 3);
}

void CRYPTO_free(void* pointer) {
    // The two series export the same name with different parameters, so each branch needs a static
    // of its own type; one shared binding would call the function with the wrong arguments.
    if (library().legacy()) {
        static Function<void(void*)> function(library(), "CRYPTO_free");
        return function(pointer);
    }
    static Function<void(void*, char const*, int)> function(library(), "CRYPTO_free");
    function(pointer, tag, __LINE__);
}

long X509_version(x509_st const* certificate) {
    if (library().legacy()) {
        static Function<long(asn1_string_st const*)> function(library(), "ASN1_INTEGER_get");
        // A version 1 certificate leaves this field out, and the library reads a null integer as
        // 0. The value counts from zero, so version 3 gives 2.
        return function(reinterpret_cast<Certificate10 const*>(certificate)->info->version);
    }
    static Function<long(x509_st const*)> function(library(), "X509_get_version");
    return function(certificate);
}

asn1_string_st* X509_get_notBefore_(x509_st* certificate) {
    // Points into the certificate, as the newer accessor's result does, so the caller must not
    // free it or use it after the certificate is gone.
    if (library().legacy()) return reinterpret_cast<Certificate10*>(certificate)->info->validity->notBefore;
    static Function<asn1_string_st*(x509_st const*)> function(library(), "X509_getm_notBefore");
    return function(certificate);
}

asn1_string_st* X509_get_notAfter_(x509_st* certificate) {
    if (library().legacy()) return reinterpret_cast<Certificate10*>(certificate)->info->validity->notAfter;
    static Function<asn1_string_st*(x509_st const*)> function(library(), "X509_getm_notAfter");
    return function(certificate);
}

// In the 1.0 series this is a macro over SSL_CTX_ctrl, not an exported function, so there is
// nothing to bind under its name.
unsigned long SSL_CTX_set_options(ssl_ctx_st* ctx, unsigned long options) {
    // 32: the control command that sets options
    if (library().legacy()) return SSL_CTX_ctrl(ctx, 32, static_cast<long>(options), nullptr);
    static Function<unsigned long(ssl_ctx_st*, unsigned long)> function(library(), "SSL_CTX_set_options");
    return function(ctx, options);
}

int SSL_CTX_set_security_level(ssl_ctx_st* ctx, int level) {
    static OptionalFunction<void(ssl_ctx_st*, int)> function(library(), "SSL_CTX_set_security_level");
    if (!function) return -1;
    function(ctx, level);
    // The library function returns nothing, so 1 says only that the call was made.
    return 1;
}

int SSL_CTX_set_ciphersuites(ssl_ctx_st* ctx, char const* suites) {
    static OptionalFunction<int(ssl_ctx_st*, char const*)> function(library(), "SSL_CTX_set_ciphersuites");
    // The library also answers 0 when it rejects the list, so callers cannot tell the two cases
    // apart by the result.
    return function ? function(ctx, suites) : 0;
}

stack_st* SSL_CTX_get_ciphers(ssl_ctx_st const* ctx) {
    static OptionalFunction<stack_st*(ssl_ctx_st const*)> function(library(), "SSL_CTX_get_ciphers");
    if (function) return function(ctx);
    return ctx ? reinterpret_cast<Context10 const*>(ctx)->ciphers : nullptr;
}

int SSL_read(ssl_st* ssl, void* buffer, int length) {
    static Function<int(ssl_st*, void*, int)> function(library(), "SSL_read");
    int result = function(ssl, buffer, length);
    // Marks just the bytes delivered; the rest of the buffer keeps its state, and after 0 or an
    // error nothing is marked. Outside Valgrind the request has no effect.
    if (result > 0) (void)VALGRIND_MAKE_MEM_DEFINED(buffer, result);
    return result;
}

} // namespace Tavolen::OpenSSL
