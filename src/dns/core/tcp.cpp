/*
 * Carries DNS messages over one non-blocking TCP connection, driven by the event loop. The
 * constructor starts the connect, and notify() first settles its outcome through upgrade() and
 * afterwards cuts the incoming stream into messages. Outcomes are only recorded when they occur:
 * process() later tells the waiting connectors and subscribers, and onActive() signals the owner
 * that there is something to tell. Any of those callbacks may destroy the connection, so process()
 * checks a watcher after each one.
 */
#include "dns/core/tcp.h"
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>

namespace DNS {

FcntlFlags::FcntlFlags(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
    if (flags_ < 0) throw std::runtime_error("failed to retrieve fcntl flags");
}

bool FcntlFlags::add(int flags) {
    // Works on the value cached by the constructor, so a flag changed elsewhere since then is
    // overwritten.
    flags_ |= flags;
    return fcntl(fd_, F_SETFL, flags_) == 0;
}

bool FcntlFlags::remove(int flags) {
    flags_ &= ~flags;
    return fcntl(fd_, F_SETFL, flags_) == 0;
}

Tcp::Tcp(Loop* loop, Ip const& server, Handler* handler) : Socket(handler), loop_(loop), server_(server), owner_(handler) {
    int family = server.version() == 6 ? AF_INET6 : AF_INET;
    fd_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("failed to create socket");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage address;
    socklen_t length = nameServerAddress(server, &address);
    // A non-blocking connect normally reports EINPROGRESS; the real outcome is read later in
    // upgrade().
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) < 0 && errno != EINPROGRESS && errno != EAGAIN) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("failed to connect");
    }
    watch_ = loop_->add(fd_, 2, this);
}

Tcp::~Tcp() {
    close();
}

// Can run twice, as the destructor calls it again: each handle is reset once it is given up. The
// watch goes first, while the descriptor it refers to is still open.
void Tcp::close() {
    if (watch_) loop_->remove(watch_, fd_, this);
    watch_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    owner_ = nullptr;
    waiting_.clear();
    subscribers_.clear();
    received_.clear();
}

// transferred_ counts the prefix and body bytes of the current message, so a message may arrive in
// pieces over several calls. With prefix bytes 1 and 44 the body is 300 bytes; after 120 of them
// transferred_ is 122, 180 are missing, and the next read is stored at offset 120.
void Tcp::notify() {
    if (state_ == connecting) return upgrade();
    if (state_ != connected) return;
    while (true) {
        if (transferred_ < 2) {
            ssize_t got = recv(fd_, prefix_ + transferred_, 2 - transferred_, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            // Zero bytes means that the peer closed the stream, which counts as lost just like a
            // read error.
            if (got <= 0) return fail(lost);
            transferred_ += std::size_t(got);
            if (transferred_ < 2) continue;
            body_.assign(std::size_t(prefix_[0] << 8 | prefix_[1]), 0);
        }
        std::size_t missing = body_.size() + 2 - transferred_;
        // A prefix of zero leaves nothing missing, so an empty body is delivered without another
        // read.
        if (missing > 0) {
            ssize_t got = recv(fd_, body_.data() + (transferred_ - 2), missing, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            if (got <= 0) return fail(lost);
            transferred_ += std::size_t(got);
            if (std::size_t(got) < missing) continue;
        }
        // The state for the next message is ready before add() runs, because add() takes the
        // finished body away.
        transferred_ = 0;
        std::vector<unsigned char> body;
        body.swap(body_);
        // may make the pool's owner schedule a delivery; calls no lookup
        add(server_, std::move(body));
        // A close() during add() leaves fd_ at -1, and reading must stop.
        if (fd_ < 0) return;
    }
}

void Tcp::upgrade() {
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the result of the asynchronous connect; if it cannot be read, errno stands in
    // for it.
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
    if (error != 0) return fail(failed);
    state_ = connected;
    watch_ = loop_->update(watch_, fd_, 1, this);
    // the waiting connectors are told in the next delivery, from the core's
    // expiry, like every other outcome
    if (!waiting_.empty() && owner_) owner_->onActive(this);
}

// Leaves the descriptor open and the lists untouched; process() empties them according to the new
// state.
void Tcp::fail(State state) {
    if (watch_) loop_->remove(watch_, fd_, this);
    watch_ = nullptr;
    state_ = state;
    if (owner_) owner_->onActive(this);
}

Connecting* Tcp::subscribe(Connector* connector) {
    if (state_ == failed || state_ == lost || fd_ < 0) return nullptr;
    waiting_.push_back(connector);
    // While connecting, upgrade() or fail() gives the signal. On an established connection the
    // first waiter must give it; later ones are served by the same delivery.
    if (state_ != connecting && waiting_.size() == 1 && owner_) owner_->onActive(this);
    return this;
}

void Tcp::unsubscribe(Connector* connector) {
    std::erase(waiting_, connector);
    reset();
}

Tcp* Tcp::send(Query const& query) {
    // Answers are told apart by identifier, so only one query per identifier is on the wire. A
    // parked query also returns this, as if sent.
    if (inflight_.count(query.id())) {
        parked_.emplace(query.id(), query);
        return this;
    }
    if (!sendimpl(query)) return nullptr;
    inflight_.insert(query.id());
    return this;
}

bool Tcp::sendimpl(Query const& query) {
    if (state_ != connected) return false;
    try {
        // Blocking mode keeps a full socket buffer from cutting a message short, which would break
        // the framing for all that follows.
        Blocking blocking(fd_);
        unsigned char prefix[2] = {static_cast<unsigned char>(query.size() >> 8), static_cast<unsigned char>(query.size())};
        // MSG_MORE holds the prefix back to travel with the body; MSG_NOSIGNAL turns a broken pipe
        // into an error return instead of SIGPIPE.
        if (::send(fd_, prefix, 2, MSG_NOSIGNAL | MSG_MORE) != 2) return false;
        return ::send(fd_, query.data(), query.size(), MSG_NOSIGNAL) == ssize_t(query.size());
    } catch (std::runtime_error const&) {
        return false;
    }
}

// Of three queries with identifier 7, one is sent and two are parked. The first two answers each
// release a parked one and keep 7 in flight; the third frees the identifier.
void Tcp::onReceivedId(unsigned short id) {
    if (state_ != connected) return;
    auto parked = parked_.find(id);
    if (parked == parked_.end()) {
        inflight_.erase(id);
        return;
    }
    Query query = parked->second;
    parked_.erase(parked);
    if (!sendimpl(query)) fail(failed);
}

std::size_t Tcp::process(std::size_t maxcalls) {
    Watcher watcher(this);
    std::size_t count = 0;
    while (count < maxcalls && state_ != connecting && !waiting_.empty()) {
        Connector* connector = waiting_.front();
        // Removed before the call, since the callback may change the list or destroy this object.
        waiting_.pop_front();
        bool done = state_ == failed ? connector->onFailure(server_) : connector->onConnected(server_, this);
        if (done) ++count;
        if (!watcher.valid()) return count;
    }
    count += Socket::process(maxcalls - count);
    if (!watcher.valid()) return count;
    // a connection that failed after it was up (a parked query could not be
    // sent) loses its subscribers like one that was closed
    while (count < maxcalls && (state_ == lost || state_ == failed) && !subscribers_.empty()) {
        // Copied and erased first, for the same reason as the connectors above.
        Subscription subscription = *subscribers_.begin();
        subscribers_.erase(subscribers_.begin());
        if (subscription.processor->onLost(server_)) ++count;
        if (!watcher.valid()) return count;
    }
    reset();
    return count;
}

// Must mirror the loop conditions of process(), or pending calls would be overlooked.
bool Tcp::active() const {
    return Socket::active() || (state_ != connecting && !waiting_.empty()) || ((state_ == lost || state_ == failed) && !subscribers_.empty());
}

void Tcp::reset() {
    if (subscribers_.empty() && waiting_.empty() && owner_) owner_->onUnused(this);
}

} // namespace DNS
