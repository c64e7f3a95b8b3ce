#pragma once
// One sending address of the delivery tree: a local IP of this host or an external
// relay configured under an address. It keeps the address's current information (read
// by worker threads), renews the host name by reverse lookups, holds its pauses and
// blocks, its routes and its nodes per domain group, and says whether and where a
// message may leave through it. Main loop only, apart from `info()`.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include "base/event/watchers.h"
#include "database/atomicsharedpointer.h"
#include "dns/resolver/handler.h"
#include "dns/resolver/ipaddress.h"
#include "status/core/counter.h"
#include "status/core/errors.h"
#include "status/core/mtainfo.h"
#include "status/mtas/mtatree.h"
#include "status/core/paused.h"
#include "status/core/tag.h"
#include "status/core/fanouts.h"
#include "status/core/watchable.h"

class LocalIps;
namespace Capacity {
class Setting;
}
namespace Local {
class ExternalMta;
class ExternalMtas;
} // namespace Local

namespace Status {

class Mta : public Tavolen::Event::TimerHandler, public Tavolen::Dns::Handler, public Watchable {
public:
    Mta(MtaTree* tree, Tavolen::Dns::IpAddress const& address, std::shared_ptr<MtaInfo> const& info,
        std::shared_ptr<Local::ExternalMta> const& external);
    ~Mta() override;

    // the reverse-lookup timer and the lookup's outcome
    void onExpired() override;
    void onResolved(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Hostname&& hostname) override;
    void onError(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Error error, char const* message) override;
    using Tavolen::Dns::Handler::onError;
    using Tavolen::Dns::Handler::onResolved;

    // monitors: a new one gets the address's capacity, its own state with that of its
    // nodes and routes, then the root's, the domain groups' and the remote IPs'; then
    // every second its "counters" (`MtaCounters`). An event that cannot be built is
    // skipped; the monitor stays subscribed.
    void onConnected(Watcher* watcher) override;
    void onConnected(Watcher* watcher, Tag const& tag) override;
    void onOutdated(Watcher* watcher, int64_t second, bool history) override;
    void onOutdated(Watcher* watcher, Tag const& tag, int64_t second, bool history) override;
    // the address's own pauses and blocks (node-wide, then per tag; for one tag the
    // node-wide ones and that tag's); deep: then its nodes' own state and its routes'
    void catchup(Watcher* watcher, bool deep) const;
    void catchup(Watcher* watcher, Tag const& tag, bool deep) const;
    // the capacity setting of the address: the built-in defaults overlaid with the
    // general setting, its pool's and its IP's (each with its id)
    Capacity::Setting capacity() const;
    // "from" and "mta" with the address
    void describe(Events::Message& event) const;
    // the address, then its domain-group nodes and its routes, for the root's fan-out;
    // true when the visit stopped
    bool fan(FanVisit const& visit) const;

    // replaces the information: a temporary failure never replaces a usable name; the
    // end of a temporary failure lets the parked messages go; a new name is announced
    void install(std::shared_ptr<MtaInfo> const& info);
    void refresh(Local::Names const& names);
    void refresh(Local::ExternalMtas const& mtas);
    void refresh(LocalIps const& ips);
    void refresh(Local::Pauses const& pauses);
    void refresh(Local::Errors const& errors);
    void available(bool available);
    void assign(MtaPool* pool);

    // whether the message may leave through this address; with `choice` its own "ips"
    // and "pool" are checked first
    bool usable(Email::Message const& message, bool choice) const;
    // where a message with these tags waits; null when it may go on
    ParkingQueue* parking(Tags const& tags);
    // the parking queue of one tag, made when missing
    ParkingQueue* parking(Tag const& tag);
    uint64_t parked(std::function<void(Tag const&, uint64_t)> const& function) const;
    uint64_t inmemory(std::function<void(Tag const&, uint64_t)> const& function) const;
    uint64_t parked(Tag const& tag) const;
    uint64_t inmemory(Tag const& tag) const;

    // the route to a remote server IP (made when missing); null for the other family
    MtaRoute* ip(Tavolen::Dns::IpAddress const& remote);
    // the existing route to a remote server IP (null: none)
    MtaRoute* route(Tavolen::Dns::IpAddress const& remote) const;
    // the node for a domain group, made when missing and `create` is set
    MtaNode* domaingroup(DomainGroup* group, bool create);
    MtaNode* domaingroup(DomainGroup const* group) const;

    void release(bool parking);
    void release(Tag const& tag);
    bool used() const;
    // visits at most `nodes` domain-group nodes and `routes` routes; the numbers of
    // nodes and routes removed
    std::pair<uint64_t, uint64_t> cleanup(uint64_t nodes, uint64_t routes);
    void save(MtaSaver* saver);

    // the current information: any thread
    std::shared_ptr<MtaInfo> info() const { return info_.load(); }
    Tavolen::Dns::IpAddress const& address() const { return address_; }
    std::string const& text() const { return text_; }
    std::shared_ptr<Local::ExternalMta> const& external() const { return external_; }
    MtaPool* pool() const { return pool_; }
    bool available() const { return available_; }
    bool paused() const { return pauses_.stops(); }
    Paused const& pauses() const { return pauses_; }
    Errors const& errors() const { return errors_; }
    TaggedCounter& counter() { return counter_; }
    ParkingQueue* parkingQueue() const { return parking_.get(); }
    std::map<Tag, std::unique_ptr<ParkingQueue>> const& tagQueues() const { return tagQueues_; }
    std::size_t routes() const { return routes_.size(); }
    std::size_t nodes() const { return nodes_.size(); }
    std::map<Tavolen::Dns::IpAddress, std::unique_ptr<MtaRoute>> const& routeMap() const { return routes_; }
    std::map<DomainGroup*, std::unique_ptr<MtaNode>> const& nodeMap() const { return nodes_; }
    // the lookup timer's last delay and repeat interval (seconds)
    double delay() const { return delay_; }
    double interval() const { return interval_; }
    // a reverse lookup of this address runs
    bool looking() const { return looking_; }
    // told after every stored information (the registry republishes its map)
    void listen(std::function<void()> installed) { installed_ = std::move(installed); }

private:
    // the address's fan-out: the root, its pool, the address, the pool's group nodes, its
    // pair nodes, the pool's remote-IP nodes, its routes; false (and nothing done)
    // when the tree gives no root
    bool withFan(std::function<void(ExtWatcher const& fan)> const& use) const;

    void connect(Watcher* watcher, Tag const* tag);

    // a new information of the same kind (external or local) from a name or an error
    std::shared_ptr<MtaInfo> make(Tavolen::Dns::Hostname const& name, bool configured) const;
    std::shared_ptr<MtaInfo> make(Tavolen::Dns::Error error) const;
    void lookup();
    void arm(double delay, double interval);
    // to the root's receivers first, then to this node's monitors
    void fanout(Events::Message const& event) const;
    void fanout(Tag const& tag, Events::Message const& event) const;
    bool monitoredAnywhere() const;
    void flushParking();

    MtaTree* tree_;
    MtaPool* pool_;
    Tavolen::Dns::IpAddress address_;
    std::string text_;
    std::shared_ptr<Local::ExternalMta> external_;
    AtomicSharedPointer<MtaInfo> info_;
    Paused pauses_;
    Errors errors_;
    std::map<Tavolen::Dns::IpAddress, std::unique_ptr<MtaRoute>> routes_;
    std::map<Tavolen::Dns::IpAddress, std::unique_ptr<MtaRoute>>::iterator routeCursor_;
    std::map<DomainGroup*, std::unique_ptr<MtaNode>> nodes_;
    std::map<DomainGroup*, std::unique_ptr<MtaNode>>::iterator nodeCursor_;
    std::unique_ptr<ParkingQueue> parking_;
    std::map<Tag, std::unique_ptr<ParkingQueue>> tagQueues_;
    Tavolen::Event::TimerWatcher timer_;
    double delay_ = 0;
    double interval_ = 0;
    bool looking_ = false;
    bool available_ = true;
    bool saved_ = false;
    TaggedCounter counter_;
    std::function<void()> installed_;
};

// "Failure to find hostname ..." states by number: 0 "ok", 1 "servfail", 2 "nxdomain",
// 3 "nodata", 4 "system", anything else "unknown"
char const* lookupState(int error);

} // namespace Status
