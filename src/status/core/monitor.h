#pragma once
// A live monitor as the delivery state tree meets it: it receives events for its
// WebSocket, subscribes to one node (or one tag of it) at a time and replays the last
// minute of a node it has just joined. The tree owns none: `Web::LiveMonitor`
// (web/live/livemonitor.h) implements it, and the tree calls it on the main loop only.
#include <cstdint>
#include "status/core/watcher.h"

namespace Status {
class Tag;
class Watchable;
} // namespace Status

namespace Web {

class Monitor : public Status::Watcher {
public:
    ~Monitor() override = default;

    // queues the event for the socket; callable from the main loop at any time
    void notify(Events::Message const& event) const override = 0;

    // leaves the node watched before (if any) and joins this one, plainly or for one
    // tag; with history the monitor first replays the seconds it missed
    virtual void subscribe(Status::Watchable* node, bool history) = 0;
    virtual void subscribe(Status::Watchable* node, Status::Tag const& tag, bool history) = 0;

    // 0 while live, otherwise the next second of history still to be fetched
    virtual int64_t position() const = 0;
};

} // namespace Web
