#pragma once
// Every OpenSSL function that the program calls, as a free function of the same name
// (a few with names of their own) that binds the library's function on its first call
// and forwards to it. A function missing from the library raises std::runtime_error
// "Method <name> not found <loader text>" at each call. The structure types are only
// declared here: no OpenSSL header is included, so that macros of any OpenSSL series
// cannot clash with these names.
#include <cstddef>

struct asn1_object_st;
struct asn1_string_st;
struct bignum_ctx;
struct bignum_st;
struct bio_method_st;
struct bio_st;
struct bn_gencb_st;
struct buf_mem_st;
struct ec_group_st;
struct ec_key_st;
struct ec_point_st;
struct engine_st;
struct evp_cipher_ctx_st;
struct evp_cipher_st;
struct evp_md_ctx_st;
struct evp_md_st;
struct evp_pkey_st;
struct GENERAL_NAME_st;
struct rsa_st;
struct ssl_cipher_st;
struct ssl_ctx_st;
struct ssl_session_st;
struct ssl_method_st;
struct ssl_st;
struct stack_st;
struct x509_st;
struct x509_store_ctx_st;
struct X509_name_entry_st;
struct X509_name_st;
typedef int pem_password_cb(char* buffer, int size, int writing, void* data);

namespace Tavolen::OpenSSL {

using size_t = std::size_t;
using StackCompare = int (*)(void const*, void const*);

#define POSTVANE_OPENSSL(result, name, params, args) result name params;
#include "openssl/library/functions.inc"
#undef POSTVANE_OPENSSL

#define POSTVANE_OPENSSL_STACK(result, op, params, args) result stack_##op params;
#include "openssl/library/stacks.inc"
#undef POSTVANE_OPENSSL_STACK

// Functions that bind another name, call another function, or have a fallback when
// the library lacks them (the choice follows the library's series or its exports).

// version text; "OpenSSL_version" where "SSLeay_version" is missing
char const* SSLeay_version(int type);
// sizes and types; the "get" names of the 3.x series where the older ones are missing
int EVP_MD_size(evp_md_st const* md);
int EVP_MD_type(evp_md_st const* md);
int EVP_PKEY_size(evp_pkey_st const* key);
int EVP_CIPHER_block_size(evp_cipher_st const* cipher);
int EVP_CIPHER_key_length(evp_cipher_st const* cipher);
int EVP_CIPHER_iv_length(evp_cipher_st const* cipher);
// the peer's certificate with a reference for the caller; "SSL_get1_peer_certificate"
// where "SSL_get_peer_certificate" is missing
x509_st* SSL_get_peer_certificate(ssl_st const* ssl);

// "TLS_client_method" and "TLS_server_method", or the 1.0 names
ssl_method_st const* SSLv23_client_method();
ssl_method_st const* SSLv23_server_method();
// "EVP_MD_CTX_new" and "EVP_MD_CTX_free", or "EVP_MD_CTX_create" and "EVP_MD_CTX_destroy"
evp_md_ctx_st* EVP_MD_CTX_new();
void EVP_MD_CTX_free(evp_md_ctx_st* ctx);
// cipher contexts; without the library's allocator a 1.0 context is made here
evp_cipher_ctx_st* EVP_CIPHER_CTX_new();
void EVP_CIPHER_CTX_free(evp_cipher_ctx_st* ctx);
// one more reference; 1 on success
int EVP_PKEY_up_ref(evp_pkey_st* key);
int X509_up_ref(x509_st* certificate);
// releases memory that the library allocated
void CRYPTO_free(void* pointer);
// the certificate's version field (0 for version 1)
long X509_version(x509_st const* certificate);
// the certificate's own validity times (not copies)
asn1_string_st* X509_get_notBefore_(x509_st* certificate);
asn1_string_st* X509_get_notAfter_(x509_st* certificate);
unsigned long SSL_CTX_set_options(ssl_ctx_st* ctx, unsigned long options);
// -1 when the library has no security levels
int SSL_CTX_set_security_level(ssl_ctx_st* ctx, int level);
// 0 when the library has no TLS 1.3 cipher suites
int SSL_CTX_set_ciphersuites(ssl_ctx_st* ctx, char const* suites);
// the context's list of ciphers (a stack of ssl_cipher_st)
stack_st* SSL_CTX_get_ciphers(ssl_ctx_st const* ctx);
// reads, and tells a memory checker that the bytes read are defined
int SSL_read(ssl_st* ssl, void* buffer, int length);

} // namespace Tavolen::OpenSSL
