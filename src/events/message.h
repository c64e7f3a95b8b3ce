#pragma once
// A live event: one JSON object whose first key is "event" with the kind's name, then
// the keys that name the node it is about, then the kind's own keys, in the order in
// which they are set.
#include "base/json/value.h"

namespace Events {

class Message {
public:
    explicit Message(char const* name) { json_.set("event", Tavolen::JSON::Value(name)); }
    // "event", then the keys with which the node names itself: every node type of the
    // delivery tree has `void describe(Events::Message&) const` that sets them
    template <typename Node>
    Message(char const* name, Node const* node) : Message(name) {
        node->describe(*this);
    }
    Message(Message const&) = default;
    Message& operator=(Message const&) = default;
    virtual ~Message() = default;

    // whether a lagging receiver may drop the event; no event of the delivery tree may
    // be dropped
    virtual bool skippable() const { return false; }

    // sets (or replaces in its place) one key while the event is built
    void set(char const* key, Tavolen::JSON::Value const& value) { json_.set(key, value); }

    Tavolen::JSON::Value const& json() const { return json_; }

private:
    Tavolen::JSON::Value json_;
};

} // namespace Events
