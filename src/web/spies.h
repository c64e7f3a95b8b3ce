#pragma once
// The live watchers of one SMTP connection. The management web server selects them
// from its watcher pool by their filters; until that pool exists a connection's list
// is filled by whoever owns it (tests), and an empty list costs nothing.
#include <algorithm>
#include <vector>
#include "events/message.h"

namespace Web {

// One watcher: takes events, and may ask for the raw content and for rendered
// messages as well.
class Spy {
public:
    virtual ~Spy() = default;
    virtual void notify(Events::Message const& event) = 0;
    virtual bool wantsMime() const { return false; }
    virtual bool wantsRender() const { return false; }
    // activity marks: a sleeping watcher may drop skippable events
    virtual void wakeup(double now) { (void)now; }
    virtual void sleep(double now) { (void)now; }
};

class Spies {
public:
    Spies() = default;
    Spies(Spies const&) = delete;
    Spies& operator=(Spies const&) = delete;
    virtual ~Spies() = default;

    void add(Spy* spy) { spies_.push_back(spy); }
    bool empty() const { return spies_.empty(); }

    // every watcher
    void send(Events::Message const& event) const {
        for (auto* spy : spies_) spy->notify(event);
    }
    // watchers that asked for the raw content
    void mime(Events::Message const& event) const {
        for (auto* spy : spies_) if (spy->wantsMime()) spy->notify(event);
    }
    // watchers that asked for rendered messages
    void render(Events::Message const& event) const {
        for (auto* spy : spies_) if (spy->wantsRender()) spy->notify(event);
    }
    bool wantmime() const {
        return std::any_of(spies_.begin(), spies_.end(), [](Spy* spy) { return spy->wantsMime(); });
    }
    bool wantrender() const {
        return std::any_of(spies_.begin(), spies_.end(), [](Spy* spy) { return spy->wantsRender(); });
    }
    void wakeup(double now) const {
        for (auto* spy : spies_) spy->wakeup(now);
    }
    void sleep(double now) const {
        for (auto* spy : spies_) spy->sleep(now);
    }
    // lets the watchers go
    void detach() { spies_.clear(); }

private:
    std::vector<Spy*> spies_;
};

} // namespace Web
