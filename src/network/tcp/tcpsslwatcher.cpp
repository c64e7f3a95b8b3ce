/*
 * Runs one TLS connection over a non-blocking descriptor as a state machine. When the library
 * cannot finish a call, reschedule() stores which one in status_ and sets the event interest and
 * deadline; onActive() repeats it on the next event. Output that cannot go out yet waits in
 * output_. A report to the socket may delete the watcher, so code that continues after one asks an
 * Event::Monitor first. Hard failures inside the socket's own calls go through fail(), which
 * leaves the report to the timer.
 */
#include "network/tcp/tcpsslwatcher.h"
#include <algorithm>
#include <csignal>
#include <mutex>
#include "network/tcp/tcpsocket.h"
#include "openssl/library/extrafunctions.h"
#include "openssl/library/functions.h"
#include "openssl/tls/sslcontext.h"

namespace Tavolen::Network {

namespace {

// results of SSL_get_error
constexpr int errorNone = 0;
constexpr int wantRead = 2;
constexpr int wantWrite = 3;
// SSL_get_shutdown: the peer's close notification arrived
constexpr int receivedShutdown = 2;
// what one read offers at least
constexpr std::size_t readSize = 10240;
// the most one write offers (the library counts in int)
constexpr std::size_t writeLimit = std::size_t(1) << 30;

// The library writes to the socket without MSG_NOSIGNAL: a peer that has gone
// must not kill the process with SIGPIPE. A disposition set by the program stays.
void ignoreBrokenPipes() {
    // The disposition belongs to the whole process, so one check at the first TLS watcher serves
    // all threads.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            ::signal(SIGPIPE, SIG_IGN);
        }
    });
}

} // namespace

TcpSslWatcher::TcpSslWatcher(Event::Loop* loop, TcpSocket* socket, OpenSSL::SslContext const& context,
                             double timeout, char const* hostname)
    : TcpActiveWatcher(loop, socket), connection_(context, socket->fd(), hostname), timeout_(timeout),
      timer_(this, timeout) {
    start();
}

TcpSslWatcher::TcpSslWatcher(Event::Loop* loop, TcpSocket* socket, OpenSSL::SslContext const& context,
                             double timeout, Dns::TlsaRecords const& records, char const* hostname,
                             char const* base)
    : TcpActiveWatcher(loop, socket), connection_(context, socket->fd(), records, hostname, base),
      timeout_(timeout), timer_(this, timeout) {
    start();
}

TcpSslWatcher::TcpSslWatcher(Event::Loop* loop, TcpSocket* socket, OpenSSL::SslContext const& context,
                             double timeout, OpenSSL::TlsaList const& records, char const* hostname,
                             char const* base)
    : TcpActiveWatcher(loop, socket), connection_(context, socket->fd(), records, hostname, base),
      timeout_(timeout), timer_(this, timeout) {
    start();
}

TcpSslWatcher::~TcpSslWatcher() { timer_.stop(); }

void TcpSslWatcher::start() {
    // No deadline runs yet: the timer starts when the handshake first has to wait for input.
    ignoreBrokenPipes();
    // the first readiness event starts the handshake
    want(EV_READ | EV_WRITE);
}

void TcpSslWatcher::want(int events) {
    if (io_.events() != events) io_.set(events);
}

// A connection with nothing to send is nearly always writable, so standing write interest would
// wake the loop for nothing.
void TcpSslWatcher::settle() { want(output_.size() || wait_ ? EV_READ | EV_WRITE : EV_READ); }

// the handshake's time-out is a duration: on the monotonic clock, not the loop's wall
// clock that jumps when the system's clock is set
double TcpSslWatcher::now() const { return Tavolen::Event::Loop::monotonic(); }

// Must directly follow the library call that gave the result, since SSL_get_error also looks at
// the thread's error queue. False means the call cannot be repeated, by failure or because the
// peer closed; the caller decides how to report that.
bool TcpSslWatcher::reschedule(int result, status next) {
    switch (OpenSSL::SSL_get_error(ssl(), result)) {
    case wantRead:
        want(EV_READ);
        status_ = next;
        // Each new wait for input moves the deadline, but a running timer is left alone;
        // onExpired() compares the two and sleeps on if needed.
        deadline_ = now() + timeout_;
        if (loop_ && !timer_.active()) timer_.start(loop_);
        return true;
    case wantWrite:
        want(EV_READ | EV_WRITE);
        status_ = next;
        // Waiting to write has no time limit. A timer still running finds 0 and is not started
        // again.
        deadline_ = 0.0;
        return true;
    case errorNone:
        status_ = idle;
        deadline_ = 0.0;
        settle();
        return true;
    default:
        return false;
    }
}

void TcpSslWatcher::fail() {
    output_.shrink(output_.size());
    pending_ = 0;
    if (failed_) return;
    failed_ = true;
    // reported from the loop, never inside the caller's own call
    timer_.stop();
    timer_.set(0.0);
    // Without a loop only failed_ is kept, and attach() starts the timer later.
    if (loop_) timer_.start(loop_);
}

// --- the operations of the library

void TcpSslWatcher::doHandshake() {
    // An old entry in the thread's error queue, perhaps from another connection, would make
    // SSL_get_error take a harmless wait for a failure. The other operations clear it for the same
    // reason.
    OpenSSL::ERR_clear_error();
    int result = OpenSSL::SSL_do_handshake(ssl());
    if (result == 1) {
        Event::Monitor monitor(this);
        socket_->reportSecured();
        if (!monitor.valid()) return;
        // During the report status_ is still handshaking, so whatever the handler wrote was
        // queued. It goes out now, before a close that was requested meanwhile.
        if (output_.size()) return doWrite();
        if (closing_) return doShutdown();
        status_ = idle;
        deadline_ = 0.0;
        settle();
        return;
    }
    // A result of 0 means that the peer ended the handshake in an orderly way, so there is nothing
    // to repeat.
    if (result == 0 || !reschedule(result, handshaking)) socket_->reportLost();
}

void TcpSslWatcher::doRead() {
    // Idle during the reports lets the handler write directly. If status_ has changed afterwards,
    // its write stalled or it closed, and that operation now owns the event interest.
    status_ = idle;
    deadline_ = 0.0;
    for (;;) {
        std::size_t size = std::max<std::size_t>(std::size_t(std::max(OpenSSL::SSL_pending(ssl()), 0)), readSize);
        auto* space = static_cast<char*>(input_.reserve(size));
        OpenSSL::ERR_clear_error();
        int result = OpenSSL::SSL_read(ssl(), space, int(size));
        if (result <= 0) {
            // reserved space that no read filled is never input
            input_.release(size);
            int error = OpenSSL::SSL_get_error(ssl(), result);
            if (error == wantRead && !OpenSSL::SSL_has_pending(ssl())) {
                // nothing of a record has arrived (the input was all protocol
                // messages, such as session tickets): the connection is idle, and
                // an idle connection has no deadline
                break;
            }
            if (reschedule(result, reading)) return;
            if (OpenSSL::SSL_get_shutdown(ssl()) == receivedShutdown) {
                // answer the peer's close notification once
                OpenSSL::ERR_clear_error();
                OpenSSL::SSL_shutdown(ssl());
            }
            return socket_->reportLost();
        }
        // Gives back the unfilled tail: with 10240 offered and 300 read, 9940 are released.
        input_.release(size - std::size_t(result));
        Event::Monitor monitor(this);
        socket_->reportData(&input_);
        if (!monitor.valid() || status_ != idle) return;
        // Decrypted bytes held by the library raise no readiness event, so they must be read now.
        // A record of 16384 bytes comes as 10240 and then 6144.
        if (OpenSSL::SSL_pending(ssl()) <= 0) break;
    }
    // output that waited for the read to finish goes now
    settle();
}

// The library expects a repeated write to have the same length. If 5000 bytes stalled and 200 were
// appended since, the next offer is still 5000, not 5200.
char* TcpSslWatcher::segment(std::size_t& size) {
    // a write that must be repeated offers the same bytes again, joined if need be
    size = pending_ ? pending_ : std::min(output_.contiguous(), writeLimit);
    return output_.buffer(0, size);
}

void TcpSslWatcher::doWrite() {
    while (output_.size()) {
        std::size_t size = 0;
        char* data = segment(size);
        OpenSSL::ERR_clear_error();
        int result = OpenSSL::SSL_write(ssl(), data, int(size));
        if (result > 0) {
            output_.shrink(std::size_t(result));
            pending_ = 0;
            continue;
        }
        pending_ = size;
        if (!reschedule(result, writing)) socket_->reportLost();
        return;
    }
    // A close() that found output queued starts its shutdown here, after the last byte.
    if (closing_) return doShutdown();
    status_ = idle;
    deadline_ = 0.0;
    settle();
}

// The counterpart of doWrite() for calls made by the socket: it reports nothing itself. A stalled
// write is no failure; status_ becomes writing and the count so far is returned.
long TcpSslWatcher::send() {
    long count = 0;
    while (output_.size()) {
        std::size_t size = 0;
        char* data = segment(size);
        OpenSSL::ERR_clear_error();
        int result = OpenSSL::SSL_write(ssl(), data, int(size));
        if (result > 0) {
            output_.shrink(std::size_t(result));
            pending_ = 0;
            count += result;
            continue;
        }
        pending_ = size;
        if (reschedule(result, writing)) return count;
        fail();
        return -1;
    }
    status_ = idle;
    return count;
}

void TcpSslWatcher::doShutdown() {
    OpenSSL::ERR_clear_error();
    int result = OpenSSL::SSL_shutdown(ssl());
    // 0 means that this side's close notification is sent but the peer's has not arrived; 1 means
    // both. Either counts as closed, without waiting for the peer.
    if (result == 0 || result == 1) return socket_->reportClosed();
    if (!reschedule(result, shuttingDown)) socket_->reportLost();
}

// --- the operations of the socket

std::size_t TcpSslWatcher::write(void const* data, std::size_t size, bool buffered) {
    if (closing_ || failed_) return 0;
    // Bytes must keep their order, and a call to be repeated comes first, so nothing may overtake
    // the queue. Unbuffered data is then refused whole.
    if (output_.size() || status_ != idle) return buffered ? output_.append(data, size) : 0;
    if (size == 0) return 0;
    auto const* bytes = static_cast<char const*>(data);
    std::size_t written = 0;
    while (written < size) {
        std::size_t offer = std::min(size - written, writeLimit);
        OpenSSL::ERR_clear_error();
        int result = OpenSSL::SSL_write(ssl(), bytes + written, int(offer));
        if (result > 0) {
            written += std::size_t(result);
            continue;
        }
        // the rest goes out from the output buffer, whatever buffered says: the
        // library holds part of it already
        output_.append(bytes + written, size - written);
        pending_ = offer;
        // The result includes the queued rest, so the caller must not offer it again.
        if (reschedule(result, writing)) return size;
        fail();
        return 0;
    }
    return size;
}

std::size_t TcpSslWatcher::write(iovec const* slices, int count, bool buffered) {
    return TcpWatcher::write(slices, count, buffered);
}

// On an idle connection the bytes are tried at once through send(); otherwise they wait for the
// running operation. The result counts bytes accepted, sent or not, and is 0 after a hard failure
// because fail() drops them.
std::size_t TcpSslWatcher::buffer(void const* data, std::size_t size) {
    if (closing_ || failed_ || size == 0) return 0;
    std::size_t appended = output_.append(data, size);
    if (!appended || status_ != idle) return appended;
    return send() < 0 ? 0 : appended;
}

std::size_t TcpSslWatcher::buffer(iovec const* slices, int count, std::size_t skip) {
    if (closing_ || failed_) return 0;
    std::size_t appended = output_.append(slices, count, skip);
    if (!appended || status_ != idle) return appended;
    return send() < 0 ? 0 : appended;
}

// True only when all output has gone out. A handshake, read or shutdown that must be repeated
// comes first, so nothing is tried then.
bool TcpSslWatcher::flush() {
    if (failed_ || status_ == handshaking || status_ == reading || status_ == shuttingDown) return false;
    if (send() < 0) return false;
    return status_ == idle;
}

bool TcpSslWatcher::wait() {
    if (closing_ || failed_) return false;
    wait_ = true;
    // While another operation runs, the interest belongs to it; settle() adds the write interest
    // for wait_ later.
    if (status_ == idle) want(EV_READ | EV_WRITE);
    return true;
}

bool TcpSslWatcher::close() {
    if (closing_) return true;
    closing_ = true;
    if (output_.size() || status_ != idle) return true;
    // The shutdown itself runs from the next event, so onClosed never arrives inside this call.
    status_ = shuttingDown;
    want(EV_READ | EV_WRITE);
    return true;
}

bool TcpSslWatcher::detach() {
    bool detached = TcpActiveWatcher::detach();
    // deadline_ is kept, and time spent detached counts against it.
    if (detached) timer_.stop();
    return detached;
}

bool TcpSslWatcher::attach(Event::Loop* loop) {
    // Read before the base class attaches, because that may switch io_ to the exchanged
    // descriptor.
    int had = io_.fd();
    bool attached = TcpActiveWatcher::attach(loop);
    // the connection goes on through another descriptor (TcpSocket::exchange)
    if (io_.fd() != had && ssl()) OpenSSL::SSL_set_fd(ssl(), io_.fd());
    if (!attached) return false;
    timer_.stop();
    if (failed_) {
        timer_.set(0.0);
        timer_.start(loop_);
    } else if (deadline_ > 0.0) {
        // With a deadline of 130, attaching at 110 leaves 20 seconds; attaching at 140 gives 0 and
        // the loop reports the loss.
        timer_.set(std::max(deadline_ - now(), 0.0));
        timer_.start(loop_);
    }
    return true;
}

// --- events

void TcpSslWatcher::onActive(int fd, int events) {
    if (failed_) return socket_->reportLost();
    // The unfinished call is repeated whichever event came, as TLS may need to write in order to
    // read and the reverse.
    switch (status_) {
    case handshaking: return doHandshake();
    case reading: return doRead();
    case writing: return doWrite();
    case shuttingDown: return doShutdown();
    case idle: break;
    }
    if (events == EV_READ) return onReadable(fd);
    if (events == EV_WRITE) return onWritable(fd);
    if (events != (EV_READ | EV_WRITE)) return;
    Event::Monitor monitor(this);
    onWritable(fd);
    // The writable report may have deleted this watcher.
    if (monitor.valid()) onReadable(fd);
}

void TcpSslWatcher::onReadable(int) { doRead(); }

void TcpSslWatcher::onWritable(int) {
    if (output_.size()) return doWrite();
    want(EV_READ);
    if (!wait_) return;
    // Cleared before the report, so that the handler can call wait() again from inside it.
    wait_ = false;
    socket_->reportWritable();
}

void TcpSslWatcher::onExpired() {
    if (failed_) return socket_->reportLost();
    if (deadline_ == 0.0) {
        // The wait ended in time. The full duration is restored for the next start in
        // reschedule().
        timer_.set(timeout_);
        return;
    }
    double current = now();
    if (current >= deadline_) return socket_->reportLost();
    // With a timeout of 30, a wait begun at 100 and renewed at 120 has the deadline 150; the timer
    // fires at 130 and is set for the remaining 20.
    timer_.set(deadline_ - current);
    if (loop_) timer_.start(loop_);
}

} // namespace Tavolen::Network
