#include "cluster/registry.h"
#include <algorithm>
#include <tuple>
#include <utility>
#include "base/event/loop.h"
#include "base/json/utf8.h"
#include "cluster/message.h"

namespace Cluster {

using Tavolen::Dns::IpAddress;
using Tavolen::JSON::Value;

Registry::Registry(NodeHandler* handler, Tavolen::Event::Loop* loop, NodeConnections* connections,
                   Timing const& timing)
    : handler_(handler), loop_(loop), connections_(connections), timing_(timing) {}

namespace {

// a record's member as log text: printable ASCII, at most 200 bytes
std::string printable(Value const& value) {
    std::string out;
    for (char c : text(value)) {
        if (out.size() >= 200) {
            out += "...";
            break;
        }
        out += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return out;
}

// whether every string among the kept members is UTF-8
bool wellFormed(Value const& kept) {
    bool good = true;
    kept.members([&good](char const*, Value const& value) {
        if (value.type() == fjson_type_string && !Tavolen::JSON::validUtf8(value.str())) good = false;
    });
    return good;
}

} // namespace

std::string Registry::take(std::string const& id, Value const& record) {
    auto found = members_.find(id);
    std::shared_ptr<Node> node = found == members_.end() ? nullptr : found->second;
    // a refresh keeps the rest of the record as first registered
    Value kept = node ? node->record() : Node::kept(record);
    std::size_t keptBytes = Node::bytes(kept, Node::Addresses());
    if (keptBytes > maxKept) return "members of " + std::to_string(keptBytes) + " bytes";
    if (!Tavolen::JSON::validUtf8(id) || !wellFormed(kept)) return notUtf8;
    Node* room = nullptr;
    if (!node && members_.size() >= timing_.maxMembers) {
        room = displaced();
        if (!room) {
            std::string why = "already " + std::to_string(members_.size()) + " members";
            refuse(id, record, why);
            return why;
        }
    }
    // a member refused before has been heard more than once
    bool heard = refused_.count(id) != 0;

    // the addresses it had count no longer when a known member announces anew
    std::size_t before = node ? node->addresses().size() : 0;
    std::size_t cost = node ? costs_[node.get()] : 0;
    auto addressShare = [](Node const& other) { return other.addresses().size(); };
    auto byteShare = [this](Node const& other) {
        auto entry = costs_.find(&other);
        return entry == costs_.end() ? std::size_t(0) : entry->second;
    };
    std::vector<Node*> chosen;
    Value ips = record.get("ips");
    // an object names at most as many addresses as it has members: a record beyond what
    // the budget can make room for is refused before it is read
    if (ips.type() == fjson_type_object && addresses_ - before + ips.size() > timing_.maxAddresses) {
        std::size_t excess = addresses_ - before + ips.size() - timing_.maxAddresses;
        std::vector<Node*> trial;
        if (!choose(trial, excess, ips.size(), node.get(), addressShare)) {
            std::string why = "names " + std::to_string(ips.size()) + " addresses, beyond the budget of " +
                              std::to_string(timing_.maxAddresses) + " (" + std::to_string(addresses_ - before) +
                              " kept)";
            refuse(id, record, why);
            return why;
        }
    }
    Node::Addresses named = Node::read(record);
    std::size_t bytes = Node::bytes(kept, named);
    if (addresses_ - before + named.size() > timing_.maxAddresses &&
        !choose(chosen, addresses_ - before + named.size() - timing_.maxAddresses, named.size(), node.get(),
                addressShare)) {
        std::string why = "names " + std::to_string(named.size()) + " addresses, beyond the budget of " +
                          std::to_string(timing_.maxAddresses) + " (" + std::to_string(addresses_ - before) + " kept)";
        refuse(id, record, why);
        return why;
    }
    if (bytes_ - cost + bytes > timing_.maxBytes &&
        !choose(chosen, bytes_ - cost + bytes - timing_.maxBytes, bytes, node.get(), byteShare)) {
        std::string why = std::to_string(bytes) + " bytes, beyond the budget of " + std::to_string(timing_.maxBytes) +
                          " (" + std::to_string(bytes_ - cost) + " kept)";
        refuse(id, record, why);
        return why;
    }
    // a full count: the member least likely to be needed makes room
    if (room && std::find(chosen.begin(), chosen.end(), room) == chosen.end()) {
        std::shared_ptr<Node> held = room->shared_from_this();
        refuse(held->id(), held->record(),
               "its place among " + std::to_string(members_.size()) + " members went to member " +
                   printable(Value(id)),
               false);
        forget(held);
    }
    // the largest claimants make room for this smaller one
    for (Node* victim : chosen) {
        std::shared_ptr<Node> held = victim->shared_from_this();
        refuse(held->id(), held->record(),
               "its " + std::to_string(held->addresses().size()) + " addresses and " +
                   std::to_string(byteShare(*held)) + " bytes made room for member " + printable(Value(id)) +
                   " of " + std::to_string(named.size()) + " addresses");
        forget(held);
    }
    refused_.erase(id);

    if (!node) {
        node = std::make_shared<Node>(handler_, loop_, connections_, kept, std::move(named));
        if (heard) node->heard();
        members_[id] = node;
        heard_.emplace(node->seen(), node.get());
        costs_[node.get()] = bytes;
        bytes_ += bytes;
        addresses_ += node->addresses().size();
        // the most recent registration owns an address
        for (auto const& entry : node->addresses()) claim(entry.first, node.get());
        return std::string();
    }

    // both sets are in address order: one walk finds what changed
    unheard(node.get());
    Node::Addresses old = node->update(std::move(named));
    heard_.emplace(node->seen(), node.get());
    auto was = old.begin();
    for (auto const& entry : node->addresses()) {
        while (was != old.end() && was->first < entry.first) release((was++)->first, node.get());
        if (was != old.end() && !(entry.first < was->first)) ++was;
        // announced again or anew: this member owns it now
        claim(entry.first, node.get());
    }
    while (was != old.end()) release((was++)->first, node.get());
    addresses_ = addresses_ - before + node->addresses().size();
    bytes_ = bytes_ - cost + bytes;
    costs_[node.get()] = bytes;
    return std::string();
}

bool Registry::choose(std::vector<Node*>& chosen, std::size_t excess, std::size_t own, Node const* self,
                      std::function<std::size_t(Node const&)> const& share) const {
    auto cover = [&excess](std::size_t freed) { excess = freed >= excess ? 0 : excess - freed; };
    for (Node* node : chosen) cover(share(*node));
    if (excess == 0) return true;
    // (whether it has left, its share): those that left first, then the largest
    std::vector<std::tuple<bool, std::size_t, Node*>> candidates;
    for (auto const& entry : members_) {
        Node* other = entry.second.get();
        if (other == self || std::find(chosen.begin(), chosen.end(), other) != chosen.end()) continue;
        bool left = gone(*other);
        std::size_t size = share(*other);
        if (left || (!other->live() && size > own)) candidates.emplace_back(left, size, other);
    }
    std::sort(candidates.begin(), candidates.end(), [](auto const& a, auto const& b) {
        return std::make_pair(std::get<0>(a), std::get<1>(a)) > std::make_pair(std::get<0>(b), std::get<1>(b));
    });
    std::size_t count = 0;
    for (auto const& entry : candidates) {
        if (excess == 0) break;
        cover(std::get<1>(entry));
        ++count;
    }
    if (excess != 0) return false;
    for (std::size_t i = 0; i < count; ++i) chosen.push_back(std::get<2>(candidates[i]));
    return true;
}

Node* Registry::displaced() const {
    // a member that left goes first (the one that left first)
    Node* best = nullptr;
    if (leaving_ != 0)
        for (auto const& entry : members_) {
            Node* node = entry.second.get();
            if (gone(*node) && (!best || node->leaving() < best->leaving())) best = node;
        }
    if (best) return best;
    // else the one heard from least recently that was seen once and no forward uses
    for (auto const& entry : heard_)
        if (!entry.second->live()) return entry.second;
    return nullptr;
}

void Registry::unheard(Node* node) {
    if (node->leaving() != 0) --leaving_;
    heard_.erase({node->seen(), node});
}

void Registry::leave(std::shared_ptr<Node> const& node, double until) {
    auto found = members_.find(node->id());
    if (found == members_.end() || found->second != node || until == 0) return;
    if (node->leaving() == 0) ++leaving_;
    node->leave(until);
}

bool Registry::asked(std::uint64_t question) {
    if (leaving_ == 0) return false;
    bool any = false;
    for (auto const& entry : members_) {
        if (entry.second->leaving() == 0 || entry.second->asked() != 0) continue;
        entry.second->ask(question);
        any = true;
    }
    return any;
}

void Registry::answered(std::uint64_t question) { answered_ = std::max(answered_, question); }

bool Registry::gone(Node const& node) const {
    return node.leaving() != 0 && node.asked() != 0 && node.asked() <= answered_;
}

double Registry::expire(double now) {
    if (leaving_ == 0) return 0;
    std::vector<std::shared_ptr<Node>> gone;
    double next = 0;
    for (auto const& entry : members_) {
        double until = entry.second->leaving();
        if (until == 0) continue;
        if (until <= now) gone.push_back(entry.second);
        else if (next == 0 || until < next) next = until;
    }
    for (auto const& node : gone) forget(node);
    return next;
}

void Registry::refuse(std::string const& id, Value const& record, std::string const& why, bool told) {
    double now = Tavolen::Event::Loop::monotonic();
    std::shared_ptr<Node> member = find(id);
    bool live = member ? member->live() : refused_.count(id) != 0;
    // A member with a live presence claims what it names, refused or not: mail for it
    // waits (a record seen once claims nothing, and a member that makes room leaves its
    // own claims behind as it goes)
    if (live && told) remember(Node::read(record), now, false);
    Refusal refusal{id, printable(Value(id)), printable(record.get("url")), why, now, told, live};
    // the list is bounded like the members: a refusal beyond it is still reported
    if (refused_.size() < timing_.maxMembers || refused_.count(id) != 0) refused_[id] = refusal;
    if (news_.size() < timing_.maxMembers) news_.push_back(std::move(refusal));
}

std::vector<Registry::Refusal> Registry::refusals() {
    std::vector<Refusal> out;
    out.swap(news_);
    return out;
}

void Registry::sweep(double before) {
    for (auto entry = refused_.begin(); entry != refused_.end();) {
        if (entry->second.when < before) entry = refused_.erase(entry);
        else ++entry;
    }
}

void Registry::claim(IpAddress const& address, Node* node) {
    std::vector<Node*>& claims = index_[address];
    if (!claims.empty() && claims.back() == node) return;
    auto found = std::find(claims.begin(), claims.end(), node);
    if (found != claims.end()) claims.erase(found);
    claims.push_back(node);
    ++changes_;
}

void Registry::release(IpAddress const& address, Node* node) {
    auto entry = index_.find(address);
    if (entry == index_.end()) return;
    std::vector<Node*>& claims = entry->second;
    auto found = std::find(claims.begin(), claims.end(), node);
    if (found == claims.end()) return;
    claims.erase(found);
    if (claims.empty()) index_.erase(entry);
    ++changes_;
}

void Registry::remember(Node::Addresses const& addresses, double when, bool held) {
    for (auto const& entry : addresses) {
        auto found = recent_.find(entry.first);
        if (found != recent_.end()) {
            Claim& claim = found->second;
            if (held && claim.named()) --named_;
            claim.renew(when, held);
            continue;
        }
        // A full bound keeps what it has (a claim's hour ends at the tick's prune): only
        // the claims of refused records give way, and only to a member's
        if (recent_.size() >= timing_.maxRecent && (!held || !yield())) continue;
        recent_.emplace(entry.first, Claim(when, !held));
        if (!held) ++named_;
    }
}

bool Registry::yield() {
    if (named_ == 0) return false;
    std::size_t drop = std::min(named_, std::max<std::size_t>(timing_.maxRecent / 8, 1));
    std::vector<double> times;
    times.reserve(named_);
    for (auto const& entry : recent_)
        if (entry.second.named()) times.push_back(entry.second.when());
    auto cut = times.begin() + std::ptrdiff_t(drop - 1);
    std::nth_element(times.begin(), cut, times.end());
    double newest = *cut;
    // the claims older than the cut, then those at it until enough went
    std::size_t before = recent_.size();
    std::erase_if(recent_,
                  [newest](auto const& entry) { return entry.second.named() && entry.second.when() < newest; });
    for (auto entry = recent_.begin(); entry != recent_.end() && before - recent_.size() < drop;) {
        if (entry->second.named() && entry->second.when() == newest) entry = recent_.erase(entry);
        else ++entry;
    }
    named_ -= before - recent_.size();
    return true;
}

bool Registry::claimed(IpAddress const& address, double now) const {
    auto found = recent_.find(address);
    return found != recent_.end() && found->second.when() + timing_.recent >= now;
}

void Registry::prune(double now) {
    std::erase_if(recent_, [this, now](auto const& entry) {
        if (entry.second.when() + timing_.recent >= now) return false;
        if (entry.second.named()) --named_;
        return true;
    });
}

void Registry::forget(std::shared_ptr<Node> const& node) {
    auto found = members_.find(node->id());
    if (found == members_.end() || found->second != node) return;
    // its absence is a temporary condition: what it claimed stays open for a while
    if (node->live()) remember(node->addresses(), node->seen(), true);
    unheard(node.get());
    for (auto const& entry : node->addresses()) release(entry.first, node.get());
    addresses_ -= node->addresses().size();
    auto cost = costs_.find(node.get());
    if (cost != costs_.end()) {
        bytes_ -= cost->second;
        costs_.erase(cost);
    }
    // the caller may hold the last other reference: the member goes after its entry
    std::shared_ptr<Node> keep = node;
    members_.erase(found);
}

void Registry::clear() {
    index_.clear();
    recent_.clear();
    named_ = 0;
    answered_ = 0;
    refused_.clear();
    news_.clear();
    costs_.clear();
    heard_.clear();
    leaving_ = 0;
    addresses_ = bytes_ = 0;
    members_.clear();
}

std::shared_ptr<Node> Registry::find(std::string const& id) const {
    auto found = members_.find(id);
    return found == members_.end() ? nullptr : found->second;
}

std::shared_ptr<Node> Registry::owner(IpAddress const& address) const {
    auto found = index_.find(address);
    if (found == index_.end() || found->second.empty()) return nullptr;
    return found->second.back()->shared_from_this();
}

void Registry::nodes(std::function<void(std::shared_ptr<Node> const&)> const& callback) const {
    for (auto const& entry : members_) callback(entry.second);
}

} // namespace Cluster
