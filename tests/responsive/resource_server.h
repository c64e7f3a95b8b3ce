#pragma once
// The Python resource server (tests/fixtures/resources.py) on a free 127.0.0.1 port,
// started once per test process.
#include <cstdint>
#include <string>
#include "daemon.h"
#include "http/client/file.h"
#include "http/client/url.h"

class Server {
public:
    static Server& instance() {
        static Server server;
        return server;
    }
    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // how often the server was asked for the path
    int hits(std::string const& path) {
        Tavolen::Browse::BlockingFile file{Tavolen::Browse::Url(url("/hits" + path))};
        return std::stoi(std::string(file.body(), file.size()));
    }
    bool ready() const { return ready_; }

    std::uint16_t port = Daemon::freePort();

private:
    Server()
        : process_({"/usr/bin/python3", POSTVANE_SOURCE_DIR "/tests/fixtures/resources.py", std::to_string(port)}) {
        ready_ = process_.waitPort(port, 20);
    }
    Daemon::Process process_;
    bool ready_ = false;
};

