#include "cluster/registry.h"
#include <algorithm>
#include "base/event/loop.h"

namespace Cluster {

using Tavolen::Dns::IpAddress;
using Tavolen::JSON::Value;

Registry::Registry(NodeHandler* handler, Tavolen::Event::Loop* loop, NodeConnections* connections,
                   Timing const& timing)
    : handler_(handler), loop_(loop), connections_(connections), timing_(timing) {}

std::string Registry::take(std::string const& id, Value const& record) {
    auto found = members_.find(id);
    std::shared_ptr<Node> node = found == members_.end() ? nullptr : found->second;
    if (!node && members_.size() >= timing_.maxMembers)
        return "already " + std::to_string(members_.size()) + " members";

    // the addresses it had count no longer when a known member announces anew
    std::size_t before = node ? node->addresses().size() : 0;
    std::size_t cost = node ? costs_[node.get()] : 0;
    Value ips = record.get("ips");
    // an object names at most as many addresses as it has members: a record beyond the
    // budget is refused before it is read
    if (ips.type() == fjson_type_object && addresses_ - before + ips.size() > timing_.maxAddresses)
        return "names " + std::to_string(ips.size()) + " addresses, beyond the budget of " +
               std::to_string(timing_.maxAddresses) + " (" + std::to_string(addresses_ - before) + " kept)";
    Node::Addresses named = Node::read(record);
    // a refresh keeps the rest of the record as first registered
    Value kept = node ? node->record() : Node::kept(record);
    std::size_t keptBytes = Node::bytes(kept, Node::Addresses());
    if (keptBytes > maxKept) return "members of " + std::to_string(keptBytes) + " bytes";
    std::size_t bytes = Node::bytes(kept, named);
    if (bytes_ - cost + bytes > timing_.maxBytes)
        return std::to_string(bytes) + " bytes, beyond the budget of " + std::to_string(timing_.maxBytes) + " (" +
               std::to_string(bytes_ - cost) + " kept)";

    if (!node) {
        node = std::make_shared<Node>(handler_, loop_, connections_, kept, std::move(named));
        members_[id] = node;
        costs_[node.get()] = bytes;
        bytes_ += bytes;
        addresses_ += node->addresses().size();
        // the most recent registration owns an address
        for (auto const& entry : node->addresses()) claim(entry.first, node.get());
        return std::string();
    }

    // both sets are in address order: one walk finds what changed
    Node::Addresses old = node->update(std::move(named));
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

void Registry::forget(std::shared_ptr<Node> const& node) {
    auto found = members_.find(node->id());
    if (found == members_.end() || found->second != node) return;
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
    costs_.clear();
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
