// Live monitors over loopback WebSockets: what the main thread pays per event of a node
// watched by 1, 10 and 100 monitors (printing the event and queuing it on each socket),
// and events per second through the "websockets" thread, written as one text message of
// fragments (the pieces of 4096 bytes) next to the same text as one frame. Readers on
// other threads take everything; a run in which a monitor was cut off at its bound says
// so in the counter "cut".
#include <benchmark/benchmark.h>
#include <poll.h>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "http/server/header.h"
#include "treestandin.h"
#include "web/live/livemonitor.h"
#include "web/live/pool.h"
#include "wsclient.h"
#include "wssite.h"

namespace {

using namespace WebTesting;

// a "counters" event of about 1 KB, like a route's with ten tag rows
Events::Message counters() {
    Events::Message event("counters");
    event.set("from", Tavolen::JSON::Value("192.0.2.1"));
    event.set("to", Tavolen::JSON::Value("198.51.100.25"));
    Tavolen::JSON::Value rows(fjson_type_array);
    for (int i = 0; i < 10; ++i) {
        Tavolen::JSON::Value row(fjson_type_object);
        row.set("name", Tavolen::JSON::Value("tag-" + std::to_string(i)));
        Tavolen::JSON::Value data(fjson_type_array);
        for (int k = 0; k < 24; ++k) data.append(Tavolen::JSON::Value(k * (i + 1)));
        row.set("data", data);
        rows.append(row);
    }
    event.set("tags", rows);
    return event;
}

// reads every socket and counts the complete messages
class Readers {
public:
    explicit Readers(std::vector<std::unique_ptr<WsClient>>& clients) {
        for (auto& client : clients) fds_.push_back(client->fd());
        thread_ = std::thread([this] { run(); });
    }
    ~Readers() {
        stop_ = true;
        thread_.join();
    }
    std::uint64_t bytes() const { return bytes_.load(); }

private:
    void run() {
        std::vector<pollfd> polls;
        for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
        char buffer[65536];
        while (!stop_) {
            if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
            for (auto& p : polls) {
                if (!(p.revents & POLLIN)) continue;
                ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
                if (n > 0) bytes_ += std::uint64_t(n);
            }
        }
    }
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> bytes_{0};
    std::thread thread_;
};

void MainThreadPerEvent(benchmark::State& state) {
    Tavolen::Event::ThreadLoop main;
    TestNodes nodes;
    nodes.attach(&main);
    Web::Pool pool;
    pool.nodes(&nodes);
    Site site;
    std::vector<std::unique_ptr<WsClient>> clients;
    std::vector<Web::LiveMonitor*> monitors;
    for (int i = 0; i < state.range(0); ++i) {
        monitors.push_back(new Web::LiveMonitor(&nodes, pool, Tavolen::Httpd::Variables()));
        site.endpoint = monitors.back();
        clients.push_back(std::make_unique<WsClient>(site.port));
        if (clients.back()->upgrade("/ws") != 101) state.SkipWithError("no WebSocket");
    }
    Readers readers(clients);
    TestNode* root = nodes.node("root");
    // subscribed, and the minute of history replayed
    auto settled = [&] {
        if (root->subscribers().size() != monitors.size()) return false;
        for (auto* monitor : monitors)
            if (monitor->position()) return false;
        return true;
    };
    for (int i = 0; i < 20000 && !settled(); ++i) {
        ev_run(main.loop(), EVRUN_NOWAIT);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    Events::Message event = counters();
    for (auto _ : state) root->notify(event);
    state.SetItemsProcessed(state.iterations());
    // what the readers still had to take (the cut ones excepted) is taken before the end
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.counters["cut"] = double(monitors.size() - root->subscribers().size());
    ev_run(main.loop(), EVRUN_NOWAIT);
    pool.close();
    site.stop();
}
BENCHMARK(MainThreadPerEvent)->Arg(1)->Arg(10)->Arg(100)->Iterations(2000);

// an endpoint whose socket the benchmark fills
class Filled : public Tavolen::Httpd::Endpoint {
public:
    explicit Filled(Web::Thread* thread) : thread_(thread) {}
    void onConnected(Tavolen::Httpd::WebSocket* websocket, Tavolen::Httpd::Header const&) override {
        socket = thread_->add(websocket, this);
    }
    void onClosed(Tavolen::Httpd::WebSocket*) override {
        delete socket;
        socket = nullptr;
    }
    Web::Socket* socket = nullptr;

private:
    Web::Thread* thread_;
};

void ThroughTheThread(benchmark::State& state) {
    Web::Limits limits;
    limits.piece = std::size_t(state.range(0));
    limits.bytes = std::size_t(256) << 20;
    Site site;
    Web::Thread thread(limits);
    Filled endpoint(&thread);
    site.endpoint = &endpoint;
    std::vector<std::unique_ptr<WsClient>> clients;
    clients.push_back(std::make_unique<WsClient>(site.port));
    if (clients.back()->upgrade("/ws") != 101) state.SkipWithError("no WebSocket");
    while (thread.served() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Readers readers(clients);
    Web::Socket::Text text = Web::Socket::print(counters().json());
    // a batch of events, then until the reader has it all
    constexpr int batch = 1000;
    std::size_t frame = text->size() + (text->size() < 126 ? 2 : 4) + (limits.piece ? 2 : 0);
    std::uint64_t expected = readers.bytes();
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) endpoint.socket->push(text);
        expected += batch * frame;
        while (readers.bytes() < expected) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(std::int64_t(state.iterations() * batch * text->size()));
    thread.close();
    site.stop();
}
BENCHMARK(ThroughTheThread)->ArgName("piece")->Arg(4096)->Arg(0)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
