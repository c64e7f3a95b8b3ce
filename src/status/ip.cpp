#include "status/ip.h"
#include <exception>
#include <string>
#include "events/message.h"
#include "events/tree.h"
#include "local/pauses.h"
#include "status/groupnode.h"

namespace Status {

namespace {

Tavolen::Dns::Hostname bracketed(Tavolen::Dns::IpAddress const& address) {
    std::string text = std::string("[") + DNS::Printable(address).data() + "]";
    try {
        return Tavolen::Dns::Hostname(text.c_str(), false);
    } catch (std::bad_alloc const&) {
        throw;
    } catch (std::exception const&) {
        return Tavolen::Dns::Hostname();
    }
}

} // namespace

Ip::Ip(Tree* tree, Tavolen::Dns::IpAddress const& address)
    : Watchable(tree->clock()), tree_(tree), address_(address), hostname_(bracketed(address)),
      paused_(build(tree->pauses().get())) {
    resolving_ = true;
    tree_->reverse(address_, this);
}

void Ip::onResolved(Tavolen::Dns::IpAddress const&, Tavolen::Dns::Hostname&& hostname) {
    hostname_ = std::move(hostname);
    resolving_ = false;
}

void Ip::onError(Tavolen::Dns::IpAddress const&, Tavolen::Dns::Error, char const*) { resolving_ = false; }

Paused Ip::build(Local::Pauses const* pauses) const {
    if (!pauses) return Paused();
    return Paused(*pauses, Local::Source(), address_);
}

void Ip::add(GroupNode* group) {
    groups_.add(group);
    if (!monitored(true)) return;
    Events::guarded([&] { notify(Events::Domain(this, Events::name(group->name()))); });
    group->catchup(this, false);
}

void Ip::remove(GroupNode* group) {
    groups_.remove(group);
    if (!monitored(true)) return;
    // a group that leaves: "expire" 0
    Events::guarded([&] {
        Events::Domain event(this, Events::name(group->name()));
        event.set("expire", Tavolen::JSON::Value(0));
        notify(event);
    });
}

void Ip::runqueues(Sender* sender) {
    // a copy: running a queue may link or unlink groups
    std::vector<GroupNode*> groups(groups_.begin(), groups_.end());
    for (GroupNode* group : groups) sender->runqueue(group);
}

bool Ip::same(Paused const& a, Paused const& b) {
    if (a.global() != b.global()) return false;
    if (a.nodewide().size() != b.nodewide().size()) return false;
    if (a.tagged().size() != b.tagged().size()) return false;
    for (std::size_t i = 0; i < a.nodewide().size(); ++i)
        if (a.nodewide()[i].id != b.nodewide()[i].id) return false;
    for (auto x = a.tagged().begin(), y = b.tagged().begin(); x != a.tagged().end(); ++x, ++y)
        if (x->first != y->first || x->second.id != y->second.id) return false;
    return true;
}

void Ip::refresh(Local::Pauses const& pauses) {
    Paused next = build(&pauses);
    if (same(paused_, next)) return;
    if (monitored(true)) PauseChanges(&paused_, &next).sendto(this, static_cast<ExtWatcher const*>(this));
    paused_ = std::move(next);
    std::vector<Route*> routes(routes_.begin(), routes_.end());
    Tag const* previous = nullptr;
    for (auto const& [tag, pause] : paused_.tagged()) {
        if (previous && *previous == tag) continue;
        previous = &tag;
        for (Route* route : routes) route->release(tag);
    }
    if (paused_.stops())
        for (Route* route : routes) route->release();
}

bool Ip::used() const {
    return resolving_ || !groups_.empty() || !poolnodes_.empty() || !routes_.empty() ||
           !paused_.nodewide().empty() || !paused_.tagged().empty() || monitored(true);
}

void Ip::catchup(Watcher const* watcher) const { paused_.sendto(this, watcher); }

void Ip::catchup(Watcher const* watcher, Tag const& tag) const {
    auto range = paused_.tagged().equal_range(tag);
    for (auto it = range.first; it != range.second; ++it) watcher->notify(Detail::paused(this, &it->first, it->second));
}

void Ip::onConnected(Watcher* watcher) {
    paused_.sendto(this, watcher);
    for (GroupNode* group : groups_) group->catchup(watcher, false);
}

void Ip::onConnected(Watcher* watcher, Tag const& tag) {
    catchup(watcher, tag);
    for (GroupNode* group : groups_) group->catchup(watcher, tag, false);
}

void Ip::onOutdated(Watcher*, int64_t, bool) {}

void Ip::onOutdated(Watcher*, Tag const&, int64_t, bool) {}

void Ip::describe(Events::Message& event) const {
    Tavolen::JSON::Value text(DNS::Printable(address_).data());
    event.set("to", text);
    event.set("ip", text);
}

} // namespace Status
