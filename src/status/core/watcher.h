#pragma once
// The receiving side of live events, and the side that also takes events for one tag
// and can say whether anyone listens.

namespace Events {
class Message;
}

namespace Status {

class Tag;

class Watcher {
public:
    virtual ~Watcher() = default;
    virtual void notify(Events::Message const& event) const = 0;
};

class ExtWatcher : public Watcher {
public:
    ~ExtWatcher() override = default;
    void notify(Events::Message const& event) const override = 0;
    virtual void notify(Tag const& tag, Events::Message const& event) const = 0;
    // whether anyone listens; with `tags` true a listener of any single tag counts too
    virtual bool monitored(bool tags) const = 0;
};

} // namespace Status
