#pragma once
// The send log's WebSocket services: "/log" follows new delivery attempts live, paced
// by pings; "/logfile" pages back through past attempts, newest first, across the
// record files of the log. Both serve their WebSocket on the "websockets" thread of the
// pool (whose bounds cap what a slow reader holds); a monitor is fed on the send log's
// writer thread, a download reads on a "logreader" thread of its own.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include "http/server/header.h"
#include "http/server/websocket.h"
#include "log/clients/download.h"
#include "log/clients/filter.h"
#include "log/delivery/streams.h"

namespace Log {
class Attempts;
}

namespace Web {

class Pool;
class Socket;

// A live monitor: the WebSocket endpoint, which deletes itself when the WebSocket
// closes, and the part the send log's writer thread feeds, which the log holds until it
// answers that it is done.
class LogMonitor : public Tavolen::Httpd::Endpoint {
public:
    class Feed : public Log::Watcher {
    public:
        Feed(Tavolen::Httpd::Variables const& variables, std::shared_ptr<Database::Snapshot const> const& snapshot)
            : filter_(variables, snapshot) {}
        // writer thread: sends the attempt unless it does not match or the client lags
        bool send(Log::AttemptJson& attempt) override;
        void pong();
        void connect(Socket* socket);
        // the socket is gone (deleted by the caller after this returns)
        Socket* disconnect();
        bool done() const override { return closed_.load(); }

    private:
        Log::Filter filter_;
        std::mutex lock_;
        Socket* socket_ = nullptr;
        std::atomic<bool> closed_{false};
        std::int32_t inflight_ = 0;
        std::int32_t skipped_ = 0;
        bool skipping_ = false;
    };

    LogMonitor(Log::Attempts* log, Pool& pool, Tavolen::Httpd::Variables const& variables,
               std::shared_ptr<Database::Snapshot const> const& snapshot);

    void onConnected(Tavolen::Httpd::WebSocket* socket, Tavolen::Httpd::Header const& header) override;
    void onPong(Tavolen::Httpd::WebSocket* socket) override;
    void onClosed(Tavolen::Httpd::WebSocket* socket) override;

    // a monitor whose WebSocket was never opened may be deleted; an open one deletes
    // itself when its WebSocket closes
    virtual ~LogMonitor() = default;

private:
    Log::Attempts* log_;
    Pool& pool_;
    std::shared_ptr<Feed> feed_;
};

// A download of past attempts. Each client message asks for that many more attempts
// (decimal, cut to 32 bits; 0 or less: none); the WebSocket closes right after the last
// one. It counts against the log's cap on downloads only once its WebSocket is open.
class LogDownload : public Tavolen::Httpd::Endpoint {
public:
    // the bytes a download leaves queued for its socket before it waits for them to go
    static constexpr std::size_t ahead = std::size_t(1) << 20;

    class Reader : public Log::Reading {
    public:
        Reader(Log::Attempts* log, Tavolen::Httpd::Variables const& variables,
               std::shared_ptr<Database::Snapshot const> const& snapshot);
        void cancel() override;
        void request(char const* data, std::size_t size);
        void connect(Socket* socket);
        Socket* disconnect();
        // "logreader" thread
        void run(std::shared_ptr<Reader> self);

    private:
        // false when the download has ended
        bool serve(std::int32_t count);
        void finish();
        bool waitQueue();

        Log::Attempts* log_;
        Log::Download download_;
        std::mutex lock_;
        std::condition_variable wake_;
        std::deque<std::int32_t> requests_;
        Socket* socket_ = nullptr;
        bool closed_ = false;
        std::atomic<bool> cancelled_{false};
    };

    LogDownload(Log::Attempts* log, Pool& pool, Tavolen::Httpd::Variables const& variables,
                std::shared_ptr<Database::Snapshot const> const& snapshot);

    void onConnected(Tavolen::Httpd::WebSocket* socket, Tavolen::Httpd::Header const& header) override;
    void onMessage(Tavolen::Httpd::WebSocket* socket, char const* data, std::size_t size) override;
    void onClosed(Tavolen::Httpd::WebSocket* socket) override;

    // as for monitors
    virtual ~LogDownload() = default;

private:
    Log::Attempts* log_;
    Pool& pool_;
    std::shared_ptr<Reader> reader_;
};

} // namespace Web
