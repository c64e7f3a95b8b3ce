#include "amqp/tcp/openssl.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>

namespace AMQP {

namespace {
std::atomic<void*> libraryHandle{nullptr};
} // namespace

void openssl(void* handle) { libraryHandle.store(handle); }

namespace OpenSSL {

void* handle() { return libraryHandle.load(); }

// one binding per wrapper, made on its first call
#define AMQP_OPENSSL_BIND(sig, name)                        \
    static Function<sig> const function(handle(), #name)

bool valid() {
    static Function<SSL_CTX*(SSL_METHOD const*)> const function(handle(), "SSL_CTX_new");
    return function.valid();
}

SSL_METHOD const* TLS_client_method() {
    AMQP_OPENSSL_BIND(SSL_METHOD const*(), TLS_client_method);
    if (function) return function();
    static Function<SSL_METHOD const*()> const older(handle(), "SSLv23_client_method");
    return older();
}

SSL_CTX* SSL_CTX_new(SSL_METHOD const* method) {
    AMQP_OPENSSL_BIND(SSL_CTX*(SSL_METHOD const*), SSL_CTX_new);
    return function(method);
}

void SSL_CTX_free(SSL_CTX* context) {
    AMQP_OPENSSL_BIND(void(SSL_CTX*), SSL_CTX_free);
    function(context);
}

long SSL_CTX_ctrl(SSL_CTX* context, int command, long larg, void* parg) {
    AMQP_OPENSSL_BIND(long(SSL_CTX*, int, long, void*), SSL_CTX_ctrl);
    return function(context, command, larg, parg);
}

int SSL_CTX_set_default_verify_paths(SSL_CTX* context) {
    AMQP_OPENSSL_BIND(int(SSL_CTX*), SSL_CTX_set_default_verify_paths);
    return function(context);
}

SSL* SSL_new(SSL_CTX* context) {
    AMQP_OPENSSL_BIND(SSL*(SSL_CTX*), SSL_new);
    return function(context);
}

void SSL_free(SSL* ssl) {
    AMQP_OPENSSL_BIND(void(SSL*), SSL_free);
    function(ssl);
}

int SSL_set_fd(SSL* ssl, int fd) {
    AMQP_OPENSSL_BIND(int(SSL*, int), SSL_set_fd);
    return function(ssl, fd);
}

void SSL_set_connect_state(SSL* ssl) {
    AMQP_OPENSSL_BIND(void(SSL*), SSL_set_connect_state);
    function(ssl);
}

long SSL_ctrl(SSL* ssl, int command, long larg, void* parg) {
    AMQP_OPENSSL_BIND(long(SSL*, int, long, void*), SSL_ctrl);
    return function(ssl, command, larg, parg);
}

int SSL_do_handshake(SSL* ssl) {
    AMQP_OPENSSL_BIND(int(SSL*), SSL_do_handshake);
    return function(ssl);
}

int SSL_read(SSL* ssl, void* buffer, int size) {
    AMQP_OPENSSL_BIND(int(SSL*, void*, int), SSL_read);
    return function(ssl, buffer, size);
}

int SSL_write(SSL* ssl, void const* buffer, int size) {
    AMQP_OPENSSL_BIND(int(SSL*, void const*, int), SSL_write);
    return function(ssl, buffer, size);
}

int SSL_pending(SSL const* ssl) {
    AMQP_OPENSSL_BIND(int(SSL const*), SSL_pending);
    return function(ssl);
}

int SSL_get_error(SSL const* ssl, int result) {
    AMQP_OPENSSL_BIND(int(SSL const*, int), SSL_get_error);
    return function(ssl, result);
}

int SSL_shutdown(SSL* ssl) {
    AMQP_OPENSSL_BIND(int(SSL*), SSL_shutdown);
    return function(ssl);
}

void ERR_clear_error() {
    AMQP_OPENSSL_BIND(void(), ERR_clear_error);
    function();
}

int SSL_up_ref(SSL* ssl) {
    AMQP_OPENSSL_BIND(int(SSL*), SSL_up_ref);
    return function ? function(ssl) : 0;
}

int SSL_get_shutdown(SSL const* ssl) {
    AMQP_OPENSSL_BIND(int(SSL const*), SSL_get_shutdown);
    return function(ssl);
}

int SSL_use_certificate_file(SSL* ssl, char const* file, int type) {
    AMQP_OPENSSL_BIND(int(SSL*, char const*, int), SSL_use_certificate_file);
    return function(ssl, file, type);
}

SSL_CTX* SSL_get_SSL_CTX(SSL const* ssl) {
    AMQP_OPENSSL_BIND(SSL_CTX*(SSL const*), SSL_get_SSL_CTX);
    return function(ssl);
}

int SSL_CTX_load_verify_locations(SSL_CTX* context, char const* file, char const* path) {
    AMQP_OPENSSL_BIND(int(SSL_CTX*, char const*, char const*), SSL_CTX_load_verify_locations);
    return function(context, file, path);
}

long SSL_get_verify_result(SSL const* ssl) {
    AMQP_OPENSSL_BIND(long(SSL const*), SSL_get_verify_result);
    return function(ssl);
}

X509* SSL_get1_peer_certificate(SSL const* ssl) {
    AMQP_OPENSSL_BIND(X509*(SSL const*), SSL_get1_peer_certificate);
    if (function) return function(ssl);
    static Function<X509*(SSL const*)> const older(handle(), "SSL_get_peer_certificate");
    return older(ssl);
}

void X509_free(X509* certificate) {
    AMQP_OPENSSL_BIND(void(X509*), X509_free);
    function(certificate);
}

int X509_check_host(X509* certificate, char const* name, size_t length, unsigned int flags, char** peername) {
    AMQP_OPENSSL_BIND(int(X509*, char const*, size_t, unsigned int, char**), X509_check_host);
    return function(certificate, name, length, flags, peername);
}

int X509_check_ip_asc(X509* certificate, char const* address, unsigned int flags) {
    AMQP_OPENSSL_BIND(int(X509*, char const*, unsigned int), X509_check_ip_asc);
    return function(certificate, address, flags);
}

#undef AMQP_OPENSSL_BIND

bool verified(SSL const* ssl, char const* hostname) {
    // X509_V_OK: the chain verified against the trust store
    if (SSL_get_verify_result(ssl) != 0) return false;
    X509* certificate = SSL_get1_peer_certificate(ssl);
    if (!certificate) return false;
    bool named = false;
    try {
        unsigned char address[16];
        bool ip = inet_pton(AF_INET, hostname, address) == 1 || inet_pton(AF_INET6, hostname, address) == 1;
        named = ip ? X509_check_ip_asc(certificate, hostname, 0) == 1
                   : X509_check_host(certificate, hostname, std::strlen(hostname), 0, nullptr) == 1;
    } catch (...) {
        X509_free(certificate);
        throw;
    }
    X509_free(certificate);
    return named;
}

} // namespace OpenSSL
} // namespace AMQP
