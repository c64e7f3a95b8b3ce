/*
 * Ties an address to its reverse name, its pauses and its links, and reports them to monitors.
 * Construction works out the pauses and starts the reverse lookup, which answers later through
 * onResolved or onError. refresh swaps in new pauses, tells the watchers and then has the routes
 * release what is held. A new monitor gets the current state through connect, and per-second
 * figures come from IpCounters. IpWatchers gathers the wider audience that hears of pause changes.
 */
#include "status/groups/ip.h"
#include <exception>
#include <string>
#include "events/counters.h"
#include "events/message.h"
#include "events/tree.h"
#include "local/pauses.h"
#include "status/groups/groupnode.h"

namespace Status {

namespace {

// Falls back to a default Hostname when the text is refused. std::bad_alloc derives from
// std::exception, so its handler must come first to let it through.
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

// build reads address_, which is ready by then because the class declares it before paused_.
Ip::Ip(Tree* tree, Tavolen::Dns::IpAddress const& address)
    : Watchable(tree->clock()), tree_(tree), address_(address), hostname_(bracketed(address)),
      paused_(build(tree->pauses().get())) {
    // Set before the lookup starts: if the answer came from inside reverse(), setting it
    // afterwards would leave the flag, and with it used(), true for good.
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

// Links even when nobody watches. monitored(true) asks about this node's own monitors, tag
// monitors included, not the wider circle of IpWatchers.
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

// Compares pauses by id, not by their other fields. The size checks come first so that y cannot
// run past the end of b. Tagged entries (a, 1), (b, 2) against (a, 1), (b, 3) differ in the second
// id and give false.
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
    IpWatchers watchers(this);
    // PauseChanges takes both the old and the new pauses, so this has to happen before paused_ is
    // overwritten.
    if (watchers.monitored(true)) Events::guarded([&] { PauseChanges(&paused_, &next).sendto(this, &watchers); });
    paused_ = std::move(next);
    std::vector<Route*> routes(routes_.begin(), routes_.end());
    Tag const* previous = nullptr;
    for (auto const& [tag, pause] : paused_.tagged()) {
        // Entries of one tag lie side by side, so comparing with the last tag is enough: entries
        // a, a, b release a once and b once on each route.
        if (previous && *previous == tag) continue;
        previous = &tag;
        for (Route* route : routes) route->release(tag);
    }
    if (paused_.stops())
        for (Route* route : routes) route->release();
}

// A running lookup counts as use because the resolver was given this node as its handler and must
// still find it when the answer comes.
bool Ip::used() const {
    return resolving_ || !groups_.empty() || !poolnodes_.empty() || !routes_.empty() ||
           !paused_.nodewide().empty() || !paused_.tagged().empty() || monitored(true);
}

void Ip::catchup(Watcher const* watcher) const {
    for (auto const& pause : paused_.nodewide())
        Events::guarded([&] { watcher->notify(Detail::paused(this, nullptr, pause)); });
    for (auto const& entry : paused_.tagged())
        Events::guarded([&] { watcher->notify(Detail::paused(this, &entry.first, entry.second)); });
}

void Ip::catchup(Watcher const* watcher, Tag const& tag) const {
    for (auto const& pause : paused_.nodewide())
        Events::guarded([&] { watcher->notify(Detail::paused(this, nullptr, pause)); });
    auto range = paused_.tagged().equal_range(tag);
    for (auto it = range.first; it != range.second; ++it)
        Events::guarded([&] { watcher->notify(Detail::paused(this, &it->first, it->second)); });
}

void Ip::connect(Watcher* watcher, Tag const* tag) {
    if (tag)
        catchup(watcher, *tag);
    else
        catchup(watcher);
    for (GroupNode* group : groups_) {
        Events::guarded([&] {
            // A group whose identifier has no entry for this address is reported with "expire" 0.
            Identifier::ExpirableIp const* entry = group->identifier().ips.ip(address_);
            double expire = entry ? entry->expires : 0;
            watcher->notify(Events::Domain(this, Events::name(group->name()), &expire));
        });
    }
    tree_->catchup(watcher, tag);
    // a copy: a catch-up may not change the links, but nothing here relies on it
    std::vector<Route*> routes(routes_.begin(), routes_.end());
    for (Route* route : routes) route->catchup(watcher, tag);
}

void Ip::onConnected(Watcher* watcher) { connect(watcher, nullptr); }

void Ip::onConnected(Watcher* watcher, Tag const& tag) { connect(watcher, &tag); }

void Ip::counters(Watcher* watcher, Tag const* tag, int64_t second, bool history) const {
    Events::guarded([&] {
        IpCounters set(this, second, history, tag);
        Events::Counters event = tag ? Events::Counters(this, *tag) : Events::Counters(this);
        event.data(set.total);
        // With a tag the figures are already limited to it, so there is no breakdown by tag.
        if (!tag) event.extract_tags(set);
        event.extract_pools(set);
        event.extract_mtas(set);
        watcher->notify(event);
    });
}

void Ip::onOutdated(Watcher* watcher, int64_t second, bool history) { counters(watcher, nullptr, second, history); }

void Ip::onOutdated(Watcher* watcher, Tag const& tag, int64_t second, bool history) {
    counters(watcher, &tag, second, history);
}

void Ip::describe(Events::Message& event) const {
    Tavolen::JSON::Value text(DNS::Printable(address_).data());
    event.set("to", text);
    event.set("ip", text);
}

// IpCounters

IpCounters::IpCounters(Ip const* ip, int64_t second, bool history, Tag const* tag) {
    // One pass fills the rows, the pool sums and the total. Routes with pools 3, -1 and 3 and
    // counts 5, 2 and 1 give three rows, 6 for pool 3 and a total of 8; the route without a pool
    // is left out of poolrows alone.
    rows.reserve(ip->routes().size());
    for (Ip::Route const* route : ip->routes()) {
        Totals row = route->figures(*this, second, history, tag);
        int64_t pool = route->pool();
        if (pool >= 0) poolrows[pool] += row;
        rows.emplace_back(route, row);
        total += row;
    }
}

void IpCounters::mtas(Visitor const& visitor) const {
    // rows holds bare route pointers, so the routes must outlive this set.
    for (auto const& [route, totals] : rows) visitor(route->sendingAddress(), totals);
}

void IpCounters::pools(Visitor const& visitor) const {
    for (auto const& [pool, totals] : poolrows) visitor(Tavolen::JSON::Value(static_cast<long long>(pool)), totals);
}

// IpWatchers

IpWatchers::IpWatchers(Ip const* ip) : ip_(ip), root_(ip->tree()->fanRoot()), senders_(ip->tree()->senders()) {}

void IpWatchers::notify(Events::Message const& event) const {
    ip_->Watchable::notify(event);
    ip_->domaingroups().notify(event);
    for (Ip::Route* route : ip_->routes()) {
        if (ExtWatcher const* watchers = route->watchers()) watchers->notify(event);
        route->nodes([&event](ExtWatcher const* node) {
            node->notify(event);
            return false;
        });
    }
    if (senders_) senders_->notify(event);
    if (root_)
        if (ExtWatcher const* root = root_->watchers()) root->notify(event);
}

// Walks the same audience as the untagged notify; a new kind of watcher has to be added to both
// and to monitored, or refresh may skip its events.
void IpWatchers::notify(Tag const& tag, Events::Message const& event) const {
    ip_->Watchable::notify(tag, event);
    ip_->domaingroups().notify(tag, event);
    for (Ip::Route* route : ip_->routes()) {
        if (ExtWatcher const* watchers = route->watchers()) watchers->notify(tag, event);
        route->nodes([&tag, &event](ExtWatcher const* node) {
            node->notify(tag, event);
            return false;
        });
    }
    if (senders_) senders_->notify(tag, event);
    if (root_)
        if (ExtWatcher const* root = root_->watchers()) root->notify(tag, event);
}

bool IpWatchers::monitored(bool tags) const {
    // Spares the walk over groups and routes while no monitor is connected; a null root means the
    // full search.
    if (tags && root_ && root_->monitors() == 0) return false;
    if (ip_->Watchable::monitored(tags)) return true;
    if (ip_->domaingroups().monitored(tags)) return true;
    if (senders_ && senders_->monitored(tags)) return true;
    if (root_)
        if (ExtWatcher const* root = root_->watchers(); root && root->monitored(tags)) return true;
    for (Ip::Route* route : ip_->routes()) {
        if (ExtWatcher const* watchers = route->watchers(); watchers && watchers->monitored(tags)) return true;
        if (route->nodes([tags](ExtWatcher const* node) { return node->monitored(tags); })) return true;
    }
    return false;
}

} // namespace Status
