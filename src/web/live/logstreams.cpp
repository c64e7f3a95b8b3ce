#include "web/live/logstreams.h"
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include "base/toolbox/threadproperties.h"
#include "log/delivery/attempts.h"
#include "web/live/connecthandlers.h"
#include "web/context/context.h"
#include "web/live/pool.h"

namespace Web {

using Tavolen::JSON::Value;

// --- live monitors

bool LogMonitor::Feed::send(Log::AttemptJson& attempt) {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) return false;
    if (!socket_ || !filter_.match(attempt)) return true;
    if (skipping_) {
        ++skipped_;
        return true;
    }
    // every monitor sets its own count on the shared object just before printing it
    Value const& json = attempt;
    Value message = json.type() == fjson_type_object ? json : Value(fjson_type_object);
    message.set("skipped", Value(long(skipped_)));
    if (!socket_->push(Socket::print(message))) return true;
    skipped_ = 0;
    socket_->ping();
    if (++inflight_ > 1) skipping_ = true;
    return true;
}

void LogMonitor::Feed::pong() {
    std::lock_guard<std::mutex> guard(lock_);
    --inflight_;
    if (skipping_ && inflight_ <= 0) skipping_ = false;
}

void LogMonitor::Feed::connect(Socket* socket) {
    std::lock_guard<std::mutex> guard(lock_);
    socket_ = socket;
}

Socket* LogMonitor::Feed::disconnect() {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    return std::exchange(socket_, nullptr);
}

LogMonitor::LogMonitor(Log::Attempts* log, Pool& pool, Tavolen::Httpd::Variables const& variables,
                       std::shared_ptr<Database::Snapshot const> const& snapshot)
    : log_(log), pool_(pool), feed_(std::make_shared<Feed>(variables, snapshot)) {}

void LogMonitor::onConnected(Tavolen::Httpd::WebSocket* socket, Tavolen::Httpd::Header const&) {
    feed_->connect(pool_.thread().add(socket, this));
    log_->streams().add(feed_);
}

void LogMonitor::onPong(Tavolen::Httpd::WebSocket*) { feed_->pong(); }

void LogMonitor::onClosed(Tavolen::Httpd::WebSocket*) {
    // the writer thread lets the feed go at once
    delete feed_->disconnect();
    log_->streams().release();
    delete this;
}

// --- downloads

namespace {

// a request's count: decimal as strtol reads it, cut to 32 bits
std::int32_t count(char const* data, std::size_t size) {
    std::string text(data, size);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::strtol(text.c_str(), nullptr, 10)));
}

// requests waiting for the reader at most; later ones are ignored
constexpr std::size_t maxRequests = 64;

} // namespace

LogDownload::Reader::Reader(Log::Attempts* log, Tavolen::Httpd::Variables const& variables,
                            std::shared_ptr<Database::Snapshot const> const& snapshot)
    : log_(log), download_(log->recordPath(), variables, snapshot) {}

void LogDownload::Reader::cancel() {
    cancelled_.store(true);
    std::lock_guard<std::mutex> guard(lock_);
    wake_.notify_all();
}

void LogDownload::Reader::request(char const* data, std::size_t size) {
    std::int32_t n = count(data, size);
    std::lock_guard<std::mutex> guard(lock_);
    if (requests_.size() >= maxRequests) return;
    requests_.push_back(n);
    wake_.notify_all();
}

void LogDownload::Reader::connect(Socket* socket) {
    std::lock_guard<std::mutex> guard(lock_);
    socket_ = socket;
}

Socket* LogDownload::Reader::disconnect() {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    wake_.notify_all();
    return std::exchange(socket_, nullptr);
}

void LogDownload::Reader::finish() {
    std::lock_guard<std::mutex> guard(lock_);
    if (socket_) socket_->finish();
}

bool LogDownload::Reader::waitQueue() {
    std::unique_lock<std::mutex> guard(lock_);
    while (socket_ && !closed_ && !cancelled_.load() && socket_->queued() > ahead)
        wake_.wait_for(guard, std::chrono::milliseconds(10));
    return socket_ && !closed_ && !cancelled_.load();
}

bool LogDownload::Reader::serve(std::int32_t n) {
    if (!download_.available()) {
        finish();
        return false;
    }
    for (std::int32_t i = 0; i < n; ++i) {
        if (!waitQueue()) {
            if (cancelled_.load()) finish();
            return false;
        }
        Socket::Text text = Socket::print(download_.current());
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!socket_ || !socket_->push(text)) return false;
        }
        if (cancelled_.load() || !download_.back()) {
            finish();
            return false;
        }
    }
    return true;
}

void LogDownload::Reader::run(std::shared_ptr<Reader> self) {
    Tavolen::Toolbox::ThreadProperties().setName("logreader");
    bool going = download_.open();
    if (!going) finish();
    while (going) {
        std::int32_t n = 0;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [&] { return closed_ || cancelled_.load() || !requests_.empty(); });
            if (closed_) break;
            if (cancelled_.load()) {
                if (socket_) socket_->finish();
                break;
            }
            n = requests_.front();
            requests_.pop_front();
        }
        going = serve(n);
    }
    // the last step that touches the send log: it may be destroyed right after
    log_->streams().leave(this);
    self.reset();
}

LogDownload::LogDownload(Log::Attempts* log, Pool& pool, Tavolen::Httpd::Variables const& variables,
                         std::shared_ptr<Database::Snapshot const> const& snapshot)
    : log_(log), pool_(pool), reader_(std::make_shared<Reader>(log, variables, snapshot)) {}

void LogDownload::onConnected(Tavolen::Httpd::WebSocket* socket, Tavolen::Httpd::Header const&) {
    Socket* handed = pool_.thread().add(socket, this);
    reader_->connect(handed);
    // registered only now: an upgrade the server refuses leaves nothing behind
    if (!log_->streams().enter(reader_.get())) {
        // past the cap on downloads (or the log is going): closed at once
        handed->finish();
        return;
    }
    std::shared_ptr<Reader> reader = reader_;
    try {
        std::thread([reader] { reader->run(reader); }).detach();
    } catch (std::exception const&) {
        log_->streams().leave(reader_.get());
        handed->finish();
    }
}

void LogDownload::onMessage(Tavolen::Httpd::WebSocket*, char const* data, std::size_t size) {
    reader_->request(data, size);
}

void LogDownload::onClosed(Tavolen::Httpd::WebSocket*) {
    delete reader_->disconnect();
    delete this;
}

// --- the connect handlers

void handle_connect_log(Context* context, Pool& pool, Header const& header, Upgrading const& upgrade) {
    Log::Attempts* log = context->attempts();
    // only an upgrade the server opens gets an endpoint (a refused one would stay)
    if (!log || !header.websocket()) return upgrade->accept(nullptr);
    upgrade->accept(new LogMonitor(log, pool, Variables(header.resource()), context->snapshot()));
}

void handle_connect_logfile(Context* context, Pool& pool, Header const& header, Upgrading const& upgrade) {
    Log::Attempts* log = context->attempts();
    if (!log || !header.websocket()) return upgrade->accept(nullptr);
    upgrade->accept(new LogDownload(log, pool, Variables(header.resource()), context->snapshot()));
}

} // namespace Web
