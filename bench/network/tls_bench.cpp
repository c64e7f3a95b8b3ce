// Encrypted loopback throughput of the TLS socket watcher against a bare
// non-blocking loop over the library on the same kind of socket pair, and full
// handshakes per second of the TLS server measured with openssl s_time.
#include <benchmark/benchmark.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include "../../tests/network/loopback.h"
#include "network/tcp/tcpsslwatcher.h"
#include "openssl/tls/connection.h"
#include "openssl/library/functions.h"
#include "openssl/tls/sslcontext.h"

using namespace Loopback;
using Tavolen::Event::ThreadLoop;
using Tavolen::OpenSSL::SslContext;
namespace OpenSSL = Tavolen::OpenSSL;

namespace {

constexpr std::size_t transfer = 8 * 1024 * 1024;

// certificates made once per run with the test script
std::string const& certs() {
    // The lambda runs once, at the first call, and later calls share its directory. mkdtemp
    // replaces the X's with a unique name. A failing script aborts the whole run, since the server
    // context needs its files.
    static std::string dir = [] {
        char pattern[] = "/tmp/postvane-bench-XXXXXX";
        std::string made = mkdtemp(pattern);
        std::string command =
            std::string("bash ") + POSTVANE_SOURCE_DIR + "/tests/fixtures/tlscerts.sh start " + made + "/certs";
        if (std::system(command.c_str()) != 0) std::abort();
        return made + "/certs";
    }();
    return dir;
}

SslContext& serverContext() {
    static SslContext context((certs() + "/server-chain.crt").c_str(), (certs() + "/server.key").c_str());
    return context;
}

SslContext& clientContext() {
    static SslContext context(SslContext::client);
    return context;
}

class Counter : public TcpHandler {
public:
    std::size_t received = 0;
    bool secured = false, ended = false;
    void onSecured(TcpSocket*) override { secured = true; }
    void onData(TcpSocket*, Buffer* buffer) override {
        received += buffer->size();
        buffer->shrink(buffer->size());
    }
    void onLost(TcpSocket*) override { ended = true; }
    void onClosed(TcpSocket*) override { ended = true; }
};

void TcpSslWatcherThroughput(benchmark::State& state) {
    ThreadLoop loop;
    Runner runner(&loop);
    Counter serverSide, clientSide;
    Server server(&loop, &serverSide);
    TcpSocket client(&loop, &clientSide);
    client.connect(localhost(), server.port(), 2.0);
    // Both conditions are needed: the client can be connected before the server side has accepted,
    // and clients.front() below requires an entry.
    runner.until([&] { return client.state() == TcpSocket::Connected && server.clients.size() == 1; });
    server.clients.front()->startTls(serverContext(), 5.0);
    client.startTls(clientContext(), 5.0, "localhost");
    if (!runner.until([&] { return clientSide.secured && serverSide.secured; })) {
        state.SkipWithError("no handshake");
        return;
    }
    std::string block(64 * 1024, 'x');
    for (auto _ : state) {
        // The connection is kept across iterations and received never goes back to 0, so the
        // target is relative: 8 MiB more than what has arrived so far.
        std::size_t target = serverSide.received + transfer;
        // Hands over 128 blocks of 64 KiB before the loop runs again. The result isn't looked at,
        // so this relies on write taking the whole block when its last argument is true.
        for (std::size_t sent = 0; sent < transfer; sent += block.size()) client.write(block.data(), block.size(), true);
        runner.until([&] { return serverSide.received >= target || serverSide.ended; }, 60);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(transfer));
}
BENCHMARK(TcpSslWatcherThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// both ends as bare library connections driven by poll on one thread
void BareNonBlockingLoop(benchmark::State& state) {
    ThreadLoop loop;
    Runner runner(&loop);
    Counter serverSide, clientSide;
    Server server(&loop, &serverSide);
    TcpSocket client(&loop, &clientSide);
    client.connect(localhost(), server.port(), 2.0);
    runner.until([&] { return client.state() == TcpSocket::Connected && server.clients.size() == 1; });
    TcpSocket& peer = *server.clients.front();
    peer.detach();
    client.detach();
    OpenSSL::Connection writer(clientContext(), client.fd(), "localhost");
    OpenSSL::Connection reader(serverContext(), peer.fd(), nullptr);
    // the handshake, both sides in turn
    for (int i = 0; i < 1000; ++i) {
        // Both ends share one thread, so neither call may block: each goes as far as it can, then
        // poll waits up to 10 ms for bytes from the other. A side that has finished returns 1
        // again when called once more, so the two needn't finish in the same round.
        int a = OpenSSL::SSL_do_handshake(writer.handle());
        int b = OpenSSL::SSL_do_handshake(reader.handle());
        if (a == 1 && b == 1) break;
        pollfd fds[2] = {{client.fd(), POLLIN, 0}, {peer.fd(), POLLIN, 0}};
        poll(fds, 2, 10);
    }
    std::string block(64 * 1024, 'x');
    std::string sink(16 * 1024, '\0');
    for (auto _ : state) {
        std::size_t sent = 0, got = 0, offset = 0;
        while (got < transfer) {
            if (sent < transfer) {
                // When n is 0 or less, offset stays as it is, so the next round repeats the call
                // with the same pointer and length, as OpenSSL expects by default for a write that
                // could not finish. sent grows by whole blocks and so stops at exactly transfer.
                int n = OpenSSL::SSL_write(writer.handle(), block.data() + offset, int(block.size() - offset));
                if (n > 0) {
                    offset += std::size_t(n);
                    if (offset == block.size()) {
                        sent += block.size();
                        offset = 0;
                    }
                }
            }
            int r;
            while ((r = OpenSSL::SSL_read(reader.handle(), sink.data(), int(sink.size()))) > 0) got += std::size_t(r);
            if (r <= 0 && OpenSSL::SSL_get_error(reader.handle(), r) != 2) break;
            // POLLOUT is asked for while there is something left to send. After that the socket
            // would mostly be writable, poll would return at once, and the loop would spin while
            // it waits for the reader.
            pollfd fds[2] = {{client.fd(), short(sent < transfer ? POLLOUT : 0), 0}, {peer.fd(), POLLIN, 0}};
            poll(fds, 2, 10);
        }
        OpenSSL::ERR_clear_error();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(transfer));
}
BENCHMARK(BareNonBlockingLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// A TLS server on a thread of its own: every accepted connection starts TLS and
// is dropped when it ends.
class HandshakeServer : public TcpHandler {
public:
    // Listening starts in the constructor, on the creating thread, so port() can be used before
    // run() has started on another.
    HandshakeServer() : listener_(&loop_, this) { listener_.listen(localhost(), 0, false); }
    std::uint16_t port() const { return portOf(listener_.fd()); }
    void onConnect(TcpSocket* socket) override {
        auto accepted = std::make_unique<TcpSocket>(&loop_, *socket, this);
        if (accepted->startTls(serverContext(), 5.0)) sockets_.push_back(std::move(accepted));
    }
    void onSecured(TcpSocket*) override { ++handshakes_; }
    // Just sets a flag: the socket is still inside its own callback here, so destroying it has to
    // wait until run() has control again.
    void onLost(TcpSocket*) override { prune_ = true; }
    void onClosed(TcpSocket*) override { prune_ = true; }
    void run(std::atomic<bool>& stop) {
        Runner runner(&loop_);
        while (!stop) {
            // stop is set by another thread, which doesn't wake this loop, so the wait is limited
            // to 0.2 s before the flag is looked at again.
            runner.until([&] { return stop.load() || prune_; }, 0.2);
            if (prune_) {
                prune_ = false;
                std::erase_if(sockets_, [](auto const& s) { return s->state() == TcpSocket::Idle; });
            }
        }
    }
    long handshakes() const { return handshakes_; }

private:
    // Comes before the listener and the sockets, so it is constructed ahead of them and destroyed
    // after them; they are made with its address.
    ThreadLoop loop_;
    TcpSocket listener_;
    std::vector<std::unique_ptr<TcpSocket>> sockets_;
    long handshakes_ = 0;
    bool prune_ = false;
};

void HandshakesWithOpensslSTime(benchmark::State& state) {
    // Makes the certificates and the context before the server thread starts and outside the timed
    // loop.
    serverContext();
    HandshakeServer server;
    std::atomic<bool> stop{false};
    std::thread thread([&] { server.run(stop); });
    double connections = 0, seconds = 0;
    for (auto _ : state) {
        // -new asks for a new session on each connection, so handshakes aren't shortened by
        // resumption. -time 3 sets the length of the run, and timeout ends a client that hangs.
        std::string command = "timeout 30 openssl s_time -connect 127.0.0.1:" + std::to_string(server.port()) +
                              " -new -time 3 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        char line[512];
        while (pipe && fgets(line, sizeof line, pipe)) {
            double n = 0, s = 0;
            // "<n> connections in <s> real seconds, ..."
            if (std::sscanf(line, "%lf connections in %lf real seconds", &n, &s) == 2) {
                connections += n;
                seconds += s;
            }
        }
        if (pipe) pclose(pipe);
    }
    stop = true;
    // The handshake count is a plain long changed by the server thread, so it is read below only
    // after the join.
    thread.join();
    state.counters["handshakes_per_second"] = seconds > 0 ? connections / seconds : 0;
    state.counters["server_handshakes"] = double(server.handshakes());
}
BENCHMARK(HandshakesWithOpensslSTime)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
