#include "web/live/pool.h"
#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <utility>
#include <ev.h>
#include "base/toolbox/threadproperties.h"
#include "http/server/server.h"
#include "http/server/websocket.h"
#include "web/live/livemonitor.h"

namespace Web {

namespace Httpd = Tavolen::Httpd;

// --- Buffer

Buffer::~Buffer() {
    if (frames_) socket_->frame(0, nullptr, 0, true);
}

std::size_t Buffer::process(char const* data, std::size_t size) {
    // what the check lets through of one piece, in one frame
    piece_.clear();
    filter_.process(data, size, false);
    if (piece_.empty()) return size;
    socket_->frame(frames_ ? 0 : 1, piece_.data(), piece_.size(), false);
    ++frames_;
    return size;
}

std::size_t Buffer::append(char const* data, std::size_t size, bool) {
    piece_.append(data, size);
    return size;
}

namespace {

// collects text, as the UTF-8 check passes it on and as the printer hands it over
class Collected : public Tavolen::JSON::Processor, public Tavolen::Filter::Result {
public:
    std::size_t process(char const* data, std::size_t size) override {
        text.append(data, size);
        return size;
    }
    std::size_t append(char const* data, std::size_t size, bool) override {
        text.append(data, size);
        return size;
    }
    using Tavolen::Filter::Result::append;
    std::string text;
};

} // namespace

void Buffer::write(Httpd::WebSocket* socket, std::string const& text, std::size_t piece) {
    if (piece) {
        Buffer buffer(socket);
        for (std::size_t at = 0; at < text.size(); at += piece)
            buffer.process(text.data() + at, std::min(piece, text.size() - at));
        return;
    }
    Collected checked;
    {
        Tavolen::Filter::Utf8Validate filter(&checked, true);
        filter.process(text.data(), text.size(), false);
    }
    if (!checked.text.empty()) socket->frame(1, checked.text.data(), checked.text.size(), true);
}

// --- Remnant

// The descriptor that the handing loop watched, of a connection handed over with a
// duplicate: nothing watches it any more, but that loop's event library may still take it
// out of its kernel set (at the next event for it), so only that loop's thread closes it,
// once told that the duplicate is closed (then the connection's last event has gone to
// this loop). Its wake-up does not keep the loop running.
class Remnant : private Tavolen::Event::SyncHandler {
public:
    // the handing loop's thread
    Remnant(Tavolen::Event::Loop* loop, int fd, std::shared_ptr<Remnants> registry)
        : loop_(loop), fd_(fd), registry_(std::move(registry)), watcher_(this) {
        watcher_.start(loop);
        ev_unref(loop->loop());
        std::lock_guard<std::mutex> guard(registry_->lock);
        registry_->all.insert(this);
    }
    Remnant(Remnant const&) = delete;
    Remnant& operator=(Remnant const&) = delete;
    virtual ~Remnant() = default;

    Tavolen::Event::Loop* loop() const { return loop_; }
    // any thread, under the registry's lock while the remnant is in it: the duplicate is
    // closed, the loop closes this one
    void release() { watcher_.synchronize(); }
    // the loop's thread, or any once the loop's thread has ended; out of the registry
    void close() {
        ev_ref(loop_->loop());
        watcher_.stop();
        ::close(fd_);
        delete this;
    }

private:
    void onSynchronize() override {
        {
            std::lock_guard<std::mutex> guard(registry_->lock);
            registry_->all.erase(this);
        }
        close();
    }

    Tavolen::Event::Loop* loop_;
    int fd_;
    std::shared_ptr<Remnants> registry_;
    Tavolen::Event::SyncWatcher watcher_;
};

// --- Socket

Socket::Socket(Thread* thread, Httpd::WebSocket* websocket, Httpd::Endpoint* endpoint, Limits const& limits,
               Remnant* remnant)
    : thread_(thread), websocket_(websocket), endpoint_(endpoint), remnant_(remnant), limits_(limits),
      watcher_(this) {}

Socket::~Socket() {
    // a newcomer that takes the WebSocket's place finds it no more
    Httpd::Server::closer(place_, nullptr);
    // out of the thread's lists first: a revocation under its lock finds it whole
    thread_->forget(this);
    watcher_.stop();
}

void Socket::revoke() {
    overflow_.store(true);
    watcher_.synchronize();
}

Socket::Text Socket::print(Tavolen::JSON::Value const& value) {
    Collected text;
    char bytes[4096];
    value.dumpto(text, bytes, sizeof bytes);
    return std::make_shared<std::string const>(std::move(text.text));
}

bool Socket::push(Text const& text) {
    if (overflow_.load()) return false;
    bool over = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::size_t size = text->size() + Limits::entry;
        if (queued_ + size > limits_.bytes) {
            over = true;
            overflow_.store(true);
            queue_.clear();
            queued_ = 0;
        } else {
            queue_.push_back(text);
            queued_ += size;
        }
    }
    watcher_.synchronize();
    return !over;
}

void Socket::ping() {
    ++pings_;
    watcher_.synchronize();
}

void Socket::finish() {
    finish_.store(true);
    watcher_.synchronize();
}

std::size_t Socket::queued() {
    std::lock_guard<std::mutex> guard(lock_);
    return queued_;
}

void Socket::bind(Tavolen::Event::Loop* loop) { watcher_.start(loop); }

void Socket::onSynchronize() {
    // read before the queue is taken: a producer pushes its last text and then finishes,
    // so a finish seen here has its texts in the queue taken below (read after the take,
    // a finish that came in between closed the socket with its last texts still queued)
    bool finishing = finish_.load();
    std::vector<Text> queue;
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue.swap(queue_);
        queued_ = 0;
    }
    if (overflow_.load()) {
        // the producers went past the bound: the peer is told and the rest dropped
        websocket_->close(1008);
        return;
    }
    std::size_t left = 0;
    for (auto const& text : queue) left += text->size();
    for (auto const& text : queue) {
        Buffer::write(websocket_, *text, limits_.piece);
        left -= text->size();
        if (websocket_->socket()->pending() + left > limits_.bytes) {
            // a peer that does not read: what it has not taken is all it gets
            overflow_.store(true);
            websocket_->close(1008);
            return;
        }
    }
    for (std::int64_t pings = pings_.load(); pings > 0; pings = pings_.load()) {
        if (!pings_.compare_exchange_weak(pings, pings - 1)) continue;
        websocket_->ping();
    }
    if (finishing) websocket_->close(0);
}

// --- Thread

namespace {

// Tells the thread from the next turn of the loop that handed a socket over: the
// WebSocket is still being built on that loop's thread while its endpoint's onConnected
// runs, so the "websockets" thread must not take it before that has returned.
class LaterWake : private Tavolen::Event::TimerHandler {
public:
    virtual ~LaterWake() = default;
    static void start(Tavolen::Event::Loop* loop, Thread* thread, Socket* socket) {
        if (!loop) return thread->ready(socket);
        new LaterWake(loop, thread, socket);
    }

private:
    LaterWake(Tavolen::Event::Loop* loop, Thread* thread, Socket* socket)
        : thread_(thread), socket_(socket), timer_(this, 0.0) {
        timer_.start(loop);
    }
    void onExpired() override {
        thread_->ready(socket_);
        delete this;
    }
    Thread* thread_;
    Socket* socket_;
    Tavolen::Event::TimerWatcher timer_;
};

} // namespace

// The loop polls instead of keeping a kernel event set: a socket's duplicate closed here
// while its original was still open (the remnant) stayed registered in such a set, and
// the event library then took the stale number out at the next event for it, on this
// thread, while another thread could already hold that number for a new file. The
// sockets of this thread are few (operators' live views), so polling costs nothing.
Thread::Thread(Limits const& limits, bool start) : limits_(limits), loop_(EVBACKEND_POLL), watcher_(this) {
    watcher_.start(&loop_);
    if (start) this->start();
}

void Thread::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { loop_.run(); });
    Tavolen::Toolbox::ThreadProperties(thread_).setName("websockets");
    // what was handed over before is taken over now
    watcher_.synchronize();
}

Thread::~Thread() {
    close();
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    watcher_.synchronize();
    if (thread_.joinable()) thread_.join();
    watcher_.stop();
    returnRemnants();
}

Socket* Thread::add(Httpd::WebSocket* websocket, Httpd::Endpoint* endpoint) {
    auto* tcp = websocket->socket();
    Tavolen::Event::Loop* loop = tcp->loop();
    // from here on the web server's loop no longer serves it
    tcp->detach();
    // that loop keeps its descriptor (see Remnant), the socket goes on with a duplicate;
    // without a descriptor to spare the one descriptor is handed over
    Remnant* remnant = nullptr;
    if (loop) {
        int copy = ::fcntl(tcp->fd(), F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) remnant = new Remnant(loop, tcp->exchange(copy), remnants_);
    }
    auto* socket = new Socket(this, websocket, endpoint, limits_, remnant);
    // the socket keeps the WebSocket's place until it goes, so that it can clear its
    // closer first
    socket->place_ = websocket->place();
    {
        std::lock_guard<std::mutex> guard(lock_);
        socket->credential_ = credential_;
        pending_.push_back(socket);
    }
    // a newcomer may take its place (the HTTP server's bound): it is closed like a
    // revoked one
    Httpd::Server::closer(socket->place_, [socket] { socket->revoke(); });
    LaterWake::start(loop, this, socket);
    return socket;
}

void Thread::ready(Socket* socket) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // closed already (the thread stopped while the handing loop still ran)
        auto it = std::find(pending_.begin(), pending_.end(), socket);
        if (it == pending_.end()) return;
        pending_.erase(it);
        handover_.push_back(socket);
    }
    watcher_.synchronize();
}

std::size_t Thread::waiting() {
    std::lock_guard<std::mutex> guard(lock_);
    return handover_.size();
}

std::size_t Thread::served() {
    std::lock_guard<std::mutex> guard(lock_);
    return served_.size();
}

void Thread::credential(std::string value) {
    std::lock_guard<std::mutex> guard(lock_);
    credential_ = std::move(value);
}

void Thread::revoke(std::string const& credential) {
    if (credential.empty()) return;
    revokeIf([&credential](std::string const& held) { return held == credential; });
}

void Thread::revokeIf(std::function<bool(std::string const&)> const& ended) {
    std::lock_guard<std::mutex> guard(lock_);
    auto check = [&ended](Socket* socket) {
        if (!socket->credential_.empty() && ended(socket->credential_)) socket->revoke();
    };
    for (Socket* socket : pending_) check(socket);
    for (Socket* socket : handover_) check(socket);
    for (Socket* socket : served_) check(socket);
}

void Thread::forget(Socket* socket) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        served_.erase(socket);
        std::erase(pending_, socket);
        std::erase(handover_, socket);
        if (socket->remnant_) released_.push_back(socket->remnant_);
    }
    // returned at the next turn, once the WebSocket that the endpoint is closing (and
    // with it the duplicate) is gone
    if (socket->remnant_) watcher_.synchronize();
}

void Thread::returnRemnants() {
    std::vector<Remnant*> released;
    {
        std::lock_guard<std::mutex> guard(lock_);
        released.swap(released_);
    }
    std::lock_guard<std::mutex> guard(remnants_->lock);
    // those of an abandoned loop are closed already
    for (auto* remnant : released)
        if (remnants_->all.count(remnant)) remnant->release();
}

void Thread::abandon(Tavolen::Event::Loop* loop) {
    returnRemnants();
    std::vector<Remnant*> left;
    {
        std::lock_guard<std::mutex> guard(remnants_->lock);
        for (auto it = remnants_->all.begin(); it != remnants_->all.end();) {
            if ((*it)->loop() != loop) {
                ++it;
                continue;
            }
            left.push_back(*it);
            it = remnants_->all.erase(it);
        }
    }
    for (auto* remnant : left) remnant->close();
}

void Thread::takeOver(bool all) {
    std::vector<Socket*> handover;
    {
        std::lock_guard<std::mutex> guard(lock_);
        handover.swap(handover_);
        if (all) {
            handover.insert(handover.end(), pending_.begin(), pending_.end());
            pending_.clear();
        }
        for (auto* socket : handover) served_.insert(socket);
    }
    for (auto* socket : handover) {
        auto* tcp = socket->websocket()->socket();
        tcp->attach(&loop_);
        socket->bind(&loop_);
        // events queued before the take-over go out now; input that came with the
        // upgrade request is read here
        socket->onSynchronize();
        tcp->report();
    }
}

void Thread::onSynchronize() {
    returnRemnants();
    takeOver();
    bool stop = false;
    bool closing = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop = stop_;
        closing = closing_;
    }
    if (closing) closeAll();
    if (stop) loop_.stop();
}

void Thread::closeAll() {
    std::vector<std::pair<Httpd::WebSocket*, Httpd::Endpoint*>> open;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto* socket : served_) open.emplace_back(socket->websocket(), socket->endpoint());
    }
    for (auto [websocket, endpoint] : open) {
        websocket->close(1001);
        // the endpoint deletes its socket here
        endpoint->onClosed(websocket);
        delete websocket;
    }
    std::lock_guard<std::mutex> guard(lock_);
    done_ = true;
    closed_.notify_all();
}

void Thread::close() {
    std::unique_lock<std::mutex> guard(lock_);
    if (!thread_.joinable()) {
        // the loop never ran: nothing else touches the sockets
        closing_ = true;
        guard.unlock();
        takeOver(true);
        closeAll();
        returnRemnants();
        return;
    }
    closing_ = true;
    done_ = false;
    guard.unlock();
    watcher_.synchronize();
    guard.lock();
    closed_.wait(guard, [this] { return done_; });
    guard.unlock();
    // the WebSockets that closeAll deleted took their duplicates with them
    returnRemnants();
}

// --- Pool

Pool::~Pool() {
    close();
    // the monitors that the main loop did not delete before it ended
    std::set<LiveMonitor*> left;
    {
        std::lock_guard<std::mutex> guard(lock_);
        left.swap(monitors_);
    }
    for (auto* monitor : left) delete monitor;
}

void Pool::enroll(LiveMonitor* monitor) {
    std::lock_guard<std::mutex> guard(lock_);
    monitors_.insert(monitor);
}

void Pool::withdraw(LiveMonitor* monitor) {
    std::lock_guard<std::mutex> guard(lock_);
    monitors_.erase(monitor);
}

std::size_t Pool::monitors() {
    std::lock_guard<std::mutex> guard(lock_);
    return monitors_.size();
}

} // namespace Web
