#pragma once
// The capacity schedule of one sending-address node: the day the pair of local IP and
// domain group has reached (the highest stored day over the group's host names) and
// the capacity values that the host-name schedules and the (local IP, host name)
// schedules set on that day. Main loop only.
#include <cstdint>
#include <string>
#include "capacity/settings.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "local/pauses.h"

namespace Capacity {
class Settings;
}
namespace Database {
class Saver;
}

namespace Status {

// What a schedule needs of its node.
class ScheduleOwner {
public:
    // the local IP of the sending address
    virtual Tavolen::Dns::IpAddress const& from() const = 0;
    // the host names of the domain group
    virtual Local::Domains const& names() const = 0;
    // the domain group's name
    virtual std::string name() const = 0;

protected:
    ~ScheduleOwner() = default;
};

// Where schedule states go (the database saver).
class StateSink {
public:
    virtual ~StateSink() = default;
    // a new state at that day
    virtual void state(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::Hostname const& domain, unsigned long day) = 0;
    // a touch of a stored state, so that the daily advance includes it
    virtual void state(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::Hostname const& domain) = 0;
};

class Schedule {
public:
    // runs refresh at once
    Schedule(Capacity::Settings const& settings, ScheduleOwner const* owner);
    Schedule(Schedule const&) = delete;
    Schedule& operator=(Schedule const&) = delete;
    virtual ~Schedule() = default;

    // the day and the scheduled values anew from newly installed settings
    void refresh(Capacity::Settings const& settings);
    // the steps of the schedule of one host name, into the host-level values
    void extract(Capacity::Settings const& settings, Tavolen::Dns::Hostname const& name);
    // the steps of the schedule of (local IP, host name), into the pair-level values
    void extract(Capacity::Settings const& settings, Tavolen::Dns::IpAddress const& ip, Tavolen::Dns::Hostname const& name);

    // hands the state to the saver, once per schedule (only when a step applies)
    void save(Database::Saver* saver);
    void save(StateSink* sink);

    Capacity::Setting const& host() const { return host_; }
    Capacity::Setting const& iphost() const { return iphost_; }
    // -1 while no state is stored and none was recorded
    std::int64_t day() const { return day_; }
    bool active() const { return active_; }
    bool saved() const { return saved_; }

private:
    // the day the steps run on: a pair without a stored state starts at day 0
    std::int64_t effective() const { return day_ < 0 ? 0 : day_; }

    ScheduleOwner const* owner_;
    Capacity::Setting host_;
    Capacity::Setting iphost_;
    std::int64_t day_ = -1;
    bool active_ = false;
    bool saved_ = false;
};

} // namespace Status
