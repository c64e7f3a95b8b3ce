#pragma once
// A recipient domain (or smarthost name) of the delivery state tree: it finds out,
// through DNS or the configured overrides, which mail servers and addresses serve the
// name, holds the messages that come before that is known (parking the excess on the
// broker), then installs itself in the domain group the answer selects and hands every
// message to it. It looks the name up again when the answer expires and moves into the
// group of failing domains when a lookup fails (unless its group still has addresses).
//
// The domain reaches the rest of the tree through small interfaces: the group it sits
// in (`MemberGroup`), the registry that gives groups (`GroupFinder`), and what its root
// offers (`DomainContext`: clock, settings, lookups, parking places). It is what every
// `Email::Deliverable` of its messages counts on (in flight), what connection slots see
// of it (`PipeDomain`) and what its group's matchers see of it (`GroupMember`).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "base/event/watchers.h"
#include "dns/resolver/error.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "email/message/message.h"
#include "identifier/ips.h"
#include "identifier/mx.h"
#include "local/remoteips.h"
#include "status/root/domainjob.h"
#include "status/groups/groupnode.h"
#include "status/route/pipeowners.h"
#include "status/root/waiting.h"

namespace Capacity {
class Settings;
}
namespace Local {
class DNS;
}

namespace Status {

class Clock;
class Domain;
class Tag;

// The domain group as its member domains meet it.
class MemberGroup {
public:
    // the domain joins or leaves the group (keepName: the group keeps the name it took
    // from the domain)
    virtual void add(Domain* domain) = 0;
    virtual void remove(Domain* domain, bool keepName) = 0;
    // a message of a member domain; beforeRoot: it still has to pass the root's second
    // stop (the first hand-over), else it is queued
    virtual void add(Domain* domain, std::shared_ptr<Email::Message> const& message, bool beforeRoot) = 0;
    // a message a route or connection slot let go of
    virtual void requeue(Domain* domain, std::shared_ptr<Email::Message> const& message, bool immediate) = 0;
    // the group holds remote IPs (the last good answer keeps serving on a failure)
    virtual bool addresses() const = 0;
    // the messages its queue holds
    virtual uint64_t queued() const = 0;
    // the host names of its mail servers (what the complex rewrite rules see)
    virtual std::set<Tavolen::Dns::Hostname> const& servers() const = 0;
    // the group node as routes and connection slots name it (null: the group is no
    // delivering node)
    virtual DomainGroup const* domaingroup() const { return nullptr; }
    // the domain is about to leave for the successor; when it is the last member, what
    // watches this group (or its nodes) may move to the successor (or its nodes)
    virtual void handover(Domain* domain, MemberGroup* successor) { (void)domain, (void)successor; }

protected:
    ~MemberGroup() = default;
};

// Where a domain finds its group: by what it resolved to, by its configured addresses,
// or the group of a failing domain (made with the first error, kept afterwards).
class GroupFinder {
public:
    virtual MemberGroup* get(Tavolen::Dns::Hostname const& name, Identifier::MX const& mx,
                             Identifier::Ips const& ips) = 0;
    virtual MemberGroup* get(Tavolen::Dns::Hostname const& name, Local::RemoteIps const& addresses) = 0;
    virtual MemberGroup* get(Tavolen::Dns::Hostname const& name, Tavolen::Dns::Error error) = 0;

protected:
    ~GroupFinder() = default;
};

// Told once when a domain has joined its group, or when the domain goes before that.
class Waiter {
public:
    virtual void onResolved(Tavolen::Dns::Hostname const& name, MemberGroup* group) = 0;
    // no group will come; an owned waiter (an enforcer) deletes itself here
    virtual void onAbandoned(Tavolen::Dns::Hostname const& name) = 0;

protected:
    ~Waiter() = default;
};

// A domain's place on the broker for the messages beyond its waiting list.
class ParkingPlace : public Email::Parking {
public:
    virtual ~ParkingPlace() = default;
    // the parked messages come back as new arrivals
    virtual void flush() = 0;
    // messages parked there now
    virtual uint64_t size() const = 0;
};

// What a domain reaches through its root.
class DomainContext {
public:
    virtual Clock const* clock() const = 0;
    virtual GroupFinder* groups() = 0;
    // the installed snapshot's parts (null: none configured)
    virtual Capacity::Settings const* capacities() const = 0;
    virtual Local::DNS const* overrides() const = 0;
    // the resolver's minimum time to live in seconds (0: none)
    virtual double minTtl() const = 0;
    // the parking place of that name
    virtual std::unique_ptr<ParkingPlace> parking(std::string const& name) = 0;
    // starts the lookup of a name (direct: its addresses, no MX); may throw
    virtual PendingLookup* lookup(char const* name, bool direct, bool tlsa, DomainJob::Handler* handler) = 0;
    // gives a message whose deadline passed while it waited for the lookup its final
    // result; false (the domain keeps it) when it cannot
    virtual bool expire(std::shared_ptr<Email::Message> const& message) {
        (void)message;
        return false;
    }
    // the one address every message is sent to instead of its domain's servers (null:
    // none); a domain's servers are then that address, found or configured
    virtual Tavolen::Dns::IpAddress const* sink() const { return nullptr; }

protected:
    ~DomainContext() = default;
};

class Domain : public DomainJob::Handler,
               public Tavolen::Event::TimerHandler,
               public PipeDomain,
               public GroupMember {
public:
    // Starts at once: installed from the overrides of the name when there are any, else
    // a lookup. Throws what starting the lookup throws.
    Domain(DomainContext* context, Tavolen::Dns::Hostname name, bool smarthost, bool tlsa);
    Domain(Domain const&) = delete;
    Domain& operator=(Domain const&) = delete;
    // leaves its group, detaches from a running lookup, tells the waiters no group
    // will come, gives up the waiting messages
    ~Domain() override;

    void onResolved(Identifier::MX&& mx, Identifier::Ips&& ips) override;
    void onError(std::vector<DomainJob::Error>&& errors) override;
    void onError(char const* name, Tavolen::Dns::Error error, char const* message) override;
    // re-resolution
    void onExpired() override;

    // a message for the domain; beforeRoot is passed to the group. While the domain's
    // last lookup failed for now, a message taken in asks the name again (at most once a
    // second) and waits for that answer, so that each attempt meets the name server's
    // answer of its own time rather than a failure kept since.
    void add(std::shared_ptr<Email::Message> const& message, bool beforeRoot);
    // a message let go by a route or slot: like add, but not a use of the domain
    void requeue(std::shared_ptr<Email::Message> const& message, bool immediate) override;
    // moves the domain into the group (nothing when it is there already)
    void install(MemberGroup* group);

    // still needed (by messages, rules, a lookup, recent traffic or its group's queue)
    bool used() const;
    // seconds until an answer expiring at that time is looked up again
    double ttl(double expiry) const;
    // the mail-server name under which the last answer gave the address (the domain's
    // own name when it did not)
    Tavolen::Dns::Hostname ipname(Tavolen::Dns::IpAddress const& address) const override;
    DomainGroup const* domaingroup() const override { return group_ ? group_->domaingroup() : nullptr; }

    // waiting messages, per tag through the function; of one tag
    std::size_t queue(std::function<void(Tag const&, unsigned long)> const& update) const;
    std::size_t queue(Tag const& tag) const;
    // gives up the waiting messages: all, or those of the tag
    void release(bool all);
    void release(Tag const& tag);
    // a new snapshot part
    void refresh(Capacity::Settings const& settings);
    void refresh(Local::DNS const& overrides);
    // the end of a failed lookup
    void fail(Tavolen::Dns::Error error);

    Tavolen::Dns::Hostname const& hostname() const { return hostname_; }
    MemberGroup* group() const { return group_; }
    bool smarthost() const { return smarthost_; }
    bool overridden() const { return overridden_; }
    bool configured() const { return configured_; }
    void configured(bool value) { configured_ = value; }
    bool retrybind() const { return retrybind_; }
    uint64_t maxqueue() const { return maxqueue_; }
    bool resolving() const { return job_ != nullptr; }
    void wait(Waiter* waiter) { waiters_.push_back(waiter); }
    Identifier::MX const& mx() const override { return mx_; }
    Identifier::Ips const& ips() const override { return ips_; }
    std::size_t waiting() const { return waiting_.size(); }
    ParkingPlace const* parking() const { return parking_.get(); }
    double lastused() const { return lastused_; }
    // the first expiry the re-resolution timer was last armed with
    double armed() const { return armed_; }
    // the deadline of a waiting message has come: a second after it, those messages get
    // their final result (the lookup may take longer); when it runs next (0: not armed)
    void expireWaiting();
    double expires() const { return expiresAt_; }

private:
    class Expirer : public Tavolen::Event::TimerHandler {
    public:
        explicit Expirer(Domain* domain) : domain_(domain) {}
        void onExpired() override { domain_->expireWaiting(); }

    private:
        Domain* domain_;
    };

    void arm(double first);
    // keeps the message waiting and arms its expiry
    void hold(std::shared_ptr<Email::Message> const& message);
    // arms the expiry for a deadline unless it is armed for an earlier one
    void watchDeadline(double deadline);
    // hands the messages held meanwhile (waiting and parked) to the group
    void handover();
    // a lookup of the name, or false (and a warning) when it cannot start
    void resolve();

    DomainContext* context_;
    Tavolen::Dns::Hostname hostname_;
    std::map<Tavolen::Dns::IpAddress, Tavolen::Dns::Hostname> ipnames_;
    MemberGroup* group_ = nullptr;
    PendingLookup* job_ = nullptr;
    double lastused_;
    Tavolen::Event::TimerWatcher timer_;
    double armed_ = 3600;
    std::unique_ptr<ParkingPlace> parking_;
    Waiting waiting_;
    Expirer expirer_{this};
    Tavolen::Event::TimerWatcher expiry_{&expirer_, 0.0};
    double expiresAt_ = 0;
    uint64_t maxqueue_ = 50;
    Identifier::MX mx_;
    Identifier::Ips ips_;
    bool retrybind_ = false;
    bool overridden_ = false;
    bool smarthost_;
    bool configured_ = false;
    bool tlsa_;
    // the temporary failure of the last lookup while the domain sits in its DNS-error
    // group (0: none), and when that lookup failed
    Tavolen::Dns::Error failed_ = Tavolen::Dns::Error(0);
    double failedAt_ = 0;
    std::vector<Waiter*> waiters_;
};

} // namespace Status
