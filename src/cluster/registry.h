#pragma once
// The other members of the cluster by identifier and the index of their sending
// addresses, within a budget of members, addresses and bytes for all of them together.
// The index follows the addresses that change: a member that comes, goes or announces
// another set touches the entries of its own addresses only. Main loop.
#include <algorithm>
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
        // whether the member had a live presence (`Node::live`, or it was refused
        // before): its refusal is worth a line of its own
        bool live = false;
    };

    // A presence record (not a leave notice) of the member with that identifier:
    // registers a new member or refreshes a known one. Empty when it was taken, else why
    // it was dropped (the registry is then unchanged, but for the members refused to
    // make room). The members that a member keeps (`Node::kept`) may hold at most
    // `maxKept` bytes of text, each text in UTF-8. Room is made only by members that
    // have left (`gone`) and by members without a live presence (`Node::live`): a
    // member whose records came more than once, or that mail is forwarded to, is never
    // displaced by another's record. When the budget of addresses or bytes is full,
    // the members that have left make room first, then those without a live presence
    // that claim more than this record names, the largest first; else the record is
    // refused. When the count of members is full, a new one takes the place of a
    // member that has left (the first to leave), else of the one heard from least
    // recently among those without a live presence; else it is refused. Every refusal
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
    // (and, when it had a live presence, stay open for `Timing::recent`: `claimed`)
    void forget(std::shared_ptr<Node> const& node);
    // the member said it leaves: it keeps its addresses until then (monotonic clock)
    void leave(std::shared_ptr<Node> const& node, double until);
    // The members were asked to announce themselves (the question's number, counting
    // up from 1): every member that said it leaves and was not asked yet was asked by
    // this one. Whether any was.
    bool asked(std::uint64_t question);
    // The answers to the question (and to those before it) are in: the asking member
    // has heard its own mark, published `Timing::ask` after it heard the question
    // itself, and every answer sent in that time came before the mark. A member that
    // was asked by one of them and has not answered since has left.
    void answered(std::uint64_t question);
    // Whether the member has left: it said so, was asked after that, and had not
    // answered when the answers to that question were in. No clock decides it: work
    // queued ahead of a member's answer (a flood of records) holds back the mark too.
    bool gone(Node const& node) const;
    // forgets the members that said they leave and are past their time; when the next
    // of those still kept goes (0: none is)
    double expire(double now);
    // whether a member with a live presence claimed the address within `Timing::recent`
    // before now, though none owns it now
    bool claimed(Tavolen::Dns::IpAddress const& address, double now) const;
    // forgets the claims older than `Timing::recent`
    void prune(double now);
    // The addresses of past claims kept: at most `Timing::maxRecent`. A claim once kept
    // stays for its time (a newer claim on the address renews it); when the bound is
    // full, the addresses a member with a live presence held when it went take the
    // places of claims that only a refused record made (the oldest first), and other
    // new claims are not kept. So records that anyone may send, refused or taken,
    // never push out what a member that crashed claimed before them.
    std::size_t remembered() const { return recent_.size(); }
    // of these, the claims that only a refused record made
    std::size_t named() const { return named_; }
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
    // why `take` drops a record whose kept text is not UTF-8
    static constexpr char const* notUtf8 = "text that is not UTF-8";

private:
    void claim(Tavolen::Dns::IpAddress const& address, Node* node);
    // notes the refusal of a record or a member
    void refuse(std::string const& id, Tavolen::JSON::Value const& record, std::string const& why, bool told = true);
    // Chooses members (other than self and those chosen) that have left, then those
    // without a live presence whose share is larger than own, the largest first, until
    // what they and those chosen hold covers the excess; false (and none more chosen)
    // when they cannot. share: a member's addresses or bytes.
    bool choose(std::vector<Node*>& chosen, std::size_t excess, std::size_t own, Node const* self,
                std::function<std::size_t(Node const&)> const& share) const;
    // the member whose place a new one takes when the count is full; null when none
    Node* displaced() const;
    // the member is no longer among those heard
    void unheard(Node* node);
    void release(Tavolen::Dns::IpAddress const& address, Node* node);
    // the addresses were claimed then by a member with a live presence: held, the
    // ones it held in the index when it went; else the ones a refused record named
    void remember(Node::Addresses const& addresses, double when, bool held);
    // the claims that only refused records made give way to one held: the oldest of
    // them, an eighth of the bound at once (or all of them, when fewer); false when
    // there are none
    bool yield();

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
    // when a member last claimed an address (monotonic clock), and whether only a
    // refused record named it: one number, whose sign tells the kind (the monotonic
    // clock is positive), so that an entry stays the size of a time alone
    class Claim {
    public:
        Claim(double when, bool named) : value_(named ? -when : when) {}
        double when() const { return value_ < 0 ? -value_ : value_; }
        bool named() const { return value_ < 0; }
        // a claim made then (held: by a member that went) renews it
        void renew(double when, bool held) { value_ = Claim(std::max(this->when(), when), named() && !held).value_; }

    private:
        double value_;
    };
    // the addresses of members with a live presence that went (or were refused)
    std::map<Tavolen::Dns::IpAddress, Claim> recent_;
    std::size_t named_ = 0;
    // the latest question whose answers are in
    std::uint64_t answered_ = 0;
    std::map<std::string, Refusal> refused_;
    std::vector<Refusal> news_;
    std::uint64_t changes_ = 0;
};

} // namespace Cluster
