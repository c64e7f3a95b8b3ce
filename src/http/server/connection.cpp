/*
 * Runs one HTTP/1.x server connection as a state machine fed by socket reports and a timer. onData
 * reads the header and body according to the state, a handler or collector gets the request, and
 * the answer passes through output_ and send until finalize returns to waiting or closes. The
 * object deletes itself, sometimes inside a call to a handler, so code that calls out keeps a
 * monitor and asks it before touching members again. A connection lost while its answer is pending
 * stays allocated until that answer is ended.
 */
#include "http/server/connection.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <csignal>
#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>
#include "base/event/loop.h"
#include "base/json/value.h"
#include "dns/core/ip.h"
#include "http/server/collectors.h"
#include "http/server/files.h"
#include "http/server/handler.h"
#include "http/server/header.h"
#include "http/server/server.h"
#include "http/server/websocket.h"
#include "mime/filter/codecs.h"
#include "mime/filter/sinks.h"
#include "network/tcp/buffer.h"
#include "network/peers/proxyheader.h"

namespace Tavolen::Httpd {

namespace {

std::unordered_map<int, char const*> const& descriptions() {
    static std::unordered_map<int, char const*> const table{
        {0, "Unknown"}, {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"},
        {201, "Created"}, {202, "Accepted"}, {203, "Non-Authorative Information"}, {204, "No Content"},
        {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi Status"}, {300, "Multiple Choices"},
        {301, "Moved Permanently"}, {302, "Moved Temporarily"}, {303, "See Other"}, {304, "Not Modified"},
        {305, "Use Proxy"}, {306, "Switch Proxy"}, {307, "Temporary Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Time-out"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Request Entity Too Large"}, {414, "Request-URI Too Large"},
        {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Unordered Collection"},
        {426, "Upgrade Required"}, {429, "Too Many Requests"}, {444, "No Response"}, {449, "Retry With"},
        {450, "Blocked by Windows Parental Controls"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Time-out"}, {505, "HTTP Version not supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {509, "Bandwidth Limit Exceeded"},
        {510, "Not Extended"}};
    return table;
}

// "%a, %d %b %Y %H:%M:%S GMT" of a time in seconds
std::string httpDate(double seconds) {
    std::time_t when = static_cast<std::time_t>(seconds);
    struct tm parts {};
    gmtime_r(&when, &parts);
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text, length);
}

char const noCache[] = "no-cache, no-store, must-revalidate";

// sendfile without SIGPIPE on a connection the peer has reset: the signal is blocked on
// this thread for the call and a pending one taken back
ssize_t sendFile(int socket, int file, std::size_t size) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    // With a null offset sendfile reads from the file's own position and advances it, so the next
    // call from pump goes on where this one stopped.
    ssize_t sent = ::sendfile(socket, file, nullptr, size);
    // Saved because the signal calls below may change errno, which pump reads to tell a full
    // socket from a failure.
    int error = errno;
    if (sent < 0 && error == EPIPE) {
        // A zero timeout takes the pending signal without waiting. Left pending, it would be
        // delivered as soon as the old mask is restored.
        timespec zero{};
        sigtimedwait(&pipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return sent;
}

} // namespace

char const* Connection::description(int status) {
    auto found = descriptions().find(status);
    return found == descriptions().end() ? "Unknown" : found->second;
}

// Chooses the version of the status line: a 1.0 request is answered as 1.0, a 1.7 one as 1.1 and a
// 0.9 one as 0.9.
void Connection::answerVersion(int major, int minor, int& outmajor, int& outminor) {
    if (major == 0) {
        outmajor = 0;
        outminor = minor;
    } else if (major == 1) {
        outmajor = 1;
        outminor = minor == 0 ? 0 : 1;
    } else {
        outmajor = 1;
        outminor = minor;
    }
}

// --- construction

Connection::Connection(Server* server, Event::Loop* loop, Network::TcpSocket const& listener,
                       OpenSSL::SslContext* context, Httpd::Handler* handler)
    : socket_(loop, listener, this), handler_(handler), server_(server), state_(context ? handshake : waiting),
      activity_(Tavolen::Event::Loop::monotonic()), timer_(loop, this, 1.0, 1.0),
      peer_(Network::PeerAddress(socket_)),
      secure_(context != nullptr), loop_(loop) {
    // answers go out as soon as they are written
    socket_.setNodelay(true);
    // The proxy header comes ahead of the TLS handshake, so it has to be read before startTls.
    // Peers outside the trusted list are not asked for one, and their socket address stays the
    // client address.
    if (!server->trusted().empty() && server->trusted().contains(peer_.ip())) {
        Network::ProxyHeader proxy(socket_, server->trusted());
        if (proxy.command() == 1) {
            peer_ = proxy.family() == 1 || proxy.family() == 2 ? Network::NetAddress(proxy.source(), proxy.sourcePort())
                                                                : Network::NetAddress();
            if (proxy.secure()) secure_ = true;
        }
    }
    // the address behind a trusted proxy is the client; the addresses of one IPv6
    // network (/64) are one client
    client_ = DNS::clientKey(peer_.ip());
    if (!server->enter(client_)) throw std::runtime_error("too many connections from one client");
    if (context && !socket_.startTls(*context, handshakeLimit, nullptr)) {
        // A constructor that throws runs no destructor body, so the count taken by enter is given
        // back by hand.
        server->leave(client_);
        throw std::runtime_error("cannot start TLS");
    }
    // Enlisted after the steps that refuse the connection, so the server's list does not keep a
    // pointer to an object whose construction failed.
    place_ = server->enlist(this);
    listed_ = true;
    // the handshake's round trip (behind a proxy the proxy's): the request comes about
    // that long after the connection
    tcp_info info{};
    socklen_t size = sizeof info;
    // The size is checked because a kernel may fill in less than the whole structure. tcpi_rtt is
    // in microseconds: 40000 becomes 0.04 seconds, raised to roundTripFloor if that is larger.
    if (::getsockopt(socket_.fd(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && size >= sizeof info)
        roundTrip_ = std::max(roundTripFloor, double(info.tcpi_rtt) / 1e6);
}

// The list place and the vouching are guarded by flags, but leave and decrement run on every call.
// A connection must therefore come through here once; the callers then delete it or, in onLost,
// may keep it in the lost state.
void Connection::release() {
    if (listed_) {
        server_->unlist(place_);
        listed_ = false;
    }
    if (vouched_) {
        server_->unvouch(client_);
        vouched_ = false;
    }
    server_->leave(client_);
    server_->decrement();
}

void Connection::vouch() {
    // After release listed_ is false, so a handler still working on a lost connection cannot add a
    // vouching that nothing would take back.
    if (vouched_ || !listed_) return;
    vouched_ = true;
    server_->vouch(client_);
}

bool Connection::early(double now) const {
    if (!idle() || state_ == closing) return false;
    // opened, and nothing read yet
    if (begun_ == 0.0 && now - activity_ < roundTrip_) return true;
    // FIONREAD gives the number of bytes that have arrived but are not read yet, so a request
    // already in the kernel counts although onData has not seen it.
    int unread = 0;
    return ::ioctl(socket_.fd(), FIONREAD, &unread) == 0 && unread > 0;
}

// Tells whether the peer has made no progress for a second: sending while a body is read, taking
// output while an answer is under way. An answer that has nothing queued waits for the handler,
// not the peer, and is not stalled.
bool Connection::stalled(double now) const {
    if (state_ == body || state_ == chunksize || state_ == chunkdata) return now - activity_ >= 1.0;
    if (state_ < answering) return false;
    return (socket_.pending() || streaming()) && now - progress_ >= 1.0;
}

// Picks the time at which the present state began or last moved. parked is asked before the
// general answering case, because a parked connection is in the answering state too.
double Connection::since() const {
    if (state_ == closing) return closing_;
    if (reading()) return begun_;
    if (parked()) return parkedAt_;
    if (state_ >= answering) return progress_;
    return activity_;
}

void Connection::park(bool parked) {
    if (state_ != answering) return;
    parked_ = parked;
    parkedAt_ = now();
}

// Ends the connection at once, in the way its state needs. A closing one loses the rest of its
// output, one still reading has its collector aborted, and one with an answer pending goes through
// drop, so that the receiver hears of the loss.
void Connection::evict() {
    if (state_ == closing) {
        socket_.disconnect();
        onClosed(&socket_);
        return;
    }
    if (state_ < closing) {
        socket_.disconnect();
        release();
        abort();
        delete this;
        return;
    }
    drop();
}

void Connection::shutdown() {
    // a pending answer goes out first; the connection is not kept alive after it
    // (finalize reads the server's state)
    if (state_ <= closing) evict();
}

Connection::~Connection() {
    timer_.stop();
    resume_.stop();
    if (file_ >= 0) ::close(file_);
}

// idle and progress limits are durations, on the monotonic clock; only the date header
// reads the wall clock
double Connection::requestLimit = 120.0;

double Connection::now() const { return Tavolen::Event::Loop::monotonic(); }

// --- reading

void Connection::onData(Network::TcpSocket*, Network::Buffer* buffer) {
    Event::Monitor monitor(this);
    // the first byte of a request starts its whole-request deadline
    if (state_ == waiting && !partial_ && buffer->size() != 0) begun_ = now();
    // While this is set, finalize schedules no later turn: the loop below goes on to the next
    // pipelined request by itself.
    reading_ = true;
    while (buffer->size()) {
        std::size_t used = 0;
        switch (state_) {
        case handshake:
        case waiting: used = readHeader(buffer); break;
        case chunksize: used = readChunkSize(buffer); break;
        case chunkdata:
        case body: used = readBody(buffer); break;
        case closing: used = buffer->size(); break;
        default: used = readUnexpected(buffer); break;
        }
        if (!monitor.valid()) return;
        // Zero means that the reader needs more bytes, or that the input has to wait for the
        // pending answer. What is there stays in the buffer for the next report.
        if (!used) break;
        buffer->shrink(std::min(used, buffer->size()));
    }
    reading_ = false;
    // Bytes left over here are the start of a header. The flag keeps the next piece from
    // restarting begun_ and makes onExpired answer 408 instead of closing quietly.
    if (state_ == waiting || state_ == handshake) partial_ = buffer->size() != 0;
}

std::size_t Connection::refuse(Network::Buffer* buffer, int status, char const* message) {
    Event::Monitor monitor(this);
    head_ = false;
    close(1, minor_, status, message);
    // Reporting the whole buffer as used makes onData drop the input that follows a refused
    // request.
    return monitor.valid() ? buffer->size() : 0;
}

namespace {

// reads and drops the body of a GET or HEAD, then hands the request to the handler
class Dropped : public Collector {
public:
    Dropped(Handler* handler, Header const& header) : handler_(handler), header_(header) {}
    std::uint64_t limit() const override { return bodyLimit; }
    void onData(Connection*, char const*, std::size_t) override {}
    Receiver* onCompleted(Connection* connection) override {
        // Copied out first, since the members are gone after the delete and onFetch runs after it.
        Handler* handler = handler_;
        Header header(header_);
        delete this;
        return handler->onFetch(connection, header);
    }
    void onAborted(Connection*) override { delete this; }

private:
    Handler* handler_;
    Header header_;
};

} // namespace

// Reads one request header and decides what follows. It returns the bytes used, or 0 when the
// header is incomplete, the connection is gone or the input was already consumed. The state is set
// before a handler is called, because the handler may answer, and so change the state, within that
// call.
std::size_t Connection::readHeader(Network::Buffer* input) {
    std::size_t found = input->find("\r\n\r\n", 0, 4);
    if (found == Network::Buffer::npos) {
        // a header without end is refused once it passes the limit
        return input->size() > headerLimit ? refuse(input) : 0;
    }
    std::size_t size = found + 4;
    if (size > headerLimit) return refuse(input);
    char* data = input->buffer(0, size);
    // a refusal of a 1.0 request is answered in 1.0 too
    char const* lineEnd = static_cast<char const*>(std::memchr(data, '\n', size));
    // Taken from the raw line, so that a throw from the Header constructor already finds it set.
    // In "GET / HTTP/1.0" the line feed is byte 15 and the comparison starts at byte 5, the blank
    // before "HTTP".
    minor_ = lineEnd && lineEnd - data >= 10 && std::memcmp(lineEnd - 10, " HTTP/1.0\r", 10) == 0 ? 0 : 1;
    Event::Monitor monitor(this);
    try {
        Header header(data, size);
        minor_ = header.version().major() == 1 && header.version().minor() == 0 ? 0 : 1;
        header.validate();
        head_ = header.method().kind() == Method::HEAD;
        auto length = header.contentLength();
        bool chunked = header.chunked();
        bool withBody = chunked || (length.kind() == BodyLength::valid && length.value() > 0);
        bool fetch = header.method().kind() == Method::GET || head_;
        if (header.upgradeRequest() && !header.websocket()) {
            if (header.websocketVersion()) throw Refusal(400, "bad request");
            // the version this server speaks is named (RFC 6455 4.2.2)
            head_ = false;
            result(1, minor_, 426);
            date();
            this->header("sec-websocket-version", "13");
            this->header("content-length", "0");
            this->header("connection", "close");
            this->header("cache-control", noCache);
            buffer("\r\n", 2);
            flush();
            close();
            return monitor.valid() ? input->size() : 0;
        }
        if (header.websocket()) {
            if (withBody) throw Refusal(400, "bad request");
            state_ = answering;
            // the request leaves the input first: a WebSocket that takes the socket
            // over reads only what follows it
            Header request(header);
            input->shrink(size);
            handler_->onUpgrade(this, request);
            // The header was taken off the input above; returning its size would make onData
            // remove bytes a second time.
            return 0;
        }
        if (fetch && !withBody) {
            state_ = answering;
            Receiver* receiver = handler_->onFetch(this, header);
            // A handler that has already answered leaves the state at waiting or closing. Its
            // receiver must not be stored then, or it would get the events of a later request.
            if (monitor.valid() && state_ >= answering) pending_ = receiver;
            return size;
        }
        // a body announced beyond what any collector takes is refused before it comes
        if (!chunked && length.kind() == BodyLength::valid && length.value() > bodyLimit)
            return refuse(input, 413, "request entity too large");
        state_ = chunked ? chunksize : body;
        remaining_ = !chunked && length.kind() == BodyLength::valid ? length.value() : 0;
        Collector* collector = fetch ? new Dropped(handler_, header) : handler_->onHeader(this, header);
        if (!monitor.valid()) return 0;
        if (!collector) {
            close(Features(header), 404, "");
            return size;
        }
        // a body longer than this collector takes is refused before it comes too
        if (!chunked && remaining_ > collector->limit()) {
            // collector_ is not set yet, so abort would not reach this collector; it has to be
            // told here to be freed.
            collector->onAborted(this);
            return refuse(input, 413, "request entity too large");
        }
        collector_ = collector;
        // an HTTP/1.0 client does not know the interim answer (RFC 9110 10.1.1)
        if (header.expect100continue() && minor_ >= 1) {
            result(Features(header), 100);
            buffer("\r\n", 2);
            flush();
        }
        // With an announced length of 0 no body byte will come to bring readBody into play, so the
        // request is completed here.
        if (!chunked && remaining_ == 0) completed();
        return size;
    } catch (Refusal const& refusal) {
        if (!monitor.valid()) return 0;
        return refuse(input, refusal.status(), refusal.status() == 400 ? "bad request" : refusal.what());
    } catch (std::runtime_error const&) {
        if (!monitor.valid()) return 0;
        return refuse(input);
    }
}

// Reads the line before a chunk, or first the line end left over from the chunk before. It returns
// 0 while that piece is incomplete. A size of 0 ends the body and takes the trailer with it.
std::size_t Connection::readChunkSize(Network::Buffer* buffer) {
    std::size_t start = 0;
    if (remaining_ == 0 && chunkEnd_) {
        // the CR LF after the previous chunk's data is required
        if (buffer->size() < 2) return 0;
        if (buffer->find("\r\n", 0, 2) != 0) return refuse(buffer);
        chunkEnd_ = false;
        return 2;
    }
    std::size_t end = buffer->find("\r\n", 0, 2);
    if (end == Network::Buffer::npos) return buffer->size() - start > chunkLineLimit ? refuse(buffer) : 0;
    if (end - start > chunkLineLimit) return refuse(buffer);
    char const* line = buffer->buffer(start, end - start);
    std::size_t length = end - start, i = 0;
    std::uint64_t size = 0;
    for (; i < length; ++i) {
        char c = line[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) break;
        // A set bit among the top four would be shifted out by another digit. Sixteen digits "f"
        // still fit, a seventeenth is refused, and leading zeros do no harm.
        if (size >> 60) return refuse(buffer);
        size = size * 16 + unsigned(digit);
    }
    // at least one digit, then only blanks and extensions; no bare CR or LF
    std::size_t rest = i;
    while (rest < length && (line[rest] == ' ' || line[rest] == '\t')) ++rest;
    // "1a;x=1" passes as 26. "1a z" is refused, because after the blank neither the end nor a ";"
    // follows, and so is a line without a digit.
    if (i == 0 || (rest < length && line[rest] != ';')) return refuse(buffer);
    if (std::memchr(line, '\r', length) || std::memchr(line, '\n', length)) return refuse(buffer);
    std::size_t used = end + 2;
    if (size) {
        remaining_ = size;
        state_ = chunkdata;
        return used;
    }
    // the last chunk: read and drop the trailer up to its empty line
    while (true) {
        std::size_t next = buffer->find("\r\n", used, 2);
        // Nothing is consumed until the empty line is there. The next call starts again at the "0"
        // line, so the trailer needs no state of its own, and headerLimit bounds what is kept
        // meanwhile.
        if (next == Network::Buffer::npos) return buffer->size() > headerLimit ? refuse(buffer) : 0;
        bool empty = next == used;
        if (!empty) {
            char const* trailer = buffer->buffer(used, next - used);
            if (std::memchr(trailer, '\r', next - used) || std::memchr(trailer, '\n', next - used))
                return refuse(buffer);
        }
        used = next + 2;
        if (empty) break;
        if (used > headerLimit) return refuse(buffer);
    }
    completed();
    return used;
}

std::size_t Connection::readBody(Network::Buffer* buffer) {
    // Capped at remaining_, so that the next chunk line or a pipelined request stays in the
    // buffer, and at the contiguous part of the buffer.
    std::size_t n = std::min<std::uint64_t>(remaining_, buffer->contiguous());
    char const* data = buffer->buffer(0, n);
    // every piece shows that the client is still sending
    activity_ = now();
    int state = state_;
    Event::Monitor monitor(this);
    try {
        collector_->onData(this, data, n);
    } catch (std::runtime_error const&) {
        if (!monitor.valid()) return 0;
        return refuse(buffer);
    }
    if (!monitor.valid()) return 0;
    // the collector refused the body and closed the connection
    if (state_ != state) return n;
    // Reached only when the collector took the piece. At zero a plain body is complete, while a
    // chunk goes back to readChunkSize, which expects its line end first.
    remaining_ -= n;
    if (remaining_ == 0) {
        if (state_ == body) {
            completed();
        } else {
            state_ = chunksize;
            chunkEnd_ = true;
        }
    }
    return n;
}

std::size_t Connection::readUnexpected(Network::Buffer* buffer) {
    std::size_t size = buffer->size();
    // With a pending receiver the input goes to it instead, and the unexpected state makes
    // finalize follow the answer with a 400.
    if (state_ == answering && !pending_ && size <= pipelineLimit) {
        // a pipelined request waits for the answer before it (RFC 9112 9.3.2)
        return 0;
    }
    // a receiver takes the input; more than pipelineLimit of it while the answer is
    // pending is refused after the answer
    if (state_ == answering) state_ = unexpected;
    if (pending_) pending_->onData(this, buffer->buffer(0, size), size);
    return size;
}

// Hands the finished body to the handler. The state changes first because the handler may answer
// inside onCompleted. collector_ is cleared first because the collector deletes itself there, and
// an abort during the call must not reach it again.
void Connection::completed() {
    state_ = answering;
    Collector* collector = collector_;
    collector_ = nullptr;
    Event::Monitor monitor(this);
    Receiver* receiver = collector->onCompleted(this);
    if (monitor.valid() && state_ >= answering) pending_ = receiver;
}

void Connection::abort() {
    Collector* collector = collector_;
    collector_ = nullptr;
    if (collector) collector->onAborted(this);
}

// --- socket reports, the idle timer and deferred work

void Connection::onSecured(Network::TcpSocket*) {
    if (state_ == handshake) state_ = waiting;
}

void Connection::onClosed(Network::TcpSocket*) {
    release();
    abort();
    delete this;
}

void Connection::onLost(Network::TcpSocket*) {
    release();
    if (streaming()) {
        // the answer is the connection's own: nobody else will end it
        delete this;
        return;
    }
    if (state_ >= answering) {
        state_ = lost;
        // Both are moved out before the calls, since either may end the answer and so delete the
        // connection. That is also why no member is touched afterwards.
        Receiver* receiver = pending_;
        pending_ = nullptr;
        auto gone = std::move(whenLost_);
        whenLost_ = nullptr;
        if (receiver) receiver->onLost(this);
        if (gone) gone();
        return;
    }
    abort();
    delete this;
}

void Connection::whenLost(std::function<void()> function) {
    // When the loss has already happened the function runs at once; before the answering state it
    // is not kept.
    if (state_ == lost) return function();
    if (state_ >= answering) whenLost_ = std::move(function);
}

void Connection::drop() {
    socket_.disconnect();
    onLost(&socket_);
}

void Connection::onWritable(Network::TcpSocket*) {
    progress_ = now();
    if (streaming()) return pump();
    if (!wantWritable_ || state_ != answering) return;
    // Cleared before the call, so that the receiver can ask for another report with writable from
    // inside onWritable.
    wantWritable_ = false;
    if (pending_) pending_->onWritable(this);
}

// Applies the time limits in order: closing, sending, stopping, whole request, idle. The first
// case that fits ends the call, which matters because several of them delete the connection.
void Connection::onExpired() {
    double current = now();
    if (state_ == closing) {
        // the rest of the output and the peer's end have had their time
        if (current - closing_ >= closeLimit) {
            socket_.disconnect();
            onClosed(&socket_);
        }
        return;
    }
    std::size_t queued = socket_.pending();
    if (queued || streaming()) {
        // A change in the queue counts as progress, so a slow peer is kept as long as it takes
        // something; only a queue unchanged for sendLimit ends the connection.
        if (queued != lastQueued_) {
            lastQueued_ = queued;
            progress_ = current;
        } else if (current - progress_ >= sendLimit) {
            drop();
        }
        return;
    }
    // A handler that is still working on its answer has no time limit here.
    if (state_ > closing) return;
    // a stopping server keeps no connection that only waits
    if (server_->stopping() && state_ == Connection::waiting && !partial_) {
        close();
        return;
    }
    // a request that trickles in ends at its deadline, whatever its pace
    bool reading = (state_ == Connection::waiting && partial_) || state_ == body || state_ == chunksize ||
                   state_ == chunkdata;
    // Measured from the first byte and not from activity_, which readBody renews: with the limit
    // at 120.0 a client that sends one byte a second is still cut off after two minutes.
    if (reading && current - begun_ >= requestLimit) {
        close(1, minor_, 408, "request timeout");
        return;
    }
    // a crowded server ends connections that wait for a request (or a handshake) sooner,
    // unless a logged-on request vouches for their client
    bool waiting = state_ == handshake || state_ == Connection::waiting;
    double limit = waiting && server_->crowded() && !server_->vouched(client_) ? crowdedLimit : idleLimit;
    if (current - activity_ < limit) return;
    if (state_ == handshake) {
        // No HTTP answer can be sent before TLS is up, so the connection ends without one.
        release();
        abort();
        delete this;
        return;
    }
    // an idle connection between requests ends quietly; a request begun gets 408
    if (state_ == waiting && !partial_) {
        close();
        return;
    }
    close(1, minor_, 408, "connection timeout");
}

void Connection::Later::onExpired() { connection_->deferred(); }

void Connection::later() {
    // A turn already scheduled serves both users, writable and finalize; deferred tells them apart
    // by the state.
    if (!resume_.active()) resume_.start(loop_);
}

void Connection::deferred() {
    if (wantWritable_ && state_ == answering && !socket_.pending()) {
        wantWritable_ = false;
        if (pending_) pending_->onWritable(this);
        // The receiver may have ended the connection, so no member is read after the call.
        return;
    }
    // input held while the previous answer was pending
    if (state_ == waiting && !reading_) socket_.report();
}

// --- files

bool Connection::file(Features const& features, std::string const& path) {
    if (state_ != answering) {
        close();
        return false;
    }
    try {
        Realpath resolved(path.c_str());
        if (!resolved.regular()) throw std::runtime_error("not a real file");
        File(resolved).sendto(this, features, {});
        return true;
    } catch (std::runtime_error const&) {
        close(features, 404, "not found");
        return false;
    }
}

// Takes over the descriptor: pump closes it at the end, or the destructor if the connection goes
// earlier. The features are copied because sending may go on long after the caller has returned.
// For HEAD the remaining size becomes 0, so pump goes straight to closing the file and finalizing.
void Connection::sendBody(Features const& features, int fd, std::uint64_t size) {
    if (file_ >= 0) ::close(file_);
    file_ = fd;
    fileRemaining_ = size;
    fileFeatures_ = std::make_unique<Features>(features);
    progress_ = now();
    lastQueued_ = socket_.pending();
    if (head_ || state_ != answering) fileRemaining_ = 0;
    pump();
}

void Connection::text(Features const& features, int status, char const* type, std::string text) {
    result(features, status);
    headers(features);
    header("content-length", std::to_string(text.size()).c_str());
    header("content-type", type);
    header("cache-control", noCache);
    buffer("\r\n", 2);
    flush();
    // The flush may have lost the connection, which is why the state is asked again; finalize then
    // deletes it.
    if (head_ || state_ != answering || text.empty()) return finalize(features);
    text_ = std::move(text);
    textSent_ = 0;
    textLeft_ = true;
    fileFeatures_ = std::make_unique<Features>(features);
    progress_ = now();
    lastQueued_ = socket_.pending();
    pump();
}

// Sends the stored text or file piece by piece, and is called again from onWritable. It stops
// while output is queued, which keeps little of the body in memory, and after fileTurn bytes, so
// that one fast peer does not hold up the loop.
void Connection::pump() {
    std::size_t turn = 0;
    if (textLeft_) {
        while (textSent_ < text_.size()) {
            if (socket_.pending() || turn >= fileTurn) {
                socket_.wait();
                return;
            }
            std::size_t piece = std::min(filePiece, text_.size() - textSent_);
            // After a failed send the connection may be deleted, so nothing is updated.
            if (!send(text_.data() + textSent_, piece)) return;
            textSent_ += piece;
            turn += piece;
            progress_ = now();
        }
        textLeft_ = false;
        // Swapping with an empty string gives the memory back; clear may keep it for as long as
        // the connection lives.
        std::string().swap(text_);
        auto features = std::move(fileFeatures_);
        return finalize(*features);
    }
    while (fileRemaining_ > 0) {
        if (socket_.pending() || turn >= fileTurn) {
            // the rest goes when the peer has taken what is queued
            socket_.wait();
            return;
        }
        std::size_t piece = std::size_t(std::min<std::uint64_t>(fileRemaining_, fileTurn - turn));
        ssize_t sent = 0;
        // sendfile passes the file to the socket as it is. With TLS the bytes have to be read here
        // first, so that send can encrypt them.
        if (!socket_.ssl()) {
            sent = sendFile(socket_.fd(), file_, piece);
            if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
                socket_.wait();
                return;
            }
        } else {
            char block[filePiece];
            sent = ::read(file_, block, std::min(piece, sizeof block));
            if (sent > 0 && !send(block, std::size_t(sent))) return;
        }
        // a file that shrank or cannot be read cannot keep its announced length
        if (sent <= 0) return drop();
        progress_ = now();
        fileRemaining_ -= std::uint64_t(sent);
        turn += std::size_t(sent);
    }
    ::close(file_);
    // Reset before finalize, so that neither the destructor nor a later sendBody closes the
    // descriptor again.
    file_ = -1;
    auto features = std::move(fileFeatures_);
    finalize(*features);
}

bool Connection::writable() {
    if (state_ != answering) return false;
    wantWritable_ = true;
    // With output queued the socket reports when it can take more. With an empty queue no such
    // report would come, so a deferred turn takes its place and the receiver is not called from
    // within its own call.
    if (socket_.pending()) socket_.wait();
    else later();
    return true;
}

bool Connection::accept(Header const& header, Endpoint* endpoint, std::shared_ptr<void> place) {
    if (!header.websocket() || state_ != answering || !endpoint) return false;
    // Buffered header lines live in this object and would be lost with it, so they go out before
    // the socket moves.
    flush();
    timer_.stop();
    resume_.stop();
    // a WebSocket holds no slot of the listeners (it has bounds of its own)
    release();
    new WebSocket(server_, std::move(socket_), header, endpoint, std::move(place));
    // After a true result the connection no longer exists, and the caller must not use it.
    delete this;
    return true;
}

// --- writing

bool Connection::send(void const* data, std::size_t size) {
    if (!size) return true;
    if (state_ == lost) return false;
    // The limit covers what is queued plus the new piece and applies from the answering state on.
    // A false result means that the connection is lost or even deleted, so callers stop there.
    if (state_ >= answering && socket_.pending() + size > server_->outputLimit()) {
        // the peer does not read: its answers are not kept
        filled_ = 0;
        drop();
        return false;
    }
    if (!socket_.pending()) {
        // An empty queue starts the send clock anew; otherwise the time the handler took would
        // count against the peer.
        progress_ = now();
        lastQueued_ = 0;
    }
    socket_.write(data, size, true);
    return true;
}

void Connection::flush() {
    if (!filled_) return;
    std::size_t size = filled_;
    // Emptied before the send, which may delete the connection and may not find the same bytes
    // still waiting.
    filled_ = 0;
    send(output_, size);
}

void Connection::buffer(char const* data, std::size_t size) {
    // The older bytes go first, so the order holds also when a piece larger than the whole buffer
    // bypasses it.
    if (size > outputSize - filled_) flush();
    if (size > outputSize) {
        send(data, size);
        return;
    }
    std::memcpy(output_ + filled_, data, size);
    filled_ += size;
}

void Connection::write(char const* data, std::size_t size) {
    flush();
    // For HEAD the header is flushed and the body dropped, so handlers need not tell the two
    // methods apart.
    if (size && !head_) send(data, size);
}
void Connection::header(char const* line, std::size_t size) {
    buffer(line, size);
    buffer("\r\n", 2);
}

void Connection::header(char const* name, std::size_t namesize, char const* value, std::size_t valuesize) {
    buffer(name, namesize);
    buffer(": ", 2);
    buffer(value, valuesize);
    buffer("\r\n", 2);
}

void Connection::header(char const* name, char const* value) {
    header(name, std::strlen(name), value, std::strlen(value));
}

void Connection::result(int major, int minor, int status) {
    flush();
    int outmajor = 1, outminor = 1;
    answerVersion(major, minor, outmajor, outminor);
    char line[128];
    int length = std::snprintf(line, sizeof line, "HTTP/%d.%d %d %s\r\n", outmajor, outminor, status,
                               description(status));
    // snprintf returns the length the full line would have had, so it is capped at the 127
    // characters that fit.
    buffer(line, std::size_t(std::min<int>(length, int(sizeof line) - 1)));
    auto const& fixed = server_->fixedHeaders();
    if (!fixed.empty()) buffer(fixed.data(), fixed.size());
    auto const& secure = server_->secureHeaders();
    // secure_ is also set when a trusted proxy reports that its client came over TLS.
    if (secure_ && !secure.empty()) buffer(secure.data(), secure.size());
}

void Connection::result(Features const& features, int status) { result(features.major(), features.minor(), status); }

void Connection::date() { header("date", httpDate(loop_->now()).c_str()); }

void Connection::headers(Features const& features) {
    date();
    if (features.keepalive()) {
        header("connection", "keep-alive");
        header("keep-alive", "timeout=5");
    }
}

void Connection::cookie(char const* name, std::size_t namesize, char const* value, std::size_t valuesize,
                        char const* attributes, std::size_t attributesize) {
    // Name and value are URL-encoded, while the attributes are appended as given and must already
    // be in header form, such as "Path=/; HttpOnly".
    std::string text;
    {
        Filter::String sink(&text);
        Filter::UrlEncode encoder(&sink);
        encoder.process(name, namesize, false);
        text.push_back('=');
        encoder.process(value, valuesize, false);
    }
    if (attributesize) {
        text.append("; ");
        text.append(attributes, attributesize);
    }
    header("set-cookie", 10, text.data(), text.size());
}

void Connection::chunk(char const* data, std::size_t size) {
    flush();
    if (head_) return;
    char line[32];
    // The size is written in hexadecimal: 26 bytes give "1a". A size of 0 gives "0" and an empty
    // line, which is the last chunk and ends the body.
    int length = std::snprintf(line, sizeof line, "%zx\r\n", size);
    if (!send(line, std::size_t(length))) return;
    if (size && !send(data, size)) return;
    send("\r\n", 2);
}

void Connection::writeBody(char const* data, std::size_t size) {
    if (head_) return flush();
    // a small body leaves in the same write as the header
    if (size <= outputSize - filled_) {
        buffer(data, size);
        flush();
    } else {
        write(data, size);
    }
}

void Connection::response(Features const& features, int status) {
    result(features, status);
    headers(features);
    header("content-length", "0");
    header("cache-control", noCache);
    buffer("\r\n", 2);
    flush();
    finalize(features);
}

// Sends a complete answer from memory. The content length is that of the data also for HEAD, where
// writeBody leaves the bytes out. finalize comes last because it may delete the connection.
void Connection::response(Features const& features, int status, char const* type, char const* data,
                          std::size_t size) {
    result(features, status);
    headers(features);
    header("content-length", std::to_string(size).c_str());
    header("content-type", type);
    header("cache-control", noCache);
    buffer("\r\n", 2);
    writeBody(data, size);
    finalize(features);
}

void Connection::response(Features const& features, JSON::Value const& value) {
    std::string text = value.str();
    response(features, 200, "application/json", text.data(), text.size());
}

bool Connection::close(int major, int minor, int status, char const* message) {
    // Nobody is left to read the answer, so this goes straight to the close that deletes the
    // object.
    if (state_ == lost) return close();
    std::size_t length = std::strlen(message);
    result(major, minor, status);
    header("date", httpDate(double(std::time(nullptr))).c_str());
    header("content-length", std::to_string(length).c_str());
    header("connection", "close");
    header("cache-control", noCache);
    buffer("\r\n", 2);
    writeBody(message, length);
    return close();
}

bool Connection::close(Features const& features, int status, char const* message) {
    return close(features.major(), features.minor(), status, message);
}

// Starts an orderly end: queued output still goes out, and onClosed deletes the object, or
// onExpired does so through it after closeLimit. A lost connection is deleted right here. False
// means that the socket did not close and the state is unchanged.
bool Connection::close() {
    if (state_ == closing) return true;
    if (state_ == lost) {
        delete this;
        return true;
    }
    if (!socket_.close()) return false;
    state_ = closing;
    parked_ = false;
    closing_ = now();
    pending_ = nullptr;
    whenLost_ = nullptr;
    wantWritable_ = false;
    return true;
}

// Ends an answer and has to be called once for each request. It drops what belonged to that
// request and restarts the idle time. A lost connection is deleted here, so the caller must not
// use it afterwards.
void Connection::finalize(Features const& features) {
    activity_ = now();
    parked_ = false;
    pending_ = nullptr;
    whenLost_ = nullptr;
    wantWritable_ = false;
    if (state_ == closing) return;
    if (state_ == unexpected) {
        head_ = false;
        close(1, minor_, 400, "bad request");
        return;
    }
    if (state_ == lost) {
        delete this;
        return;
    }
    head_ = false;
    partial_ = false;
    if (features.keepalive() && !server_->stopping()) {
        state_ = waiting;
        // a request that came while this answer was pending is read now
        if (!reading_) later();
    } else if (!close()) {
        // Back in waiting, the connection stays under the timer, which tries to close it again
        // when the server is stopping or the idle limit has passed.
        state_ = waiting;
    }
}

} // namespace Tavolen::Httpd
