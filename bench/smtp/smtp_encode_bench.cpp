// Message content on its way to the SMTP peer: the filter chain (merging adjacent
// pieces, dot-stuffing, the socket stage) next to a plain loop that stuffs into a
// string and writes it. 1 MB bodies with a dot line every few lines, written into a
// loopback connection drained by another thread.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include "base/event/loop.h"
#include "dns/core/ip.h"
#include "network/tcp/tcphandler.h"
#include "network/tcp/tcpsocket.h"
#include "smtp/client/filters.h"
#include "smtp/client/socket.h"

using Tavolen::Network::TcpSocket;

namespace {

std::string body() {
    std::string out;
    for (int i = 0; out.size() < 1024 * 1024; ++i) {
        if (i % 4 == 0) out += ".dotted line that the peer must not read as the end\r\n";
        else out += "an ordinary line of text of a mail body, about seventy-eight characters\r\n";
    }
    return out;
}

// a loopback connection whose far end a thread reads and drops
class Drain {
public:
    Drain() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 1);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            int fd = accept(listener_, nullptr, nullptr);
            char block[65536];
            while (read(fd, block, sizeof block) > 0) received += sizeof block;
            close(fd);
        });
    }
    ~Drain() {
        thread_.join();
        close(listener_);
    }
    std::uint16_t port = 0;
    std::atomic<std::size_t> received{0};

private:
    int listener_;
    std::thread thread_;
};

struct Quiet : Tavolen::Network::TcpHandler {};

void run(benchmark::State& state, bool chain) {
    std::string content = body();
    Tavolen::Event::ThreadLoop loop;
    Quiet handler;
    Drain drain;
    {
        TcpSocket socket(&loop, &handler);
        socket.connect(DNS::Ip("127.0.0.1"), drain.port, 5.0);
        while (!socket.connected()) loop.run();
        // writes block until the peer took them: the time includes the transfer
        socket.blocking(true);
        for (auto _ : state) {
            if (chain) {
                Smtp::Socket stage(&socket, nullptr);
                Tavolen::Filter::SMTPEncode encoder(&stage);
                Tavolen::Filter::CombineCalls combine(&encoder);
                // the encoder of a message hands its body over in lines that lie
                // next to each other
                std::size_t at = 0;
                while (at < content.size()) {
                    std::size_t end = content.find('\n', at);
                    end = end == std::string::npos ? content.size() : end + 1;
                    combine.process(content.data() + at, end - at, true);
                    at = end;
                }
            } else {
                std::string out;
                out.reserve(content.size() + content.size() / 32);
                bool start = true;
                for (char c : content) {
                    if (start && c == '.') out += '.';
                    out += c;
                    start = c == '\n';
                }
                out += start ? ".\r\n" : "\r\n.\r\n";
                socket.write(out.data(), out.size());
            }
        }
        socket.disconnect();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content.size()));
}

void BM_FilterChain(benchmark::State& state) { run(state, true); }
void BM_PlainLoop(benchmark::State& state) { run(state, false); }

} // namespace

BENCHMARK(BM_FilterChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
