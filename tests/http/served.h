/*
 * Runs an HTTP server for tests on an event loop in its own thread. The constructor listens on
 * loopback, reads back the port and then starts the thread; from then on Site answers requests and
 * Echoes answers WebSocket messages, while the test reads the event list and the connection count
 * under locks. Destruction signals the loop, which closes the server, waits a limited time for its
 * connections to end, frees it and stops, so that the thread can be joined.
 */
#pragma once
// A server on a loop thread of its own with a handler chosen by the test, and the
// handler that serves a document root, single files and a WebSocket endpoint.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/core/ip.h"
#include "http/server/connection.h"
#include "http/server/files.h"
#include "http/server/header.h"
#include "http/server/server.h"
#include "http/server/websocket.h"

namespace Served {

using namespace Tavolen;

// Remembers what a WebSocket told it; echoes messages (printable ones as text) and
// obeys a few text commands.
class Echoes : public Httpd::Endpoint {
public:
    void onConnected(Httpd::WebSocket*, Httpd::Header const& header) override {
        char const* origin = header.get("origin");
        // Without an Origin header the event is "connected " with the trailing space kept.
        note(std::string("connected ") + (origin ? origin : ""));
    }
    void onPong(Httpd::WebSocket*) override { note("pong"); }
    void onMessage(Httpd::WebSocket* socket, char const* data, std::size_t size) override {
        std::string text(data, size);
        note("message " + std::to_string(size));
        if (text == "close") {
            socket->close(1000);
        } else if (text == "close0") {
            socket->close(0);
        } else if (text == "ping") {
            socket->ping();
        } else if (text.rfind("send ", 0) == 0) {
            // The number after "send " sets the payload size: "send 70000" returns a binary frame
            // of 70000 bytes. std::stoul throws if no number follows.
            std::string payload(std::stoul(text.substr(5)), 'x');
            socket->frame(2, payload.data(), payload.size());
        } else {
            // Frame type 1 is text and 2 is binary. A single byte outside 32 to 126, such as a
            // newline or part of a UTF-8 character, makes the whole echo binary; an empty message
            // counts as printable.
            bool printable = true;
            for (char c : text)
                if (c < 32 || c > 126) printable = false;
            socket->frame(printable ? 1 : 2, data, size);
        }
    }
    void onError(Httpd::WebSocket*, char const* message, char const*, std::size_t) override {
        note(std::string("error ") + message);
    }
    void onClosed(Httpd::WebSocket*) override { note("closed"); }

    std::vector<std::string> events() {
        // The list is copied under the lock, so a test can inspect it while the loop thread adds
        // events.
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void note(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(text));
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// /file?PATH sends one file, /ws upgrades, everything else comes from the root; a
// request the root does not take gets 405
class Site : public Httpd::Handler {
public:
    explicit Site(std::string const& root) {
        // With an empty root, directory stays null and requests that would need it get 405.
        if (!root.empty()) {
            directory = std::make_unique<Httpd::Directory>(root.c_str(), "index.html");
            directory->extra().push_back("x-extra: yes");
        }
    }
    Httpd::Receiver* onFetch(Httpd::Connection* connection, Httpd::Header const& header) override {
        std::string target(header.resource().data(), header.resource().length());
        if (target.rfind("/file?", 0) == 0) {
            // "/file?" has 6 characters, so "/file?/tmp/a" sends /tmp/a; the rest of the target is
            // used as it stands, without decoding.
            connection->file(Httpd::Features(header), target.substr(6));
            return nullptr;
        }
        if (!directory || !directory->process(connection, header)) connection->close(Httpd::Features(header), 405, "");
        return nullptr;
    }
    Httpd::Receiver* onSubmit(Httpd::Connection* connection, Httpd::Header const& header, char const*,
                              std::size_t) override {
        if (!directory || !directory->process(connection, header)) connection->close(Httpd::Features(header), 405, "");
        return nullptr;
    }
    Httpd::Receiver* onSubmit(Httpd::Connection* connection, Httpd::Header const& header,
                              Httpd::Variables const&) override {
        // The variables are dropped, and the other overload ignores its data arguments, so null
        // and 0 will do.
        return onSubmit(connection, header, nullptr, 0);
    }
    Httpd::Endpoint* onConnect(Httpd::Connection*, Httpd::Header const& header) override {
        std::string target(header.resource().data(), header.resource().length());
        // All WebSockets share this one endpoint, so their events end up in a single list.
        return target == "/ws" ? &endpoint : nullptr;
    }

    std::unique_ptr<Httpd::Directory> directory;
    Echoes endpoint;
};

class Running : public Event::SyncHandler, public Event::TimerHandler {
public:
    explicit Running(std::string const& root = "") : site(root), stop_(&loop_, this) {
        server_ = std::make_unique<Httpd::Server>(&loop_, nullptr, &site, 0);
        server_->listen(DNS::Ip("127.0.0.1"), 0, false);
        // Stored before the thread starts, so tests can read it without a lock.
        port = server_->port(false);
        thread_ = std::thread([this] { loop_.run(); });
    }
    virtual ~Running() {
        // Shutdown runs on the loop thread; join() returns once onExpired() has stopped the loop.
        stop_.synchronize();
        thread_.join();
    }
    // connections and WebSockets counted by the server (an atomic, read from any thread;
    // the lock keeps the server while it is read, as the loop thread ends it)
    std::int64_t count() const {
        std::lock_guard<std::mutex> guard(lock_);
        return server_ ? server_->count() + server_->websockets() : 0;
    }

    Site site;
    std::uint16_t port = 0;

private:
    void onSynchronize() override {
        server_->close();
        // The timer repeats every 0.01 seconds, since onExpired() checks again until the
        // connections are gone.
        timer_ = std::make_unique<Event::TimerWatcher>(&loop_, this, 0.01, 0.01);
        deadline_ = loop_.now() + 8.0;
    }
    void onExpired() override {
        // A client that never disconnects holds the shutdown up for 8 seconds at most; then the
        // server is destroyed with the connection still counted.
        if (server_->count() + server_->websockets() > 0 && loop_.now() < deadline_) return;
        timer_.reset();
        {
            // count() tests the pointer and then uses it under the same lock, so the server cannot
            // vanish between the two.
            std::lock_guard<std::mutex> guard(lock_);
            server_.reset();
        }
        stop_.stop();
        loop_.stop();
    }

    // Declared ahead of the server and the watchers, which are built with its address, so that it
    // is destroyed after them.
    Event::ThreadLoop loop_;
    mutable std::mutex lock_;
    std::unique_ptr<Httpd::Server> server_;
    Event::SyncWatcher stop_;
    std::unique_ptr<Event::TimerWatcher> timer_;
    double deadline_ = 0;
    std::thread thread_;
};

} // namespace Served
