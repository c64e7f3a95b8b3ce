// Static files and WebSocket frames on loopback.
// Files: wrk with keep-alive against our server (one loop, files sent with sendfile)
// and against nginx (one worker) serving the same 1 KB and 1 MB files; the ratio rows
// give our requests per second as a share of nginx's (goals: 0.5 for the small file,
// 0.7 for the large one). The management server (Web::Server as the program runs it:
// every request authenticated, dispatched and written to the access logs) serves the
// same files from its web directory; its ratio rows set it against nginx and against
// the bare HTTP server.
// WebSockets: 200-byte text frames echoed per second to 1 and 100 clients, by our
// server and by a libwebsockets server on one thread; the same client drives both
// (one thread, one frame in flight per client).
#include <benchmark/benchmark.h>
#include <libwebsockets.h>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/core/ip.h"
#include "http/server/connection.h"
#include "http/server/files.h"
#include "http/server/header.h"
#include "http/server/server.h"
#include "httpd_support.h"
#include "http/server/websocket.h"
#include "stage.h"

using namespace Tavolen;

namespace {

std::string const& documents() {
    static std::string dir = [] {
        char name[] = "/tmp/httpd-files-bench-XXXXXX";
        std::string path = mkdtemp(name) ? name : "/tmp";
        // nginx's worker runs as another user
        chmod(path.c_str(), 0755);
        // named by type, so that neither server asks libmagic
        std::ofstream(path + "/small.html") << std::string(1024, 's');
        std::ofstream(path + "/large.html") << std::string(1024 * 1024, 'l');
        return path;
    }();
    return dir;
}

class Site : public Httpd::Handler, public Httpd::Endpoint {
public:
    Site() : directory_(documents().c_str(), "index.html") {}
    Httpd::Receiver* onFetch(Httpd::Connection* connection, Httpd::Header const& header) override {
        directory_.process(connection, header);
        return nullptr;
    }
    Httpd::Endpoint* onConnect(Httpd::Connection*, Httpd::Header const&) override { return this; }
    void onMessage(Httpd::WebSocket* socket, char const* data, std::size_t size) override {
        socket->frame(1, data, size);
    }
    void onClosed(Httpd::WebSocket*) override {}

private:
    Httpd::Directory directory_;
};

using Ours = HttpdBench::Ours<Site>;
using HttpdBench::freePort;
using HttpdBench::installed;

char const* file(benchmark::State& state) { return state.range(0) ? "/large.html" : "/small.html"; }

void load(benchmark::State& state, std::uint16_t port) {
    HttpdBench::wrk(state, "http://127.0.0.1:" + std::to_string(port) + file(state), 2, 20, 4);
}

// requests per second of each server (ours, nginx, the management server) and file,
// for the ratio rows
double measured[3][2] = {{0, 0}, {0, 0}, {0, 0}};

void remember(benchmark::State& state, int server) {
    if (state.counters.count("requests/s")) measured[server][state.range(0) ? 1 : 0] = state.counters["requests/s"];
}

void BM_FilesOurs(benchmark::State& state) {
    if (!installed("wrk")) return state.SkipWithError("wrk is not installed");
    Ours ours;
    for (auto _ : state) load(state, ours.port);
    remember(state, 0);
}

void BM_FilesNginx(benchmark::State& state) {
    if (!installed("wrk") || !installed("nginx")) return state.SkipWithError("wrk or nginx is not installed");
    HttpdBench::Nginx nginx("  access_log off;\n  etag on;\n",
                            "    root " + documents() + ";\n    add_header cache-control \"no-cache\";\n");
    if (nginx.dir().empty()) return state.SkipWithError("no temporary directory");
    for (auto _ : state) load(state, nginx.port);
    remember(state, 1);
}

// the management server on a fresh configuration database, its web directory holding
// the two files; the connection bounds above wrk's connections from one address
void BM_FilesManagement(benchmark::State& state) {
    if (!installed("wrk")) return state.SkipWithError("wrk is not installed");
    WebTesting::Stage stage({{"www-connections", "1000"}, {"www-connections-per-client", "1000"}});
    std::string const www = stage.dir().file("www");
    for (char const* name : {"/small.html", "/large.html"}) {
        std::ifstream in(documents() + name, std::ios::binary);
        std::ofstream(www + name, std::ios::binary) << in.rdbuf();
    }
    for (auto _ : state) load(state, std::uint16_t(stage.port()));
    remember(state, 2);
}

// --- the WebSocket client: upgrades N connections, then keeps one 200-byte frame in
// flight on each and counts the echoes

std::string masked(std::string const& payload) {
    std::string out = {char(0x81), char(0x80 | 126), char(payload.size() >> 8), char(payload.size() & 0xff)};
    char const key[4] = {0x0a, 0x0b, 0x0c, 0x0d};
    out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(char(payload[i] ^ key[i & 3]));
    return out;
}

void echoes(benchmark::State& state, std::uint16_t port) {
    int clients = int(state.range(0));
    std::string frame = masked(std::string(200, 'f'));
    std::size_t answer = 4 + 200;   // unmasked, 16-bit length
    std::vector<pollfd> fds;
    std::vector<std::size_t> pending(std::size_t(clients), 0);
    for (int i = 0; i < clients; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return state.SkipWithError("cannot connect");
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string header;
        char c;
        while (header.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) header.push_back(c);
        if (header.find(" 101 ") == std::string::npos) return state.SkipWithError("upgrade refused");
        fds.push_back({fd, POLLIN, 0});
    }
    std::uint64_t count = 0;
    for (auto _ : state) {
        for (auto& p : fds) send(p.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        auto start = std::chrono::steady_clock::now();
        char buffer[65536];
        while (std::chrono::steady_clock::now() < end) {
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) return state.SkipWithError("connection lost");
                pending[i] += std::size_t(n);
                while (pending[i] >= answer) {
                    pending[i] -= answer;
                    ++count;
                    send(fds[i].fd, frame.data(), frame.size(), MSG_NOSIGNAL);
                }
            }
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["frames/s"] = double(count) / seconds;
    }
    for (auto& p : fds) close(p.fd);
}

void BM_WebSocketOurs(benchmark::State& state) {
    Ours ours;
    echoes(state, ours.port);
}

// a one-thread libwebsockets echo server; one message waits per connection, which is
// all the client ever has in flight
struct Session {
    unsigned char buffer[LWS_PRE + 512];
    std::size_t size = 0;
};

int echo(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t len) {
    auto* session = static_cast<Session*>(user);
    switch (reason) {
    case LWS_CALLBACK_RECEIVE:
        if (len > 512) return -1;
        std::memcpy(session->buffer + LWS_PRE, in, len);
        session->size = len;
        lws_callback_on_writable(wsi);
        break;
    case LWS_CALLBACK_SERVER_WRITEABLE:
        if (session->size) lws_write(wsi, session->buffer + LWS_PRE, session->size, LWS_WRITE_TEXT);
        session->size = 0;
        break;
    default: break;
    }
    return 0;
}

void BM_WebSocketLibwebsockets(benchmark::State& state) {
    lws_set_log_level(0, nullptr);
    static lws_protocols protocols[] = {{"echo", echo, sizeof(Session), 512, 0, nullptr, 0},
                                        {nullptr, nullptr, 0, 0, 0, nullptr, 0}};
    lws_context_creation_info info{};
    std::uint16_t port = freePort();
    info.port = port;
    info.iface = "127.0.0.1";
    info.protocols = protocols;
    lws_context* context = lws_create_context(&info);
    if (!context) return state.SkipWithError("libwebsockets did not start");
    std::atomic<bool> running{true};
    std::thread serving([&] {
        while (running) lws_service(context, 0);
    });
    echoes(state, port);
    running = false;
    lws_cancel_service(context);
    serving.join();
    lws_context_destroy(context);
}

} // namespace

// 0: the 1 KB file, 1: the 1 MB file
BENCHMARK(BM_FilesOurs)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FilesNginx)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FilesManagement)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// our requests per second over nginx's, from the rows above
void BM_FilesRatio(benchmark::State& state) {
    int large = state.range(0) ? 1 : 0;
    for (auto _ : state) {
    }
    if (measured[0][large] <= 0 || measured[1][large] <= 0) return state.SkipWithError("a server was not measured");
    state.counters["ours/nginx"] = measured[0][large] / measured[1][large];
}
BENCHMARK(BM_FilesRatio)->Arg(0)->Arg(1)->Iterations(1);
// the management server's requests per second over nginx's and over the bare server's
void BM_FilesManagementRatio(benchmark::State& state) {
    int large = state.range(0) ? 1 : 0;
    for (auto _ : state) {
    }
    if (measured[2][large] <= 0 || measured[1][large] <= 0 || measured[0][large] <= 0)
        return state.SkipWithError("a server was not measured");
    state.counters["management/nginx"] = measured[2][large] / measured[1][large];
    state.counters["management/ours"] = measured[2][large] / measured[0][large];
}
BENCHMARK(BM_FilesManagementRatio)->Arg(0)->Arg(1)->Iterations(1);
// clients
BENCHMARK(BM_WebSocketOurs)->Arg(1)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WebSocketLibwebsockets)->Arg(1)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
