#pragma once
// The TLS functions of this library, looked up by name under a library handle that
// the program passes in at run time: the library is not linked against libssl. Each
// wrapper binds its function on its first call, for the life of the process; calling
// a function that the library lacks raises std::bad_function_call.
#include <dlfcn.h>
#include <cstddef>
#include <functional>

struct ssl_st;
struct ssl_ctx_st;
struct ssl_method_st;
struct x509_st;

namespace AMQP {

using SSL = ssl_st;
using SSL_CTX = ssl_ctx_st;
using SSL_METHOD = ssl_method_st;
using X509 = x509_st;

// the loader's handle of libssl; null means the process's default scope
void openssl(void* handle);

namespace OpenSSL {
// the handle that openssl() stored
void* handle();
} // namespace OpenSSL

template <typename Sig>
class Function;

// A library function found by name, or none.
template <typename R, typename... Args>
class Function<R(Args...)> {
public:
    class Callable {
    public:
        explicit Callable(void* address) : pointer_(reinterpret_cast<R (*)(Args...)>(address)) {}
        R (*pointer() const)(Args...) { return pointer_; }

    private:
        R (*pointer_)(Args...);
    };

    Function(void* handle, char const* name)
        : callable_(dlsym(handle ? handle : RTLD_DEFAULT, name)) {}
    virtual ~Function() = default;

    bool valid() const { return callable_.pointer() != nullptr; }
    explicit operator bool() const { return valid(); }

    R operator()(Args... args) const {
        if (!valid()) throw std::bad_function_call();
        return callable_.pointer()(args...);
    }

private:
    Callable callable_;
};

namespace OpenSSL {

// true when "SSL_CTX_new" is found under the handle
bool valid();

SSL_METHOD const* TLS_client_method();
SSL_CTX* SSL_CTX_new(SSL_METHOD const* method);
void SSL_CTX_free(SSL_CTX* context);
long SSL_CTX_ctrl(SSL_CTX* context, int command, long larg, void* parg);
int SSL_CTX_set_default_verify_paths(SSL_CTX* context);
SSL* SSL_new(SSL_CTX* context);
void SSL_free(SSL* ssl);
int SSL_set_fd(SSL* ssl, int fd);
void SSL_set_connect_state(SSL* ssl);
long SSL_ctrl(SSL* ssl, int command, long larg, void* parg);
int SSL_do_handshake(SSL* ssl);
int SSL_read(SSL* ssl, void* buffer, int size);
int SSL_write(SSL* ssl, void const* buffer, int size);
int SSL_pending(SSL const* ssl);
int SSL_get_error(SSL const* ssl, int result);
int SSL_shutdown(SSL* ssl);
void ERR_clear_error();
// 0 without calling anything when the library lacks it
int SSL_up_ref(SSL* ssl);
int SSL_get_shutdown(SSL const* ssl);
int SSL_use_certificate_file(SSL* ssl, char const* file, int type);

// What a handler needs to check the broker: the trust store of a connection's
// context, the verification result and the broker's certificate.
SSL_CTX* SSL_get_SSL_CTX(SSL const* ssl);
int SSL_CTX_load_verify_locations(SSL_CTX* context, char const* file, char const* path);
long SSL_get_verify_result(SSL const* ssl);
// the broker's certificate with a reference for the caller ("SSL_get1_peer_certificate",
// or the older "SSL_get_peer_certificate")
X509* SSL_get1_peer_certificate(SSL const* ssl);
void X509_free(X509* certificate);
int X509_check_host(X509* certificate, char const* name, size_t length, unsigned int flags, char** peername);
int X509_check_ip_asc(X509* certificate, char const* address, unsigned int flags);

// True when the broker's certificate verified against the context's trust store and
// names the host (a DNS name, or an IP address written as such). Throws
// std::bad_function_call when the library lacks one of the functions.
bool verified(SSL const* ssl, char const* hostname);

} // namespace OpenSSL
} // namespace AMQP
