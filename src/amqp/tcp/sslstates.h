#pragma once
// The TLS states of a connection to an "amqps://" address: the handshake, the
// connected state and the shutdown, and the owners of the TLS objects.
#include <string>

#include "amqp/tcp/openssl.h"
#include "amqp/tcp/tcpbuffers.h"
#include "amqp/tcp/tcpstate.h"

namespace AMQP {

class SslContext {
public:
    explicit SslContext(SSL_METHOD const* method);
    SslContext(SslContext const&) = delete;
    SslContext& operator=(SslContext const&) = delete;
    virtual ~SslContext();

    operator SSL_CTX*() const { return _ctx; }

private:
    SSL_CTX* _ctx;
};

class SslWrapper {
public:
    explicit SslWrapper(SSL_CTX* context);
    SslWrapper(SslWrapper&& that) noexcept : _ssl(that._ssl) { that._ssl = nullptr; }
    SslWrapper(SslWrapper const&) = delete;
    SslWrapper& operator=(SslWrapper const&) = delete;
    virtual ~SslWrapper();

    operator SSL*() const { return _ssl; }

private:
    SSL* _ssl;
};

class SslHandshake : public TcpExtState {
public:
    // throws std::runtime_error (or std::bad_function_call for a missing function);
    // when the handler destroys the connection from onSecuring, the state is left
    // without a socket and the caller (who sees the monitor invalid) deletes it
    SslHandshake(TcpExtState* state, std::string const& hostname, TcpOutBuffer&& buffer, Monitor const& monitor);
    ~SslHandshake() override = default;

    uint64_t queued() const override { return _out.size(); }
    TcpState* process(Monitor const& monitor, int fd, int flags) override;
    void send(char const* buffer, uint64_t size) override { _out.add(buffer, size); }

private:
    TcpState* nextstate(Monitor const& monitor);
    TcpState* proceed(int flags);
    TcpState* reportError(Monitor const& monitor, char const* message);

    SslContext _ctx;
    SslWrapper _ssl;
    TcpOutBuffer _out;
};

class SslConnected : public TcpExtState {
public:
    enum State : int32_t { state_idle, state_sending, state_receiving, state_error };

    SslConnected(TcpExtState* state, SslWrapper&& ssl, TcpOutBuffer&& buffer);
    ~SslConnected() override = default;

    uint64_t queued() const override { return _out.size(); }
    TcpState* process(Monitor const& monitor, int fd, int flags) override;
    void send(char const* buffer, uint64_t size) override;
    void close() override;
    void maxframe(uint64_t size) override { _reallocate = size; }

private:
    TcpState* write(Monitor const& monitor);
    TcpState* receive(Monitor const& monitor);
    TcpState* parse(Monitor const& monitor);
    TcpState* proceed();
    bool repeat(State state, int error);
    TcpState* repeat(Monitor const& monitor, State state, int error);
    TcpState* failure(Monitor const& monitor, char const* message);
    bool isReadable() const;
    bool isWritable() const;

    SslWrapper _ssl;
    TcpOutBuffer _out;
    TcpInBuffer _in;
    State _state;
    bool _closed = false;
    uint64_t _reallocate = 0;
    // a failure found by send, reported at the next readiness
    char const* _pending = nullptr;
};

class SslShutdown : public TcpExtState {
public:
    SslShutdown(TcpExtState* state, SslWrapper&& ssl);
    ~SslShutdown() override = default;

    TcpState* process(Monitor const& monitor, int fd, int flags) override;
    virtual TcpState* proceed(Monitor const& monitor);

private:
    TcpState* repeat(Monitor const& monitor, int result);

    SslWrapper _ssl;
};

} // namespace AMQP
