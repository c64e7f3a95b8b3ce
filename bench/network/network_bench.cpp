// Line splitting of a large message, and loopback throughput of two sockets on
// one event loop against a plain blocking read/write pair.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include "base/event/loop.h"
#include "dns/core/ip.h"
#include "network/tcp/buffer.h"
#include "network/tcp/tcphandler.h"
#include "network/tcp/tcplinehandler.h"
#include "network/tcp/tcpsocket.h"

using namespace Tavolen::Network;
using Tavolen::Event::ThreadLoop;

namespace {

class Counter : public TcpLineHandler {
public:
    std::size_t lines = 0;
    std::size_t onLine(TcpSocket*, char const*, std::size_t length) override {
        ++lines;
        return length;
    }
};

// a 10 MB message of 78-character lines, handed over in 64 KB reads
void BM_LineSplitting(benchmark::State& state) {
    std::string line(78, 'x');
    line += "\r\n";
    std::string message;
    while (message.size() < 10 * 1024 * 1024) message += line;
    ThreadLoop loop;
    Counter counter;
    // This socket is never connected: onData is called by hand below and needs one as its
    // argument.
    TcpSocket socket(&loop, &counter);
    std::size_t lines = 0;
    for (auto _ : state) {
        Buffer buffer;
        counter.lines = 0;
        for (std::size_t at = 0; at < message.size(); at += 65536) {
            buffer.append(message.data() + at, std::min<std::size_t>(65536, message.size() - at));
            counter.onData(&socket, &buffer);
        }
        // The message consists of whole lines, 10 MiB / 80 = 131072 of them, so any other count
        // means that lines were dropped or cut in two at the end of a read.
        if (counter.lines != message.size() / line.size()) state.SkipWithError("lines lost");
        lines += counter.lines;
    }
    state.counters["lines/s"] = benchmark::Counter(double(lines), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}
BENCHMARK(BM_LineSplitting)->Unit(benchmark::kMillisecond);

constexpr std::size_t transfer = 64 * 1024 * 1024;

// sender: keeps the socket's output topped up; receiver: counts and drops
class Sender : public TcpHandler {
public:
    std::string block = std::string(256 * 1024, 's');
    std::size_t sent = 0;
    // Writes blocks until the socket takes less than a full one, then calls wait() and returns;
    // onWritable enters here again, with sent holding the progress. A resumed write starts at the
    // front of the block, which makes no difference as its bytes are all the same, but the sum can
    // run past transfer.
    void pump(TcpSocket* socket) {
        while (sent < transfer) {
            std::size_t n = socket->write(block.data(), block.size(), false);
            sent += n;
            if (n < block.size()) {
                socket->wait();
                return;
            }
        }
    }
    void onConnected(TcpSocket* socket) override { pump(socket); }
    void onWritable(TcpSocket* socket) override { pump(socket); }
};

class Receiver : public TcpHandler {
public:
    Tavolen::Event::Loop* loop = nullptr;
    std::size_t received = 0;
    std::unique_ptr<TcpSocket> accepted;
    // The new socket takes over the incoming connection and keeps it beyond the callback. There is
    // one slot, so a second connection would replace the first.
    void onConnect(TcpSocket* socket) override { accepted = std::make_unique<TcpSocket>(loop, *socket, this); }
    void onData(TcpSocket*, Buffer* buffer) override {
        received += buffer->size();
        buffer->shrink(buffer->size());
        // Reaching the full amount is what ends loop.run() in the benchmark. The loop pointer
        // starts as null, so it must be set before data can arrive.
        if (received >= transfer) loop->stop();
    }
};

// Finds the port that the kernel chose for a socket bound to port 0. The descriptor must already
// be bound, and to an IPv4 address.
std::uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void BM_LoopbackSockets(benchmark::State& state) {
    for (auto _ : state) {
        // Declared first and so destroyed last: the listener, the client and the socket held by
        // the receiver are all made with its address.
        ThreadLoop loop;
        Receiver receiver;
        receiver.loop = &loop;
        TcpSocket listener(&loop, &receiver);
        listener.listen(DNS::Ip("127.0.0.1"), 0, false);
        Sender sender;
        TcpSocket client(&loop, &sender);
        client.connect(DNS::Ip("127.0.0.1"), portOf(listener.fd()), 5.0);
        loop.run();
        if (receiver.received < transfer) state.SkipWithError("transfer incomplete");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(transfer));
}
BENCHMARK(BM_LoopbackSockets)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoopbackBlocking(benchmark::State& state) {
    for (auto _ : state) {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 1);
        address.sin_port = htons(portOf(listener));
        int client = socket(AF_INET, SOCK_STREAM, 0);
        // Succeeds before accept is called, because the kernel completes the connection and keeps
        // it in the listen queue. That lets one thread make both calls.
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        int server = accept(listener, nullptr, nullptr);
        // A second thread is needed: a blocking write stops once the socket buffers are full, and
        // would wait forever if the same thread had to do the reading afterwards.
        std::thread writer([client] {
            std::string block(256 * 1024, 's');
            std::size_t sent = 0;
            while (sent < transfer) {
                ssize_t n = write(client, block.data(), block.size());
                if (n <= 0) break;
                sent += std::size_t(n);
            }
        });
        std::string chunk(256 * 1024, '\0');
        std::size_t received = 0;
        while (received < transfer) {
            ssize_t n = read(server, chunk.data(), chunk.size());
            if (n <= 0) break;
            received += std::size_t(n);
        }
        writer.join();
        close(client);
        close(server);
        close(listener);
        if (received < transfer) state.SkipWithError("transfer incomplete");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(transfer));
}
// Wall time is used, as the CPU time of the main thread would leave out the writer's work.
BENCHMARK(BM_LoopbackBlocking)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
