#pragma once
#include <string>
#include <vector>

namespace Tavolen::Logging {

// The application-log option: a comma-separated list of stdout, stderr, syslog
// and file paths.
class Options {
public:
    explicit Options(std::string const& text);
    virtual ~Options() = default;

    bool useStdout = false;
    bool useStderr = false;
    bool useSyslog = false;
    std::vector<std::string> files;
};

} // namespace Tavolen::Logging
