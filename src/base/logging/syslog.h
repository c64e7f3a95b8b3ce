#pragma once
#include "base/logging/log.h"

namespace Tavolen::Logging {

// Passes each message, alone, to syslog.
class Syslog : public Listener {
public:
    // openlog(nullptr, LOG_PID | LOG_NDELAY, LOG_USER)
    explicit Syslog(Log& log);
    Syslog(Log& log, char const* ident, int option, int facility);
    ~Syslog() override;

    // the syslog level of a priority: LOG_WARNING, LOG_CRIT, else LOG_INFO
    static int level(priority prio);

protected:
    void write(priority const& prio, std::string const& text) override;
};

} // namespace Tavolen::Logging
