#pragma once
// The other members of the cluster by identifier and the index of their sending
// addresses, within a budget of members, addresses and bytes for all of them together.
// The index follows the addresses that change: a member that comes, goes or announces
// another set touches the entries of its own addresses only. Main loop.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "cluster/handler.h"
#include "cluster/node.h"
#include "dns/resolver/ipaddress.h"

namespace Tavolen::Event {
class Loop;
}

namespace Cluster {

class Registry {
public:
    Registry(NodeHandler* handler, Tavolen::Event::Loop* loop, NodeConnections* connections, Timing const& timing);
    Registry(Registry const&) = delete;
    Registry& operator=(Registry const&) = delete;
    virtual ~Registry() = default;

    // A member whose record the budget refused (or whose claims it took back to make
    // room for a smaller member): its id and URL as its record gave them, and why.
    struct Refusal {
        // the identifier, and it and the URL as log text (printable, bounded)
        std::string raw, id, url, why;
        // when it was refused (monotonic clock)
        double when = 0;
        // whether the member is told (a member that lost its place in a full count is
        // not: it gets in again with its next record, and a flood of records would
        // have every member answer each of them)
        bool told = true;
    };

    // A presence record (not a leave notice) of the member with that identifier:
    // registers a new member or refreshes a known one. Empty when it was taken, else why
    // it was dropped (the registry is then unchanged, but for the members refused to
    // make room). The members that a member keeps (`Node::kept`) may hold at most
    // `maxKept` bytes of text, each text in UTF-8. When the budget of addresses or
    // bytes is full, the members that claim more than this record names are refused,
    // the largest first, while that makes room for it; else the record is refused.
    // When the count of members is full, a new one takes the place of a member that
    // left, else of the one heard from least recently among those without a live
    // broker connection (a member that mail is forwarded to keeps its place); the
    // record is refused only when every member has one. Every refusal for the budget
    // is noted (`refusals`, `refused`).
    std::string take(std::string const& id, Tavolen::JSON::Value const& record);
    // the refusals for the budget since the last call, in their order
    std::vector<Refusal> refusals();
    // members refused for the budget that were not heard since, by id
    std::map<std::string, Refusal> const& refused() const { return refused_; }
    // forgets the refusals from before the time
    void sweep(double before);
    // forgets the refusal of the member (it left)
    void forgive(std::string const& id) { refused_.erase(id); }
    // the member goes; its addresses go to the member that claimed each before it
    void forget(std::shared_ptr<Node> const& node);
    // the member left: it keeps its addresses until then (monotonic clock)
    void leave(std::shared_ptr<Node> const& node, double until);
    // forgets the members that left before the time; when the next of those still kept
    // goes (0: none is)
    double expire(double now);
    void clear();

    std::shared_ptr<Node> find(std::string const& id) const;
    // the member that owns the address: the latest of those that announce it
    std::shared_ptr<Node> owner(Tavolen::Dns::IpAddress const& address) const;
    // every member in identifier order
    void nodes(std::function<void(std::shared_ptr<Node> const&)> const& callback) const;

    std::size_t size() const { return members_.size(); }
    // what the members keep together: addresses and bytes of text
    std::size_t addresses() const { return addresses_; }
    std::size_t bytes() const { return bytes_; }
    // index entries added, changed or removed since construction
    std::uint64_t changes() const { return changes_; }

    static constexpr std::size_t maxKept = 16 * 1024;

private:
    void claim(Tavolen::Dns::IpAddress const& address, Node* node);
    // notes the refusal of a record or a member
    void refuse(std::string const& id, Tavolen::JSON::Value const& record, std::string const& why, bool told = true);
    // Chooses members (other than self and those chosen) whose share is larger than
    // own, the largest first, until what they and those chosen hold covers the excess;
    // false (and none more chosen) when they cannot. share: a member's addresses or bytes.
    bool choose(std::vector<Node*>& chosen, std::size_t excess, std::size_t own, Node const* self,
                std::function<std::size_t(Node const&)> const& share) const;
    // the member whose place a new one takes when the count is full; null when none
    Node* displaced() const;
    // the member is no longer among those heard
    void unheard(Node* node);
    void release(Tavolen::Dns::IpAddress const& address, Node* node);

    NodeHandler* handler_;
    Tavolen::Event::Loop* loop_;
    NodeConnections* connections_;
    Timing timing_;
    std::map<std::string, std::shared_ptr<Node>> members_;
    // the members by when they were last heard from, and how many of them left
    std::set<std::pair<double, Node*>> heard_;
    std::size_t leaving_ = 0;
    // every member that announces an address, in the order of their claims: the last
    // one owns it
    std::map<Tavolen::Dns::IpAddress, std::vector<Node*>> index_;
    // bytes each member counts for
    std::map<Node const*, std::size_t> costs_;
    std::size_t addresses_ = 0;
    std::size_t bytes_ = 0;
    std::map<std::string, Refusal> refused_;
    std::vector<Refusal> news_;
    std::uint64_t changes_ = 0;
};

} // namespace Cluster
