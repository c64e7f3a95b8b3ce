#pragma once
#include <cstddef>
#include <vector>
#include "dns/core/ip.h"

namespace DNS {

// The length of a line without its trailing white space.
std::size_t linesize(char const* line, std::size_t size);

// The value after a keyword at the start of a line (any letter case, then at
// least one white-space character); null when the line does not start so.
char const* check(char const* line, char const* keyword);

// What the library uses of a resolver configuration file: name servers and
// the options rotate, timeout and attempts.
class ResolvConf {
public:
    // In strict mode a bad line throws (the path, ": " and the reason); in
    // lenient mode it is skipped. A file that cannot be opened always throws.
    ResolvConf(char const* path, bool strict);
    // the defaults, with no name servers
    ResolvConf() = default;
    virtual ~ResolvConf() = default;

    std::size_t nameservers() const { return nameservers_.size(); }
    Ip const& nameserver(std::size_t index) const { return nameservers_[index]; }
    std::size_t timeout() const { return timeout_; }
    std::size_t attempts() const { return attempts_; }
    bool rotate() const { return rotate_; }

    // parses one line (without its line end); throws std::runtime_error
    void parse(char const* line);

private:
    void option(char const* text, std::size_t size);

    std::vector<Ip> nameservers_;
    std::size_t timeout_ = 5;
    std::size_t attempts_ = 2;
    bool rotate_ = false;
};

} // namespace DNS
