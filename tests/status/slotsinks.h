#pragma once
// A scripted SMTP sink (tests/status/slotsink.py, Debian's aiosmtpd) on port 25 of one
// loopback address, started as a child process; it stops when its standard input
// closes. Its log is read back line by line.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "fixture.h"

namespace StatusTest {

// slotsink.py on one address; stops when its standard input closes
class Sink {
public:
    Sink(std::string const& address, std::vector<std::string> const& options) {
        log_ = dir_.file("sink.log");
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::string script = std::string(POSTVANE_SOURCE_DIR) + "/tests/status/slotsink.py";
            std::vector<char const*> argv{"python3", script.c_str(), address.c_str(), log_.c_str()};
            for (auto const& option : options) argv.push_back(option.c_str());
            argv.push_back(nullptr);
            ::execv("/usr/bin/python3", const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        pollfd p{output_, POLLIN, 0};
        char buffer[64] = {};
        ready_ = ::poll(&p, 1, 30000) == 1 && ::read(output_, buffer, sizeof buffer - 1) > 0 &&
                 std::string(buffer).rfind("ready", 0) == 0;
    }
    ~Sink() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }
    // the connections that came from the peer
    int connections(std::string const& peer) const {
        int count = 0;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            auto entry = Tavolen::JSON::Parsed(line).value();
            if (entry["event"].str() == "connect" && entry["peer"].str() == peer) ++count;
        }
        return count;
    }

    // the log's entries of one kind ("connect", "command", "data")
    std::vector<Tavolen::JSON::Value> entries(std::string const& event) const {
        std::vector<Tavolen::JSON::Value> list;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            auto entry = Tavolen::JSON::Parsed(line).value();
            if (entry["event"].str() == event) list.push_back(entry);
        }
        return list;
    }

private:
    Testing::TempDir dir_;
    std::string log_;
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    bool ready_ = false;
};

} // namespace StatusTest
