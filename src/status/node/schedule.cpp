#include "status/node/schedule.h"
#include <stdexcept>
#include "capacity/capacities.h"
#include "database/saver.h"

namespace Status {

namespace {

// A setting that sets nothing: taking it over changes no value, only what the steps
// set does.
void unset(Capacity::Setting& setting) {
    setting.domain = Capacity::Element();
    setting.ip = Capacity::Element();
    setting.connection.reset(Capacity::Connection());
    setting.connection.flags.meaningful(0);
    setting.maxqueue = -1;
    setting.ids.clear();
}

class SaverStates : public StateSink {
public:
    explicit SaverStates(Database::Saver* saver) : saver_(saver) {}
    void state(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::Hostname const& domain, unsigned long day) override {
        saver_->state(local, domain, day);
    }
    void state(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::Hostname const& domain) override {
        saver_->state(local, domain);
    }

private:
    Database::Saver* saver_;
};

} // namespace

Schedule::Schedule(Capacity::Settings const& settings, ScheduleOwner const* owner) : owner_(owner) {
    refresh(settings);
}

void Schedule::refresh(Capacity::Settings const& settings) {
    unset(host_);
    unset(iphost_);
    Tavolen::Dns::IpAddress const& from = owner_->from();
    for (auto const& name : owner_->names()) day_ = std::max(day_, settings.scheduled().day(from, name));
    for (auto const& name : owner_->names()) {
        extract(settings, name);
        extract(settings, from, name);
    }
    active_ = !host_.ids.empty() || !iphost_.ids.empty();
}

void Schedule::extract(Capacity::Settings const& settings, Tavolen::Dns::Hostname const& name) {
    if (auto const* schedule = settings.scheduled().get(name)) settings.apply(*schedule, effective(), host_);
}

void Schedule::extract(Capacity::Settings const& settings, Tavolen::Dns::IpAddress const& ip,
                       Tavolen::Dns::Hostname const& name) {
    if (auto const* schedule = settings.scheduled().get(ip, name)) settings.apply(*schedule, effective(), iphost_);
}

void Schedule::save(Database::Saver* saver) {
    SaverStates sink(saver);
    save(&sink);
}

void Schedule::save(StateSink* sink) {
    if (saved_ || !active_) return;
    Tavolen::Dns::Hostname domain;
    try {
        domain = Tavolen::Dns::Hostname(owner_->name().c_str(), false);
    } catch (std::exception const&) {
    }
    if (domain.empty()) {
        // a group whose name is no host name has no state to keep
        saved_ = true;
        return;
    }
    if (day_ < 0) {
        sink->state(owner_->from(), domain, 0);
        day_ = 0;
    } else {
        sink->state(owner_->from(), domain);
    }
    saved_ = true;
}

} // namespace Status
