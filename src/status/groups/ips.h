#pragma once
// The registry of remote mail-server address nodes: made on first use, found by
// address (IPv4 before IPv6, then the bytes), removed by a budgeted round-robin cleanup
// once nothing uses them. Main loop only.
#include <cstddef>
#include <functional>
#include <map>
#include "status/groups/ip.h"
#include "status/core/roundrobin.h"

namespace Status {

class Ips : public ExtWatcher {
public:
    struct Less {
        bool operator()(Tavolen::Dns::IpAddress const& a, Tavolen::Dns::IpAddress const& b) const {
            return a.compare(b) < 0;
        }
    };
    using Map = std::map<Tavolen::Dns::IpAddress, Ip, Less>;

    explicit Ips(Ip::Tree* tree) : tree_(tree), cleaner_(ips_) {}
    Ips(Ips const&) = delete;
    Ips& operator=(Ips const&) = delete;
    ~Ips() override = default;

    // the node of the address, made when missing; valid until the cleanup removes it
    Ip& get(Tavolen::Dns::IpAddress const& address);
    // the node of the address, or null
    Ip* find(Tavolen::Dns::IpAddress const& address);

    // looks at up to `budget` nodes round-robin and removes the unused ones
    std::size_t cleanup(unsigned long budget) {
        return cleaner_.cleanup(budget, [](Ip const& ip) { return ip.used(); });
    }
    // the same; `gone` hears of each node just before it is removed
    std::size_t cleanup(unsigned long budget, std::function<void(Ip const&)> const& gone) {
        return cleaner_.cleanup(budget, [&gone](Ip const& ip) {
            if (ip.used()) return true;
            gone(ip);
            return false;
        });
    }

    void refresh(Local::Pauses const& pauses);
    void catchup(Watcher const* watcher) const;
    void catchup(Watcher const* watcher, Tag const& tag) const;
    // every node in key order
    void operator()(std::function<void(Ip const&)> const& function) const;

    void notify(Events::Message const& event) const override;
    void notify(Tag const& tag, Events::Message const& event) const override;
    bool monitored(bool tags) const override;

    std::size_t size() const { return ips_.size(); }

private:
    Ip::Tree* tree_;
    Map ips_;
    RoundRobin<Map> cleaner_;
};

} // namespace Status
