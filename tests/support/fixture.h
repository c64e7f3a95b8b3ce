#pragma once
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace Testing {

// The state directory of a server fixture that CTest started (see
// postvane_server_fixture in cmake/Postvane.cmake); empty when the test runs
// without it.
std::string fixtureDir(std::string const& name);

// A value that the fixture's start script wrote into its state directory as a
// file of that name (for example "port"); empty when there is none.
std::string fixtureValue(std::string const& name, std::string const& key);

// A fresh temporary directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    std::string const& path() const { return path_; }
    std::string file(std::string const& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command and returns what it wrote to standard output.
std::string capture(std::string const& command, int* status = nullptr);

// Reads a whole file, empty when it does not exist.
std::string readFile(std::string const& path);

// The rows of a tab-separated listing (a broker's queue listing), each split at its tabs
// only: a field may hold spaces (queue names do) or be empty (a queue that is going away).
std::vector<std::vector<std::string>> tabRows(std::string const& text);

// Runs `body` in a forked child and returns what it returned, or how the child ended
// when it did not return ("threw: <what>", "signal <n>", "no answer"). The child ends
// with _exit, so nothing of the test program runs twice at its exit. Limits and rights
// the body changes stay in the child.
std::string inChild(std::function<std::string()> const& body);

// The same in a child that has given up root for the user "nobody" first, when the
// test runs as root ("no user nobody" or "cannot give up root" when it cannot; the body
// then does not run). Each path in `handOver` is made nobody's first, with everything
// in it, so that the body can work there.
std::string asUnprivileged(std::function<std::string()> const& body,
                           std::initializer_list<std::string> handOver = {});

// Whether the tests run in the CI lane (CI=true), where every tool that
// scripts/test.sh installs must be present.
bool inCi();

// a text with every bare line feed made a CR LF line end, as a text part of a message
// carries it (and a reader decodes it)
inline std::string crlf(std::string const& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

} // namespace Testing
