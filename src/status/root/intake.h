#pragma once
// The road of one outgoing message through the root of the delivery state tree: the
// stops of its intake (refused, counted, failed for a missing recipient, republished
// after a rewrite rule, suppressed, handed to its recipient domain), of its second pass
// once its domain group is known, and of a rewrite rule's verdict. What the road needs
// of the tree (domains, sending addresses, pools, the cluster, the message model's
// hand-on) comes through `Intake::Tree`, which the root implements.
#include <memory>
#include "dns/names/hostname.h"
#include "status/core/counter.h"
#include "status/core/runtimecounter.h"

namespace Email {
class Message;
}
namespace Local {
class Suppressions;
}
namespace Result {
class Untried;
}
namespace Tavolen::Dns {
class IpAddress;
}

namespace Status {

class Clock;

// The recipient domain node a message goes to: a smarthost by its host name, else the
// recipient's domain.
struct Target {
    Tavolen::Dns::Hostname name;
    bool smarthost = false;
};

// The smarthost's host name when the message's own (non-null) "smarthost" object or the
// configured default names one (a message's object with an empty host name means none),
// else the recipient's domain. The recipient must be valid when no smarthost is named.
Target target(Email::Message const& message);

class Intake {
public:
    class Tree {
    public:
        // all traffic stopped (the root's global or untagged pause)
        virtual bool paused() const = 0;
        // the installed suppression list (null: none)
        virtual Local::Suppressions const* suppressions() const = 0;
        // the message to the recipient domain node of the target (made when new);
        // proceed: it still has to pass the second stop once the group is known
        virtual void domain(Target const& target, std::shared_ptr<Email::Message> const& message,
                            bool proceed) = 0;
        // a message without recipient, on the no-recipient counter of its sending address
        virtual void norecipient(Email::Message const& message) = 0;
        // records the result with the information of the message's sending address and
        // hands the message on (a failure when fatal, else the retry decision)
        virtual void append(std::shared_ptr<Email::Message> const& message, Result::Untried const& result) = 0;
        // the complex rewrite rules on the message; true when they changed it
        virtual bool rewrite(std::shared_ptr<Email::Message> const& message) = 0;
        // an active sending address has that IP
        virtual bool active(Tavolen::Dns::IpAddress const& address) const = 0;
        // a pool of that name exists
        virtual bool pool(char const* name) const = 0;
        // the target domain's capacity settings retry bind errors
        virtual bool retryBindErrors(Target const& target) = 0;
        // another cluster member took the message
        virtual bool discard(std::shared_ptr<Email::Message> const& message) = 0;
        // a member not yet heard may own one of the message's source IPs (the cluster
        // has just been joined, or a member was refused): no failure for good yet
        virtual bool undecided(Email::Message const& message) const {
            (void)message;
            return false;
        }

    protected:
        ~Tree() = default;
    };

    Intake(Tree* tree, Clock const* clock);
    Intake(Intake const&) = delete;
    Intake& operator=(Intake const&) = delete;
    virtual ~Intake() = default;

    // false: refused while paused (nothing counted, no result)
    bool add(std::shared_ptr<Email::Message> const& message);
    // the stop after the recipient domain's group is known
    void proceed(std::shared_ptr<Email::Message> const& message);
    // the verdict of a rewrite rule: delayed (still a "nextattempt" object) or failed
    bool republish(std::shared_ptr<Email::Message> const& message);

    // messages taken the first time, failed by a rewrite rule, without a route here
    RuntimeCounter const& consumed() const { return consumed_; }
    TaggedCounter const& forced() const { return forced_; }
    TaggedCounter const& unassignable() const { return unassignable_; }
    // the per-tag counters drop the tags that counted nothing in the last minute (all of
    // them when nothing was counted)
    void tidy() {
        forced_.cleanup();
        unassignable_.cleanup();
    }

private:
    Tree* tree_;
    Clock const* clock_;
    RuntimeCounter consumed_;
    TaggedCounter forced_;
    TaggedCounter unassignable_;
};

} // namespace Status
