#pragma once
// The pauses of one node of the delivery tree: whether all delivery is paused, the
// pauses of the whole node and the pauses of single tags; and the events that tell
// monitors about them.
#include <cstdint>
#include <map>
#include <string>
#include <vector>
#include "events/message.h"
#include "status/core/nodeevents.h"
#include "local/pauses.h"
#include "status/core/tag.h"
#include "status/core/watcher.h"

namespace Status {

class Paused : public Local::Pauses::Extractor {
public:
    // nothing paused
    Paused() = default;
    // The pauses of a node, by what identifies it on the sending side (a local address,
    // a pool, or nothing) and on the remote side:
    // - nothing: the root (empty source), a sending address, a pool;
    // - a remote address: a remote IP (empty source), a route, a pool's remote IP;
    // - the domains of a domain group: the group (empty source), a sending address or
    //   a pool towards the group.
    explicit Paused(Local::Pauses const& pauses) : Paused(pauses, Local::Source()) {}
    Paused(Local::Pauses const& pauses, Local::Source const& source);
    Paused(Local::Pauses const& pauses, Local::Source const& source, Tavolen::Dns::IpAddress const& remote);
    Paused(Local::Pauses const& pauses, Local::Source const& source, Local::Domains const& domains);
    ~Paused() override = default;

    // records one pause: an empty tag pauses the whole node; a tag keeps the first
    // pause offered for it
    void process(std::string const& tag, Local::Paused const& pause) override;

    // Equal when the same entries hold pauses: the same number of node-wide pauses, the
    // same tags in order, the same server-wide flag. Which pause an entry holds does not
    // count, so a set where one pause replaced another compares equal.
    bool operator==(Paused const& that) const;
    bool operator!=(Paused const& that) const { return !operator==(that); }

    // whether the node is stopped by its own set (all delivery, or the node itself)
    bool stops() const { return global_ || !nodewide_.empty(); }
    // whether one tag is paused on the node
    bool paused(Tag const& tag) const { return tagged_.count(tag) != 0; }

    bool global() const { return global_; }
    std::vector<Local::Paused> const& nodewide() const { return nodewide_; }
    std::multimap<Tag, Local::Paused> const& tagged() const { return tagged_; }

    // the current pauses, to one newly connected watcher: a "paused" event per entry,
    // node-wide ones first, then per tag
    template <typename Node>
    void sendto(Node const* node, Watcher const* watcher) const;

private:
    void finish();

    bool global_ = false;
    std::vector<Local::Paused> nodewide_;
    std::multimap<Tag, Local::Paused> tagged_;
};

// The difference between the pauses a node holds and new ones, while it is sent.
class PauseChanges {
public:
    PauseChanges(Paused const* before, Paused const* after) : before_(before), after_(after) {}
    virtual ~PauseChanges() = default;

    // the "paused" and "resumed" events that lead from before to after, to a watcher of
    // the node (before the node takes the new set)
    template <typename Node>
    void sendto(Node const* node, ExtWatcher const* watcher) const;

private:
    Paused const* before_;
    Paused const* after_;
};

namespace Detail {

// whether a set holds an entry for the tag with the given cluster flag
bool holds(std::multimap<Tag, Local::Paused> const& tagged, Tag const& tag, bool cluster);

template <typename Node>
Events::Paused paused(Node const* node, Tag const* tag, Local::Paused const& pause) {
    return tag ? Events::Paused(node, *tag, pause) : Events::Paused(node, pause);
}

template <typename Node>
Events::Resumed resumed(Node const* node, Tag const* tag, Local::Paused const& pause) {
    return tag ? Events::Resumed(node, *tag, pause) : Events::Resumed(node, pause);
}

} // namespace Detail

template <typename Node>
void Paused::sendto(Node const* node, Watcher const* watcher) const {
    for (auto const& pause : nodewide_) watcher->notify(Detail::paused(node, nullptr, pause));
    for (auto const& [tag, pause] : tagged_) watcher->notify(Detail::paused(node, &tag, pause));
}

template <typename Node>
void PauseChanges::sendto(Node const* node, ExtWatcher const* watcher) const {
    Paused const& before = *before_;
    Paused const& after = *after_;
    if (!before.stops()) {
        if (!after.nodewide().empty())
            watcher->notify(Detail::paused(node, nullptr, after.nodewide().front()));
        else if (after.global() && !after.tagged().empty())
            watcher->notify(Detail::paused(node, nullptr, Local::Paused()));
    } else if (!after.stops()) {
        Local::Paused const& ended = before.nodewide().empty() ? Local::Paused() : before.nodewide().front();
        watcher->notify(Detail::resumed(node, nullptr, ended));
    }
    for (auto const& [tag, pause] : after.tagged())
        if (!Detail::holds(before.tagged(), tag, pause.cluster))
            watcher->notify(tag, Detail::paused(node, &tag, pause));
    for (auto const& [tag, pause] : before.tagged())
        if (!Detail::holds(after.tagged(), tag, pause.cluster))
            watcher->notify(tag, Detail::resumed(node, &tag, pause));
}

} // namespace Status
