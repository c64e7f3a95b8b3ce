/*
 * Takes a connection's transport from name lookup to a plain socket or a TLS handshake, each stage
 * being a state that its owner replaces with whatever process returns. The resolver's thread
 * leaves its result in _connected and _error and writes to the pipe; the owner's loop then joins
 * the thread and passes the socket and the kept output to the next state. TcpConnected sends
 * directly while nothing is queued and otherwise waits for writability. Reports such as
 * onConnected, onReceived and onError may destroy the connection, so the monitor is checked after
 * them.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "amqp/tcp/sslstates.h"
#include "amqp/tcp/tcpclosed.h"
#include "amqp/tcp/tcpconnected.h"
#include "amqp/tcp/tcpresolver.h"
#include "amqp/core/watchable.h"

namespace AMQP {

void TcpExtState::cleanup() {
    if (_socket < 0) return;
    // The watch ends before the close, because the system may give the same number to the next
    // descriptor that is opened.
    _parent->onIdle(this, _socket, 0);
    ::close(_socket);
    // Cleared before onLost, so that a cleanup reached again during the report finds nothing to
    // close.
    _socket = -1;
    _parent->onLost(this);
}

TcpResolver::TcpResolver(TcpParent* parent, std::string hostname, uint16_t port, bool secure, int32_t timeout,
                         ConnectionOrder const& order)
    : TcpExtState(parent), _hostname(std::move(hostname)), _secure(secure), _port(port), _timeout(timeout),
      _order(order) {
    _parent->onIdle(this, _pipe.in(), readable);
    try {
        // Started in the body, when the members that run() uses have all been built.
        _thread = std::thread([this] { run(); });
    } catch (...) {
        // A constructor that throws gets no destructor call, so the watch has to be taken back
        // here.
        _parent->onIdle(this, _pipe.in(), 0);
        throw;
    }
}

TcpResolver::~TcpResolver() {
    _parent->onIdle(this, _pipe.in(), 0);
    // run() works on the members, so they must outlive the thread. The join can last as long as
    // the connection attempts that remain.
    if (_thread.joinable()) _thread.join();
    // a socket that the thread connected and nobody took over goes with this state
    _socket = _connected.exchange(-1);
}

void TcpResolver::run() {
    int connected = -1;
    // An exception leaving the thread's function would terminate the process; a std::exception
    // becomes text that proceed() reports.
    try {
        if (_secure && !OpenSSL::valid())
            throw std::runtime_error("Secure connection cannot be established: libssl.so cannot be loaded");
        AddressInfo addresses(_hostname.c_str(), _port, _order);
        // Addresses are tried in order until one connects. _error holds the text of the latest
        // failure, which proceed() does not report when a later address succeeds.
        for (size_t i = 0; i < addresses.size() && connected < 0; ++i) {
            addrinfo const* entry = addresses[static_cast<int>(i)];
            int fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
            if (fd < 0) {
                _error = std::strerror(errno);
                continue;
            }
            // Non-blocking, so that connect returns EINPROGRESS and the wait is bounded by poll
            // instead of the system's own limit.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
            if (connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) {
                connected = fd;
                break;
            }
            if (errno == EINPROGRESS) {
                pollfd wait{fd, POLLOUT, 0};
                int result;
                do {
                    // The limit holds per address: with _timeout 5 each poll waits up to 5000 ms,
                    // so three silent addresses take about 15 seconds. An interrupting signal
                    // starts the full wait again.
                    result = poll(&wait, 1, _timeout * 1000);
                } while (result < 0 && errno == EINTR);
                if (result == 0) {
                    _error = "connection timed out";
                } else if (result < 0) {
                    _error = std::strerror(errno);
                } else {
                    int error = 0;
                    socklen_t length = sizeof error;
                    // Writability only says that the attempt has ended; SO_ERROR tells whether it
                    // succeeded.
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                    if (error == 0) {
                        connected = fd;
                        break;
                    }
                    _error = std::strerror(error);
                }
            } else {
                _error = std::strerror(errno);
            }
            ::close(fd);
        }
        if (connected >= 0) {
            int yes = 1;
            // Small frames go out at once instead of waiting for earlier data to be acknowledged.
            setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        }
    } catch (std::exception const& error) {
        _error = error.what();
    }
    _connected.store(connected);
    if (!_pipe.notify()) _error = std::strerror(errno);
}

TcpState* TcpResolver::process(Monitor const& monitor, int fd, int flags) {
    if (fd != _pipe.in() || !(flags & readable)) return this;
    return proceed(monitor);
}

TcpState* TcpResolver::proceed(Monitor const& monitor) {
    // the wake-up byte has arrived: the thread has nothing more to write
    if (_thread.joinable()) _thread.join();
    _socket = _connected.exchange(-1);
    std::string error = _error;
    if (_socket >= 0) {
        _parent->onConnected(this);
        if (!monitor.valid()) return nullptr;
        try {
            // The new state's base constructor takes _socket and leaves -1 here, so the resolver
            // no longer closes it when it goes.
            if (!_secure) return new TcpConnected(this, std::move(_buffer));
            auto* next = new SslHandshake(this, _hostname, std::move(_buffer), monitor);
            if (monitor.valid()) return next;
            delete next;
            return nullptr;
        } catch (std::bad_function_call const&) {
            error = "Secure connection cannot be established: the TLS library lacks a required function";
        } catch (std::exception const& failure) {
            error = failure.what();
        }
        // a state that failed half-built has reported the loss of its socket, and the
        // handler may have destroyed the connection then
        if (!monitor.valid()) return nullptr;
    }
    // No text was left, for example because the address list was empty and the loop never ran.
    if (error.empty()) error = "connection failed";
    _parent->onError(this, error.c_str(), false);
    if (!monitor.valid()) return nullptr;
    return new TcpClosed(this);
}

TcpConnected::TcpConnected(TcpExtState* state, TcpOutBuffer&& buffer)
    : TcpExtState(state), _out(std::move(buffer)), _in(4096) {
    // Output kept while resolving goes first. The result is not examined: whatever stays in _out
    // asks for the writable watch below, and process() tries again.
    if (_out) _out.sendto(_socket);
    _parent->onIdle(this, _socket, _out ? readable | writable : readable);
}

TcpState* TcpConnected::process(Monitor const& monitor, int fd, int flags) {
    if (fd != _socket) return this;
    if (flags & writable) {
        int64_t result = _out.sendto(_socket);
        // the report of a failure may destroy the connection, and this state with it:
        // nothing of the state is touched then (not even a call of one of its methods)
        if (result < 0 && reportError(result)) return monitor.valid() ? new TcpClosed(this) : nullptr;
        if (_out) return this;
        // The half-close that close() put off while output was queued. Reading goes on until the
        // peer ends its side too.
        if (_closing) shutdown(_socket, SHUT_WR);
        _parent->onIdle(this, _socket, readable);
    }
    if (flags & readable) {
        int64_t result = _in.receivefrom(_socket, _parent->expected());
        if (reportError(result)) return monitor.valid() ? new TcpClosed(this) : nullptr;
        // The bytes move to a local buffer because onReceived may destroy this state, and _in with
        // it, while the callee still reads them. Afterwards the unconsumed rest, such as the start
        // of an incomplete frame, moves back for the next read.
        TcpInBuffer buffer(std::move(_in));
        uint64_t consumed = _parent->onReceived(this, buffer);
        if (!monitor.valid()) return nullptr;
        buffer.shrink(consumed);
        _in = std::move(buffer);
        if (_reallocate != 0) {
            // a failed resize keeps the old block, which grows when a frame needs it
            _in.reallocate(_reallocate);
            _reallocate = 0;
        }
    }
    return this;
}

// Tells whether the socket is finished. For a read, 0 is the end of the stream and gives true; -1
// with EAGAIN gives false, as there is merely nothing to do yet. It relies on errno, so no other
// call may come between the transfer and this one. During a graceful close the end is expected and
// no error is reported.
bool TcpConnected::reportError(int64_t result) {
    if (result > 0) return false;
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (!_closing) {
        char const* message = result < 0 && errno == ENOMEM ? "no memory for a received frame" : "connection lost";
        _parent->onError(this, message, true);
    }
    return true;
}

void TcpConnected::send(char const* buffer, uint64_t size) {
    if (_closing) return;
    // Bytes already queued must leave first, so new ones join the queue instead of overtaking
    // them.
    if (_out) {
        _out.add(buffer, size);
        return;
    }
    // With MSG_NOSIGNAL a broken connection yields an error instead of a SIGPIPE.
    ssize_t result = ::send(_socket, buffer, size, MSG_NOSIGNAL);
    uint64_t written = result < 0 ? 0 : static_cast<uint64_t>(result);
    // If the kernel takes 600 of 1000 bytes, the last 400 are queued. A failed send counts as 0
    // written, so everything is queued and the next writable wake-up meets the error.
    if (written < size) {
        _out.add(buffer + written, size - written);
        _parent->onIdle(this, _socket, readable | writable);
    }
}

void TcpConnected::close() {
    if (_closing) return;
    _closing = true;
    // process() shuts the sending side down once the queue has drained; doing it now would cut off
    // the queued bytes.
    if (_out) return;
    shutdown(_socket, SHUT_WR);
    _parent->onIdle(this, _socket, readable);
}

} // namespace AMQP
