#pragma once
// The history a message carries in its document: the "results" of its attempts with the
// attempt number and the address pairs already used in the current attempt, the retry
// delays, and the "trace" of events.
#include <cstdint>
#include <vector>
#include "base/json/value.h"
#include "dns/resolver/ipaddress.h"
#include "email/message/ips.h"

namespace Config {
class Interval;
}
namespace Status {
class Mta;
}

namespace Email {

class Senders;

// The (local, remote) address pairs of the current attempt, sorted, with their hash.
class Attempts {
public:
    class Attempt {
    public:
        Attempt(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::IpAddress const& remote)
            : local(local), remote(remote) {}
        virtual ~Attempt() = default;
        bool operator<(Attempt const& that) const {
            int order = local.compare(that.local);
            return order != 0 ? order < 0 : remote.compare(that.remote) < 0;
        }
        bool operator==(Attempt const& that) const { return local == that.local && remote == that.remote; }

        Tavolen::Dns::IpAddress local;
        Tavolen::Dns::IpAddress remote;
    };

    virtual ~Attempts() = default;

    // a pair that is there already changes nothing
    void add(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::IpAddress const& remote);
    bool contains(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::IpAddress const& remote) const;
    std::vector<Attempt> const& pairs() const { return pairs_; }
    std::size_t size() const { return pairs_.size(); }
    std::uint64_t hash() const { return hash_.value(); }

private:
    std::vector<Attempt> pairs_;
    Hash hash_;
};

class Results {
public:
    // the member of the document (a new empty array when it is no array); the attempt
    // number starts as the "attempt" of its last entry
    Results(Tavolen::JSON::Value& document, Tavolen::JSON::Name name);
    virtual ~Results() = default;

    // Collects the pairs of the entries of the current attempt number recorded at or
    // after the time and no later than a second after `read` (the message's reading:
    // one dated later than that was written before the wall clock was set back, and
    // the wait since ended its attempt); without any, the next attempt number begins.
    void update(double time, double read);
    // the next attempt number begins without a look at the results
    void next() { ++attempt_; }

    // records a result: a copy with "attempt" appended; the success flags are cleared
    void add(Tavolen::JSON::Value const& result);
    // records the result's JSON itself (shared, not copied), then sets its "attempt"
    void keep(Tavolen::JSON::Value const& result);
    // the last recorded result was accepted, and whether the DSN request went with it
    void succeeded(bool relayed) {
        succeeded_ = true;
        relayed_ = relayed;
    }

    // the sending address of the newest result from a known local address, or null
    Status::Mta* mta(Senders const* senders) const;

    Tavolen::JSON::Value const& value() const { return results_; }
    std::uint64_t attempt() const { return attempt_; }
    bool succeeded() const { return succeeded_; }
    bool relayed() const { return relayed_; }
    // the number of results this instance recorded (the last ones of the array)
    std::size_t appended() const { return appended_; }
    Attempts const& attempts() const { return attempts_; }
    Attempts& attempts() { return attempts_; }

private:
    Tavolen::JSON::Value results_;
    std::uint64_t attempt_ = 0;
    bool succeeded_ = false;
    bool relayed_ = false;
    std::size_t appended_ = 0;
    Attempts attempts_;
};

// The delay before the next attempt: "retries" as an integer, or its element for the
// attempt number (the last one after the end), else the configured list (600 when
// empty).
class Interval {
public:
    Interval(Tavolen::JSON::Value const& retries, Config::Interval const& configured);
    virtual ~Interval() = default;

    std::int64_t delay(unsigned long attempt) const;

private:
    Tavolen::JSON::Value retries_;
    Config::Interval const& configured_;
};

// The "trace" of events: each with "time" (three fractional digits), "delay" since the
// previous event and the running "total", both reals.
class Trace {
public:
    class Event {
    public:
        Event(double time, Tavolen::JSON::Value object) : time_(time), object_(std::move(object)) {}
        virtual ~Event() = default;
        double time() const { return time_; }
        Tavolen::JSON::Value& object() { return object_; }

    protected:
        double time_;
        Tavolen::JSON::Value object_;
    };

    // "type": "result" with the result word
    class Result : public Event {
    public:
        Result(double time, char const* word);
    };
    class Success : public Result {
    public:
        explicit Success(double time) : Result(time, "success") {}
    };
    class Transient : public Result {
    public:
        explicit Transient(double time) : Result(time, "transient") {}
    };
    class Failure : public Result {
    public:
        explicit Failure(double time) : Result(time, "failure") {}
    };
    // an event about a queue: the type and "queue"
    class Queue : public Event {
    public:
        Queue(double time, char const* type, char const* queue);
    };
    // taken from a queue; "redelivered": true when the broker had handed it out before
    class Consumed : public Queue {
    public:
        Consumed(double time, char const* queue, bool redelivered = false) : Queue(time, "consumed", queue) {
            if (redelivered) object_.set(Tavolen::JSON::Name("redelivered"), Tavolen::JSON::Value(true));
        }
    };

    // "type": "rerouted": let go unattempted by a change of the delivery tree and routed
    // again in memory, without going back to its queue
    class Rerouted : public Event {
    public:
        explicit Rerouted(double time);
    };

    // the member of the document (a new empty array when it is no array); a trace read
    // back continues from the time of its last event and the whole seconds of its total
    Trace(Tavolen::JSON::Value& document, Tavolen::JSON::Name name);
    virtual ~Trace() = default;

    void add(Event&& event);

    Tavolen::JSON::Value const& value() const { return trace_; }
    double total() const { return total_; }

private:
    Tavolen::JSON::Value trace_;
    double last_ = 0;
    double total_ = 0;
};

} // namespace Email
