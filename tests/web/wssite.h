/*
 * Runs a server on its own loop thread and hands each upgrade the endpoint the test has set, null
 * until then. The constructor listens and reads back the chosen port before the thread starts.
 * Stopping goes through the watcher, whose callback stops the watcher and closes the server; the
 * thread is joined before the server is freed.
 */
#pragma once
// An HTTP server on 127.0.0.1 on a loop thread of its own whose upgrades all get the
// endpoint the test sets.
#include <cstdint>
#include <memory>
#include <thread>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/core/ip.h"
#include "http/server/header.h"
#include "http/server/server.h"
#include "http/server/websocket.h"

namespace WebTesting {

class Site : public Tavolen::Httpd::Handler, private Tavolen::Event::SyncHandler {
public:
    Site() : stop_(&loop_, this) {
        server_ = std::make_unique<Tavolen::Httpd::Server>(&loop_, nullptr, this, 0);
        server_->listen(DNS::Ip("127.0.0.1"), 0, false);
        port = server_->port(false);
        thread_ = std::thread([this] { loop_.run(); });
    }
    virtual ~Site() { stop(); }
    void stop() {
        // The destructor calls this again after an explicit stop; the thread is then no longer
        // joinable and nothing is done twice.
        if (!thread_.joinable()) return;
        stop_.synchronize();
        thread_.join();
        server_.reset();
    }
    Tavolen::Httpd::Endpoint* onConnect(Tavolen::Httpd::Connection*, Tavolen::Httpd::Header const&) override {
        return endpoint;
    }
    // connections and WebSockets open
    std::int64_t count() const { return server_->count() + server_->websockets(); }

    Tavolen::Httpd::Endpoint* endpoint = nullptr;
    int port = 0;

private:
    void onSynchronize() override {
        stop_.stop();
        server_->close();
    }
    Tavolen::Event::ThreadLoop loop_;
    Tavolen::Event::SyncWatcher stop_;
    std::unique_ptr<Tavolen::Httpd::Server> server_;
    std::thread thread_;
};

} // namespace WebTesting
