#pragma once
// The pauses of a configuration snapshot (the rows of the pause table that apply to
// this server and have not ended when the part is loaded) and how the nodes of the
// delivery state tree take theirs.
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <netinet/in.h>
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "local/hash.h"

namespace Tavolen::Sql {
class Connection;
class Row;
} // namespace Tavolen::Sql

namespace Local {

class Tree;

// the unspecified IPv4 address, 0.0.0.0: "no address"
inline Tavolen::Dns::IpAddress noAddress() { return Tavolen::Dns::IpAddress(::DNS::Ip(in_addr{})); }

// whether an address is 0.0.0.0 or ::
inline bool unspecified(::DNS::Ip const& address) {
    for (std::size_t i = 0; i < address.size(); ++i)
        if (address.data()[i] != 0) return false;
    return true;
}

// The recipient domains of a domain group, without regard to case.
using Domains = std::set<Tavolen::Dns::Hostname>;

// Where on the sending side a setting applies: one pool, one local address, or
// everything (empty). Never both.
class Source {
public:
    Source() : address_(noAddress()) {}
    explicit Source(int32_t pool) : pool_(pool), address_(noAddress()) {}
    explicit Source(Tavolen::Dns::IpAddress const& address) : address_(address) {}
    // From one text: empty (no source), a pool id (exactly the decimal form of a 32-bit
    // number: "12", "-3"; "-1" is no pool) or a numeric IP address (0.0.0.0 and :: are
    // no source). Throws Tavolen::Dns::GaiException for anything else.
    explicit Source(std::string const& text);
    // From the pool and address columns of one row: a non-empty address wins and must be
    // a numeric IP address (GaiException); otherwise a non-empty pool text must be a pool
    // id (std::runtime_error "source <pool> could not be parsed as pool ID").
    Source(std::string const& pool, std::string const& address);
    virtual ~Source() = default;

    // the pool id of a text that is exactly the decimal form of a 32-bit number
    static bool poolId(std::string const& text, int32_t& pool);

    int32_t pool() const { return pool_; }
    Tavolen::Dns::IpAddress const& address() const { return address_; }

    bool namesPool() const { return pool_ != -1; }
    bool namesAddress() const { return !unspecified(address_); }
    bool empty() const { return !namesPool() && !namesAddress(); }

    // the same sending side: both empty, the same pool, or the same address
    bool operator==(Source const& that) const {
        if (namesPool() || that.namesPool()) return pool_ == that.pool_;
        if (namesAddress() || that.namesAddress()) return address_ == that.address_;
        return true;
    }

private:
    int32_t pool_ = -1;
    Tavolen::Dns::IpAddress address_;
};

// Where on the remote side a setting applies: one recipient domain, one remote
// address, or everything (empty).
class Target {
public:
    Target() : address_(noAddress()) {}
    explicit Target(Tavolen::Dns::Hostname const& domain) : domain_(domain), address_(noAddress()) {}
    explicit Target(Tavolen::Dns::IpAddress const& address) : address_(address) {}
    // From one text: empty (no target), a numeric IP address (a remote address) or any
    // other text, a recipient domain (non-strict conversion; throws what the conversion
    // throws for a text that is no domain name).
    explicit Target(std::string const& text);
    virtual ~Target() = default;

    Tavolen::Dns::Hostname const& domain() const { return domain_; }
    Tavolen::Dns::IpAddress const& address() const { return address_; }

    bool namesDomain() const { return !domain_.empty() && *domain_.ascii() != '\0'; }
    bool namesAddress() const { return !unspecified(address_); }
    bool empty() const { return !namesDomain() && !namesAddress(); }

private:
    Tavolen::Dns::Hostname domain_;
    Tavolen::Dns::IpAddress address_;
};

// One row of the pause table.
class Pause {
public:
    Pause(uint64_t id, Source source, Target target, std::string tag = std::string(), int64_t expire = 0)
        : id(id), source(std::move(source)), target(std::move(target)), tag(std::move(tag)), expire(expire) {}
    // one row of the pause query (cells by name: id, localip, target, tag, expire);
    // throws what parsing the source or the target throws
    explicit Pause(Tavolen::Sql::Row const& row);
    virtual ~Pause() = default;

    // makes sure the node the pause names exists on the delivery state tree
    void activate(Tree* tree) const;

    uint64_t id;
    Source source;
    Target target;
    std::string tag;
    int64_t expire;
};

// What a lookup hands to a node for one pause; id 0 is the empty record.
class Paused {
public:
    Paused() = default;
    Paused(uint64_t id, Tavolen::Dns::Hostname target, bool cluster)
        : id(id), target(std::move(target)), cluster(cluster) {}
    virtual ~Paused() = default;

    // this server's pauses before those of all servers, then ascending id
    bool operator<(Paused const& that) const {
        if (cluster != that.cluster) return !cluster;
        return id < that.id;
    }

    uint64_t id = 0;
    Tavolen::Dns::Hostname target;
    bool cluster = false;
};

// The pauses of one snapshot: this server's own rows and the rows for all servers,
// each in the order read. Every lookup visits the own pauses first.
class Pauses {
public:
    // the receiver of the pauses that a lookup selects
    class Extractor {
    public:
        virtual void process(std::string const& tag, Paused const& pause) = 0;
        virtual ~Extractor() = default;
    };

    Pauses() = default;
    Pauses(std::vector<Pause> own, std::list<Pause> cluster) : own_(std::move(own)), cluster_(std::move(cluster)) {}
    // The pauses of this server (own rows, then the rows of every server) that have not
    // ended at now (Unix seconds). A row that cannot be used is skipped silently but
    // still counts in the hash. Throws when the query fails.
    Pauses(Tavolen::Sql::Connection* connection, int32_t server, int64_t now);
    Pauses(Pauses const&) = delete;
    Pauses& operator=(Pauses const&) = delete;
    virtual ~Pauses() = default;

    // the pauses of a node without remote side (the root, a sending address, a pool)
    void traverse(Source const& source, Extractor* extractor) const {
        visit(extractor, [&](Pause const& pause) { return pause.source == source && pause.target.empty(); });
    }
    // the pauses of a node towards one remote address (a remote IP, a route, a pool's IP)
    void traverse(Source const& source, Tavolen::Dns::IpAddress const& remote, Extractor* extractor) const {
        visit(extractor, [&](Pause const& pause) {
            return pause.source == source && pause.target.namesAddress() && pause.target.address() == remote;
        });
    }
    // the pauses of a node towards a domain group: for each name in order, every pause
    // whose target is that name
    void traverse(Source const& source, Domains const& names, Extractor* extractor) const {
        for (auto const& name : names) traverse(source, name, extractor);
    }
    // the pauses without source that name one recipient domain
    void traverseToTags(Tavolen::Dns::Hostname const& name, Extractor* extractor) const {
        traverse(Source(), name, extractor);
    }

    // the first pause with no source, no target and no tag; the empty record when none
    Paused global() const {
        for (auto const& pause : own_)
            if (all(pause)) return record(pause, false);
        for (auto const& pause : cluster_)
            if (all(pause)) return record(pause, true);
        return Paused();
    }

    // the earliest end above 0, own pauses and cluster pauses alike; 0 when none ends
    int64_t expires() const;

    // activates every pause, own pauses first
    void activate(Tree* tree) const;

    std::vector<Pause> const& own() const { return own_; }
    std::list<Pause> const& cluster() const { return cluster_; }
    Hash const& hash() const { return hash_; }

private:
    static bool all(Pause const& pause) { return pause.source.empty() && pause.target.empty() && pause.tag.empty(); }
    static Paused record(Pause const& pause, bool cluster) { return Paused(pause.id, pause.target.domain(), cluster); }

    void traverse(Source const& source, Tavolen::Dns::Hostname const& name, Extractor* extractor) const {
        if (name.empty()) return;
        visit(extractor, [&](Pause const& pause) {
            return pause.source == source && pause.target.namesDomain() && pause.target.domain() == name;
        });
    }

    template <typename Match>
    void visit(Extractor* extractor, Match const& match) const {
        for (auto const& pause : own_)
            if (match(pause)) extractor->process(pause.tag, record(pause, false));
        for (auto const& pause : cluster_)
            if (match(pause)) extractor->process(pause.tag, record(pause, true));
    }

    std::vector<Pause> own_;
    std::list<Pause> cluster_;
    Hash hash_;
};

} // namespace Local
