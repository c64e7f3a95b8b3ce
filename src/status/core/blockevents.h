#pragma once
// The "blocked" and "unblocked" events of a node's blocks: the catch-up of a new
// monitor and the difference between the blocks a node holds and new ones.
#include <functional>
#include "base/json/value.h"
#include "events/message.h"
#include "status/core/nodeevents.h"
#include "status/core/errors.h"
#include "status/core/watcher.h"

namespace Status::Blocks {

// "blocked" (with "cluster") or "unblocked" (without)
template <typename Node>
Events::Message event(char const* name, Node const* node, Tag const* tag, Error const& error, bool cluster) {
    Events::Message event(name, node);
    Events::Blocked::keys(event, tag, error, cluster);
    return event;
}

// a "blocked" event per block, node-wide first, then per tag (only that tag's when given)
template <typename Node>
void sendto(Node const* node, Errors const& errors, Watcher const* watcher, Tag const* only) {
    for (Error const* error : errors.nodewide()) watcher->notify(event("blocked", node, nullptr, *error, true));
    for (auto const& [tag, error] : errors.tagged())
        if (!only || tag == *only) watcher->notify(event("blocked", node, &tag, *error, true));
}

// the blocks lifted and added from `before` to `after`: node-wide lifted, node-wide
// new, per tag lifted, per tag new
template <typename Node>
void report(Node const* node, Errors const& before, Errors const& after,
            std::function<void(Events::Message const&)> const& plain,
            std::function<void(Tag const&, Events::Message const&)> const& tagged) {
    for (Error const* error : before.nodewide())
        if (!after.contains(*error)) plain(event("unblocked", node, nullptr, *error, false));
    for (Error const* error : after.nodewide())
        if (!before.contains(*error)) plain(event("blocked", node, nullptr, *error, true));
    for (auto const& [tag, error] : before.tagged())
        if (!after.contains(tag, *error)) tagged(tag, event("unblocked", node, &tag, *error, false));
    for (auto const& [tag, error] : after.tagged())
        if (!before.contains(tag, *error)) tagged(tag, event("blocked", node, &tag, *error, true));
}

} // namespace Status::Blocks
