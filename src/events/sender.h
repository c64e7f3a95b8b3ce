#pragma once
// The events that only the node of one sending address towards one domain group sends:
// "reduced" (a flood reduction in force, with its two phases as `Reduced::Times`),
// "offlinegroup" (every route offline, with the time the node may try again),
// "onlinegroup" and "normalized" (the header alone). Built like every event of the tree
// (tree.h): the header through the node's `describe`, then the kind's keys in order.
#include "base/json/value.h"
#include "events/message.h"
#include "status/node/reduced.h"

namespace Events {

// a time as UTC text "%Y-%m-%d %H:%M:%S" (the fraction cut off); JSON null when it
// cannot be written
Tavolen::JSON::Value utc(double seconds);

// "reduced": "since", "pause", "duration", "code", "message", "id", "state"
class Reduced : public Message {
public:
    // one phase of a reduction: "elapsed", "remaining", "required" (seconds); the
    // elapsed time of the whole reduction is negative while its pause still runs
    class Times : public Tavolen::JSON::Value {
    public:
        Times(double required, double remaining);
    };

    template <typename Node>
    Reduced(Node const* node, Status::Reduced const& reduced) : Message("reduced", node) {
        keys(reduced);
    }

    // "paused", "reduced" or "finished" at the reduction's current time
    static char const* state(Status::Reduced const& reduced);

private:
    void keys(Status::Reduced const& reduced);
};

// "offlinegroup": "until" when the node may try again later (`until` above 0)
class OfflineGroup : public Message {
public:
    template <typename Node>
    OfflineGroup(Node const* node, double until) : Message("offlinegroup", node) {
        if (until > 0) set("until", utc(until));
    }
};

class OnlineGroup : public Message {
public:
    template <typename Node>
    explicit OnlineGroup(Node const* node) : Message("onlinegroup", node) {}
};

class Normalized : public Message {
public:
    template <typename Node>
    explicit Normalized(Node const* node) : Message("normalized", node) {}
};

} // namespace Events
