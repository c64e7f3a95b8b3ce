#include <ev.h>
#include <syslog.h>
#include "base/logging/line.h"
#include "base/logging/stream.h"
#include "base/logging/syslog.h"

namespace Tavolen::Logging {

// --- Stream

Stream::Stream(Log& log, std::ostream& stream) : Listener(log), stream_(&stream) { add(); }

Stream::~Stream() { remove(); }

void Stream::write(priority const& prio, std::string const& text) {
    *stream_ << line(prio, text, ev_time());
    stream_->flush();
}

// --- Syslog

Syslog::Syslog(Log& log) : Syslog(log, nullptr, LOG_PID | LOG_NDELAY, LOG_USER) {}

Syslog::Syslog(Log& log, char const* ident, int option, int facility) : Listener(log) {
    openlog(ident, option, facility);
    add();
}

Syslog::~Syslog() {
    remove();
    closelog();
}

int Syslog::level(priority prio) {
    switch (static_cast<int>(prio)) {
    case warning:
        return LOG_WARNING;
    case critical:
        return LOG_CRIT;
    default:
        return LOG_INFO;
    }
}

void Syslog::write(priority const& prio, std::string const& text) { syslog(level(prio), "%s", text.c_str()); }

} // namespace Tavolen::Logging
