#pragma once
// What the HTTP server benchmarks share: our server on a loop thread of its own, a free
// loopback port, and whether a program is installed.
#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/ip.h"
#include "http/server/server.h"

namespace HttpdBench {

using namespace Tavolen;

// the server with a handler of type Site on 127.0.0.1 until the object goes
template <class Site>
class Ours : public Event::SyncHandler {
public:
    Ours() : stop_(&loop_, this), server_(&loop_, nullptr, &site_, 0) {
        server_.listen(DNS::Ip("127.0.0.1"), 0, false);
        port = server_.port(false);
        thread_ = std::thread([this] { loop_.run(); });
    }
    virtual ~Ours() {
        stop_.synchronize();
        thread_.join();
    }
    std::uint16_t port = 0;

private:
    void onSynchronize() override {
        server_.close();
        loop_.stop();
    }
    Event::ThreadLoop loop_;
    Site site_;
    Event::SyncWatcher stop_;
    Httpd::Server server_;
    std::thread thread_;
};

inline std::uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

inline bool installed(char const* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace HttpdBench
