#pragma once
// TLS contexts (the role, protocol floor, certificate and key of a server, the trust
// store of a client, ciphers, security level) and the ciphers they offer.
#include <cstddef>
#include <vector>

struct ssl_ctx_st;
struct ssl_cipher_st;

namespace Tavolen::OpenSSL {

class Connection;

class SslContext {
public:
    enum Mode : int {
        server = 0,
        // client with DANE enabled on the context
        clientDane = 1,
        // client that completes the handshake whatever the peer's certificate says
        // (opportunistic TLS: every peer must be reachable)
        client = 2,
        // client that requires a certificate from the default trust store (and any
        // added with set_CAfile or set_CAdir) issued for the expected host name;
        // for connections that carry credentials or private data
        clientVerify = 3,
    };

    // Every constructor throws Exception with the library's text (or "unknown TLS
    // library error") when the library gives no context.
    explicit SslContext(Mode mode);
    // client (without DANE, not verifying) for true, server for false
    explicit SslContext(bool client);
    // a server with the certificate chain and the PEM key of the files; whether they
    // loaded and fit is told by check_private_key(). It prefers its own cipher order
    // and offers only the forward-secret suites of `forwardSecret` until a cipher
    // setting replaces them (ciphers).
    SslContext(char const* chain, char const* key);
    // a server without options and trust store, for the protocol versions between
    // the bounds (library version numbers, 0 for none)
    SslContext(int minimum, int maximum);
    SslContext(SslContext const&) = delete;
    SslContext& operator=(SslContext const&) = delete;
    virtual ~SslContext();

    ssl_ctx_st* handle() const { return handle_; }
    bool isClient() const { return client_; }
    // connections check the peer's certificate and host name
    bool verifying() const { return verifying_; }

    // these answer the library's result
    int set_security_level(int level);
    bool check_private_key() const;
    int set_cipher_list(char const* list);
    int set_ciphersuites(char const* list);
    int set_CAfile(char const* file);
    int set_CAdir(char const* directory);
    // a server context: the session tickets it issues are sealed with the one key of
    // this process, and the sessions it keeps for resumption by their id go to the one
    // cache of this process (at most sessionCache, the oldest go first), so that every
    // context that shares them (each thread's, each listener's, one reloaded with a new
    // certificate) resumes the sessions of the others. Any thread. False when the
    // library takes no key.
    bool shareSessions();
    static constexpr std::size_t sessionCache = 20000;

    // the cipher list of a setting (its name for the message); throws
    // std::runtime_error "invalid <setting>: " and the library's reason when the
    // library refuses it
    void ciphers(char const* list, char const* setting);

    // the suites of protocol 1.2 a listener offers by default: key exchanges with
    // forward secrecy and authenticated encryption only
    static char const* const forwardSecret;

private:
    void create(bool client);
    void movingBuffer();

    ssl_ctx_st* handle_ = nullptr;
    bool client_ = false;
    bool verifying_ = false;
};

// One TLS cipher, usually the one negotiated on a connection.
class SslCipher {
public:
    explicit SslCipher(ssl_cipher_st const* cipher = nullptr) : cipher_(cipher) {}
    // the cipher negotiated on the connection, none before the handshake
    explicit SslCipher(Connection const* connection);
    SslCipher(SslCipher const& that) : cipher_(that.cipher_) {}
    SslCipher(SslCipher&& that) noexcept : cipher_(that.cipher_), description_(that.description_) {
        that.description_ = nullptr;
    }
    SslCipher& operator=(SslCipher const&) = delete;
    virtual ~SslCipher();

    ssl_cipher_st const* cipher() const { return cipher_; }
    // null without a cipher
    char const* name() const;
    // secret bits, -1 without a cipher
    int bits() const;
    // bits of the algorithm, -1 without a cipher
    int algbits() const;
    // the protocol version text, null without a cipher
    char const* version() const;
    // the identifier (low 24 bits), 0 without a cipher
    unsigned int id() const;
    // one of the ciphers of "HIGH:!NULL:!aNULL:!3DES" as the library reads it
    bool secure() const;

protected:
    ssl_cipher_st const* cipher_;
    char* description_ = nullptr;
};

// The ciphers of a context or a cipher string, in the library's order.
class SslCipherList : public std::vector<SslCipher> {
public:
    explicit SslCipherList(SslContext const& context);
    explicit SslCipherList(char const* ciphers);
    virtual ~SslCipherList();

    void initialize(SslContext const& context);
};

void merge(SslCipherList const& list);

} // namespace Tavolen::OpenSSL
