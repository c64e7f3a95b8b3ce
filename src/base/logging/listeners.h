#pragma once
#include <memory>
#include <vector>
#include "base/logging/log.h"

namespace Tavolen::Logging {

class Options;

// Creates the writers chosen by the application-log option on a log and owns
// them: standard output (also whenever it is a terminal), standard error,
// syslog and the files, in this order. A file that does not exist yet is
// created with the mode 0640 and given to the user (when named).
class Listeners {
public:
    // throws std::runtime_error when a file cannot be opened or watched
    Listeners(Log& log, Options const& options, char const* user);
    Listeners(Listeners const&) = delete;
    Listeners& operator=(Listeners const&) = delete;
    virtual ~Listeners();

    size_t size() const { return writers_.size(); }

private:
    void clear();

    std::vector<std::unique_ptr<Listener>> writers_;
};

} // namespace Tavolen::Logging
