#pragma once
// The registry of sending addresses: the local IPs of this host and the external
// relays, each made once its host name is settled (configured, or a first reverse
// lookup). Main loop only, apart from `info`, which worker threads call: it reads an
// immutable map of the active addresses that the main loop republishes at every change.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <vector>
#include "database/atomicsharedpointer.h"
#include "dns/resolver/ipaddress.h"
#include "status/mtas/mta.h"
#include "status/mtas/mtaloader.h"
#include "status/core/watcher.h"

class LocalIps;
namespace Local {
class ExternalMta;
class ExternalMtas;
class Errors;
class Names;
class Pauses;
} // namespace Local

namespace Status {

class Mtas : public ExtWatcher, public MtaLoader::Handler {
public:
    class Handler {
    public:
        // the set of active sending addresses changed
        virtual void onChanged(Mtas const* mtas) = 0;

    protected:
        virtual ~Handler() = default;
    };

    using Map = std::map<Tavolen::Dns::IpAddress, std::shared_ptr<MtaInfo>>;

    // loads every local address, then the external relays
    Mtas(MtaTree* tree, LocalIps const& ips, Local::ExternalMtas const& external, Handler* handler);
    Mtas(Mtas const&) = delete;
    Mtas& operator=(Mtas const&) = delete;
    // running lookups report to nobody
    ~Mtas() override;

    // the first active address, the active address of an IP (null when none)
    Mta* get();
    Mta* get(Tavolen::Dns::IpAddress const& address);
    Mta const* get(Tavolen::Dns::IpAddress const& address) const;
    // every active address in address order; how many there were
    std::size_t operator()(std::function<void(Mta&)> const& function);
    std::size_t operator()(std::function<void(Mta const&)> const& function) const;

    void refresh(LocalIps const& ips);
    void refresh(Local::ExternalMtas const& mtas);
    void refresh(Local::Names const& names);
    void refresh(Local::Pauses const& pauses);
    void refresh(Local::Errors const& errors);
    void release(bool parking);
    void release(Tag const& tag);
    // every address's own state, in address order; deep: with its nodes and routes
    void catchup(Watcher* watcher, bool deep);
    void catchup(Watcher* watcher, Tag const& tag, bool deep);

    void notify(Events::Message const& event) const override;
    void notify(Tag const& tag, Events::Message const& event) const override;
    bool monitored(bool tags) const override;

    // one budgeted round; removed routes, domain-group nodes and sending addresses
    std::tuple<uint64_t, uint64_t, uint64_t> cleanup(uint64_t addresses, uint64_t nodes, uint64_t routes);

    // makes the address now (configured name) or starts its first lookup
    void load(Tavolen::Dns::IpAddress const& address, std::shared_ptr<Local::ExternalMta> const& external);
    void onLoaded(Tavolen::Dns::IpAddress const& address, std::shared_ptr<MtaInfo> const& info,
                  std::shared_ptr<Local::ExternalMta> const& external) override;

    // The information of an active address, null when none: any thread.
    std::shared_ptr<MtaInfo> info(Tavolen::Dns::IpAddress const& address) const;
    // the published map itself; and a receiver of every new one (the root, which answers
    // the workers with it)
    std::shared_ptr<Map const> published() const { return published_.load(); }
    void onPublished(std::function<void(std::shared_ptr<Map const> const&)> receiver);

    // every address held (active or not) and the lookups running
    std::size_t size() const { return addresses_.size(); }
    std::size_t loading() const { return loaders_.size(); }
    // the addresses whose first lookup runs, in address order
    std::vector<Tavolen::Dns::IpAddress> lookingUp() const;

private:
    Mta* make(Tavolen::Dns::IpAddress const& address, std::shared_ptr<MtaInfo> const& info,
              std::shared_ptr<Local::ExternalMta> const& external);
    // rebuilds the map of active addresses for the worker threads
    void publish();

    MtaTree* tree_;
    Handler* handler_;
    std::map<Tavolen::Dns::IpAddress, std::unique_ptr<Mta>> addresses_;
    std::map<Tavolen::Dns::IpAddress, std::unique_ptr<Mta>>::iterator cursor_;
    std::map<Tavolen::Dns::IpAddress, std::unique_ptr<MtaLoader>> loaders_;
    AtomicSharedPointer<Map const> published_;
    // the publication's number, unique in the process: readers keep the map they took
    // until the number changes, without touching its reference count meanwhile
    std::atomic<uint64_t> generation_{0};
    // inside a refresh of every address: one publication at its end
    bool batch_ = false;
    std::function<void(std::shared_ptr<Map const> const&)> receiver_;
};

} // namespace Status
