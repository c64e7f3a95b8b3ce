#include "status/decision/score.h"
#include <algorithm>
#include "capacity/flags.h"
#include "capacity/settings.h"
#include "status/core/clock.h"
#include "status/decision/decisionowners.h"
#include "status/route/pipe.h"
#include "status/route/pipes.h"

namespace Status {


bool Score::beats(Score const& best) const {
    if (kind != best.kind) return kind > best.kind;
    if (time != best.time) return time < best.time;
    return order <= best.order;
}

CalculatedScore::CalculatedScore(double now, Sender const& sender, DecisionRoute const& route,
                                 Email::Deliverable const& deliverable) {
    Capacity::Setting const& setting = sender.capacity();
    Capacity::Connection const& limits = setting.connection;
    bool preferIdle = limits.flags.on(Capacity::Flags::PREFER_IDLE_CONNECTIONS);
    attempt = route.nextAttempt(sender);
    connect = std::max(route.nextConnect(sender), attempt);

    bool connectable = sender.mayConnect() && route.mayConnect(setting);
    Pipe* chosen = nullptr;
    double key = 0;
    if (attempt < now + Pipe::idleLimit(limits.connection_maxidletime.get())) {
        std::int64_t share = Pipe::share(limits);
        for (Pipe* pipe : route.pipes().pipes()) {
            if (pipe->state() == Pipe::IDLING) {
                if (attempt > pipe->deadline() || !pipe->usable(deliverable, limits, false)) continue;
                double k = preferIdle ? -pipe->scheduled() : pipe->scheduled();
                if (!chosen || k <= key) {
                    chosen = pipe;
                    key = k;
                }
            } else if (!chosen) {
                auto given = static_cast<std::int64_t>(pipe->count());
                if (given > share) continue;
                std::int64_t places = share - given - static_cast<std::int64_t>(pipe->waiting());
                free += std::max<std::int64_t>(places, 0);
            }
        }
    }
    if (chosen) {
        kind = REUSE;
        time = attempt;
        order = key;
        connection = chosen;
    } else if (free > 0) {
        kind = QUEUE;
        time = attempt;
        order = preferIdle ? -double(free) : double(free);
    } else if (connectable && !endsTooSoonToConnect(deliverable->expires(), std::max(connect, now))) {
        kind = CONNECT;
        time = connect;
        order = double(route.connects());
    }
}

} // namespace Status
