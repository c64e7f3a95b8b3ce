/*
 * Takes a socket through TLS as a chain of states: SslHandshake creates the context and the SSL
 * object, SslConnected carries the data, and SslShutdown exchanges close notifications and ends in
 * TcpClosed. The SSL object moves from state to state, as does output queued during the handshake.
 * process returns this to stay, a new state to be swapped in, or nullptr when a callback destroyed
 * the connection; hence the monitor is asked after onSecuring, onSecured, onReceived and onError
 * before a member is touched again. A TLS function that the library lacks raises, and each process
 * catches that.
 */
#include "amqp/tcp/sslstates.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "amqp/tcp/tcpclosed.h"
#include "amqp/core/watchable.h"

namespace AMQP {

namespace {

constexpr int SSL_ERROR_NONE = 0;
constexpr int SSL_ERROR_WANT_READ = 2;
constexpr int SSL_ERROR_WANT_WRITE = 3;
constexpr int SSL_CTRL_MODE = 33;
constexpr long SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER = 2;
constexpr int SSL_CTRL_SET_TLSEXT_HOSTNAME = 55;
constexpr long TLSEXT_NAMETYPE_host_name = 0;

// the message of a TLS call that failed by raising
char const* missing = "Secure connection failed: the TLS library lacks a required function";

} // namespace

SslContext::SslContext(SSL_METHOD const* method) : _ctx(OpenSSL::SSL_CTX_new(method)) {
    if (!_ctx) throw std::runtime_error("failed to construct ssl context");
    // The destructor does not run when a constructor throws, so the context is released here; the
    // inner try keeps a missing SSL_CTX_free from replacing the first exception.
    try {
        // Lets a repeated SSL_write pass the same bytes from another address: SslConnected::send
        // fails with the caller's buffer and the retry uses the copy in _out.
        OpenSSL::SSL_CTX_ctrl(_ctx, SSL_CTRL_MODE, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
    } catch (...) {
        try {
            OpenSSL::SSL_CTX_free(_ctx);
        } catch (...) {
        }
        throw;
    }
}

SslContext::~SslContext() {
    try {
        OpenSSL::SSL_CTX_free(_ctx);
    } catch (...) {
        // a library without its release function: the context stays
    }
}

SslWrapper::SslWrapper(SSL_CTX* context) : _ssl(OpenSSL::SSL_new(context)) {
    if (!_ssl) throw std::runtime_error("failed to construct ssl structure");
}

SslWrapper::~SslWrapper() {
    if (!_ssl) return;
    try {
        OpenSSL::SSL_free(_ssl);
    } catch (...) {
        // a library without its release function: the object stays
    }
}

SslHandshake::SslHandshake(TcpExtState* state, std::string const& hostname, TcpOutBuffer&& buffer,
                           Monitor const& monitor)
    : TcpExtState(state), _ctx(OpenSSL::TLS_client_method()), _ssl(_ctx), _out(std::move(buffer)) {
    OpenSSL::SSL_CTX_set_default_verify_paths(_ctx);
    OpenSSL::SSL_set_connect_state(_ssl);
    OpenSSL::SSL_ctrl(_ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                      const_cast<char*>(hostname.c_str()));
    if (OpenSSL::SSL_set_fd(_ssl, _socket) == 0)
        throw std::runtime_error("failed to associate filedescriptor with ssl socket");
    bool accepted = _parent->onSecuring(this, _ssl);
    if (!monitor.valid()) {
        // the handler destroyed the connection: the socket, never watched, goes without
        // a report to it
        ::close(_socket);
        _socket = -1;
        return;
    }
    if (!accepted) throw std::runtime_error("failed to initialize SSL structure in user space");
    // In TLS the client speaks first, so the first process call waits for a writable socket.
    _parent->onIdle(this, _socket, writable);
}

TcpState* SslHandshake::process(Monitor const& monitor, int fd, int flags) {
    (void)flags;
    if (fd != _socket) return this;
    try {
        // SSL_get_error also consults the thread's OpenSSL error queue: an entry left there by an
        // earlier call would make a mere WANT_READ look like a failure.
        OpenSSL::ERR_clear_error();
        int result = OpenSSL::SSL_do_handshake(_ssl);
        if (result == 1) return nextstate(monitor);
        switch (OpenSSL::SSL_get_error(_ssl, result)) {
        case SSL_ERROR_WANT_READ:
            return proceed(readable);
        case SSL_ERROR_WANT_WRITE:
            return proceed(readable | writable);
        default:
            return reportError(monitor, "failed to setup ssl connection");
        }
    } catch (std::bad_function_call const&) {
        if (!monitor.valid()) return nullptr;
        return reportError(monitor, missing);
    }
}

TcpState* SslHandshake::nextstate(Monitor const& monitor) {
    // No verify mode is set in this class, so unless the handler set one, the handshake completes
    // even with a certificate that did not verify; the answer of onSecured decides whether the
    // connection is used.
    bool ok = _parent->onSecured(this, _ssl);
    if (!monitor.valid()) return nullptr;
    if (ok) return new SslConnected(this, std::move(_ssl), std::move(_out));
    _parent->onError(this, "TLS connection has been rejected", true);
    if (!monitor.valid()) return nullptr;
    return new SslShutdown(this, std::move(_ssl));
}

TcpState* SslHandshake::proceed(int flags) {
    _parent->onIdle(this, _socket, flags);
    return this;
}

TcpState* SslHandshake::reportError(Monitor const& monitor, char const* message) {
    _parent->onError(this, message, true);
    if (!monitor.valid()) return nullptr;
    return new TcpClosed(this);
}

SslConnected::SslConnected(TcpExtState* state, SslWrapper&& ssl, TcpOutBuffer&& buffer)
    : TcpExtState(state), _ssl(std::move(ssl)), _out(std::move(buffer)), _in(4096),
      _state(_out ? state_sending : state_idle) {
    _parent->onIdle(this, _socket, _state == state_sending ? readable | writable : readable);
}

TcpState* SslConnected::process(Monitor const& monitor, int fd, int flags) {
    if (fd != _socket) return this;
    try {
        // An unfinished operation is resumed whatever the flags say, since a TLS write can wait
        // for a readable socket and a read for a writable one. Only state_idle chooses by
        // readiness, and it reads first.
        switch (_state) {
        case state_sending:
            return write(monitor);
        case state_receiving:
            return receive(monitor);
        case state_error:
            // _pending holds a failure that send found but could not report; null means that the
            // report was already made.
            if (_pending) return failure(monitor, _pending);
            return new TcpClosed(this);
        case state_idle:
            break;
        }
        if (flags & readable) return receive(monitor);
        if (_out) return write(monitor);
        return proceed();
    } catch (std::bad_function_call const&) {
        if (!monitor.valid()) return nullptr;
        return failure(monitor, missing);
    }
}

// The state becomes state_error before the report, so that a send made inside onError only queues
// its bytes and leaves the broken SSL object alone.
TcpState* SslConnected::failure(Monitor const& monitor, char const* message) {
    _state = state_error;
    _pending = nullptr;
    _parent->onError(this, message, true);
    if (!monitor.valid()) return nullptr;
    return new TcpClosed(this);
}

// Writes one block per round and turns to reading once the socket has input, so that a long queue
// does not hold up received frames. With three blocks queued and input arriving during the first
// write, two stay in _out; receive comes back to them if the socket is writable, or else proceed
// waits for that.
TcpState* SslConnected::write(Monitor const& monitor) {
    do {
        _state = state_idle;
        int64_t result = _out.sendto(static_cast<SSL*>(_ssl));
        if (result <= 0) return repeat(monitor, state_sending, OpenSSL::SSL_get_error(_ssl, static_cast<int>(result)));
    } while (_out && !isReadable());
    if (isReadable()) return receive(monitor);
    return proceed();
}

TcpState* SslConnected::receive(Monitor const& monitor) {
    OpenSSL::ERR_clear_error();
    // Bytes that OpenSSL has already decrypted do not show in a poll of the socket: stopping while
    // SSL_pending is above 0 could mean waiting for a readiness that never comes.
    do {
        _state = state_idle;
        int64_t result = _in.receivefrom(static_cast<SSL*>(_ssl), _parent->expected());
        if (result <= 0) {
            // Here the block could not grow and SSL_read never ran; comparing the capacity tells
            // this from a failed TLS read that left ENOMEM in errno.
            if (result < 0 && errno == ENOMEM && _in.capacity() < _parent->expected())
                return failure(monitor, "no memory for a received frame");
            return repeat(monitor, state_receiving, OpenSSL::SSL_get_error(_ssl, static_cast<int>(result)));
        }
        TcpState* next = parse(monitor);
        if (next != this) return next;
    } while (OpenSSL::SSL_pending(_ssl) > 0);
    if (_out && isWritable()) return write(monitor);
    return proceed();
}

TcpState* SslConnected::parse(Monitor const& monitor) {
    // The block moves into a local, so that it outlives this object if the handler destroys the
    // connection while the core still parses it.
    TcpInBuffer buffer(std::move(_in));
    uint64_t consumed = _parent->onReceived(this, buffer);
    if (!monitor.valid()) return nullptr;
    buffer.shrink(consumed);
    _in = std::move(buffer);
    if (_reallocate != 0) {
        _in.reallocate(_reallocate);
        _reallocate = 0;
    }
    return this;
}

// Queued output is looked at before _closed: a close requested with bytes still in _out starts the
// shutdown only after they are written.
TcpState* SslConnected::proceed() {
    if (_out) {
        _parent->onIdle(this, _socket, readable | writable);
        return this;
    }
    if (_closed) return new SslShutdown(this, std::move(_ssl));
    _parent->onIdle(this, _socket, readable);
    return this;
}

// Returns false only after onError, when this object may already be gone: the caller must ask its
// monitor before using a member.
bool SslConnected::repeat(State state, int error) {
    switch (error) {
    case SSL_ERROR_NONE:
        _state = state_idle;
        _parent->onIdle(this, _socket, _out ? readable | writable : readable);
        return true;
    case SSL_ERROR_WANT_READ:
        _state = state;
        _parent->onIdle(this, _socket, readable);
        return true;
    case SSL_ERROR_WANT_WRITE:
        _state = state;
        _parent->onIdle(this, _socket, readable | writable);
        return true;
    default:
        _state = state_error;
        _parent->onError(this, "ssl protocol error", true);
        return false;
    }
}

TcpState* SslConnected::repeat(Monitor const& monitor, State state, int error) {
    if (!repeat(state, error)) {
        if (!monitor.valid()) return nullptr;
        return new TcpClosed(this);
    }
    if (_closed && _state == state_idle) return new SslShutdown(this, std::move(_ssl));
    return this;
}

bool SslConnected::isReadable() const { return Poll(_socket).readable(); }
bool SslConnected::isWritable() const { return Poll(_socket).writable(); }

void SslConnected::send(char const* buffer, uint64_t size) {
    if (_closed) return;
    // Earlier bytes are still waiting or a TLS operation has to be repeated first; writing now
    // could overtake them.
    if (_state != state_idle || _out) {
        _out.add(buffer, size);
        return;
    }
    try {
        OpenSSL::ERR_clear_error();
        int result = OpenSSL::SSL_write(_ssl, buffer, static_cast<int>(size));
        if (result > 0) return;
        int error = OpenSSL::SSL_get_error(_ssl, result);
        // The bytes form a block of their own and later calls add further blocks, so the retry
        // gives SSL_write the same length and contents as this call, as OpenSSL demands.
        _out.add(buffer, size);
        switch (error) {
        case SSL_ERROR_NONE:
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            repeat(state_sending, error);
            return;
        default:
            break;
        }
        _pending = "ssl protocol error";
    } catch (std::bad_function_call const&) {
        _pending = missing;
    }
    // the connection may not be told from here (it may not survive the report): the
    // failure is reported at the next readiness, which ends the state
    _state = state_error;
    _parent->onIdle(this, _socket, readable | writable);
}

void SslConnected::close() {
    _closed = true;
    // Asking for writability brings a process call soon, in which proceed can start the shutdown.
    // In the sending and receiving states the unfinished operation comes first.
    if (_state == state_idle) _parent->onIdle(this, _socket, readable | writable);
}

SslShutdown::SslShutdown(TcpExtState* state, SslWrapper&& ssl) : TcpExtState(state), _ssl(std::move(ssl)) {
    _parent->onIdle(this, _socket, readable | writable);
}

TcpState* SslShutdown::process(Monitor const& monitor, int fd, int flags) {
    (void)flags;
    if (fd != _socket) return this;
    try {
        OpenSSL::ERR_clear_error();
        int result = OpenSSL::SSL_shutdown(_ssl);
        // the first call sends the close notification, the next looks for the broker's
        for (int i = 0; result == 0 && i < 4; ++i) result = OpenSSL::SSL_shutdown(_ssl);
        // Still 0 after five calls: the notification is sent but the broker's has not come, so the
        // state waits for input.
        if (result == 0) {
            _parent->onIdle(this, _socket, readable);
            return this;
        }
        if (result > 0) return proceed(monitor);
        return repeat(monitor, result);
    } catch (std::bad_function_call const&) {
        // a shutdown that cannot run is not reported: the state simply ends
        return proceed(monitor);
    }
}

TcpState* SslShutdown::repeat(Monitor const& monitor, int result) {
    switch (OpenSSL::SSL_get_error(_ssl, result)) {
    case SSL_ERROR_WANT_READ:
        _parent->onIdle(this, _socket, readable);
        return this;
    case SSL_ERROR_WANT_WRITE:
        _parent->onIdle(this, _socket, readable | writable);
        return this;
    default:
        return proceed(monitor);
    }
}

TcpState* SslShutdown::proceed(Monitor const& monitor) {
    (void)monitor;
    return new TcpClosed(this);
}

} // namespace AMQP
