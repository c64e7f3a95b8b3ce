#pragma once
// The result of one delivery attempt, or of a decision that stopped a message before
// any attempt: a JSON object (the result document) with its typed state, type and time,
// and the classifiers that the message, the route and the rules ask of it.
#include <cstddef>
#include <string>
#include "base/json/value.h"
#include "result/types.h"

namespace Capacity {
class Flags;
}
namespace Status {
class Error;
}
namespace Tavolen::Dns {
class IpAddress;
}

namespace Result {

class Extended;
class Slot;

class Base : public Tavolen::JSON::Value {
public:
    // Wraps an existing document (shared) and reads state, type and time back from it;
    // never fails: unknown texts give "unknown" / "invalid", no time 0, a time that
    // cannot be read the current time.
    explicit Base(Tavolen::JSON::Value const& document);
    // "state", "result", "time"
    Base(State state, Type type, double time);
    // ... then "code", "status", "description" as the error rule stores them, and "from"
    // when the rule names a local address
    Base(State state, Type type, double time, Status::Error const& rule);
    // ... then "status" (when there is one) and "description" (null when none)
    Base(State state, Type type, double time, Extended const& extended);
    // ... then "code"
    Base(State state, Type type, double time, unsigned long code, Extended const& extended);
    // ... then "from", "to", "authentication" (unless null), "cipher" and "certificate"
    // (unless null)
    Base(State state, Type type, double time, Tavolen::Dns::IpAddress const& from, Tavolen::Dns::IpAddress const& to,
         Tavolen::JSON::Value const& authentication, Tavolen::JSON::Value const& cipher,
         Tavolen::JSON::Value const& certificate);
    // over a connection slot: as the form above with the slot's values and time, then
    // "messages" and "sent" ("connection", and "data" when not 0)
    Base(State state, Type type, Slot const* slot);
    // ... then "status" and "description"
    Base(State state, Type type, Slot const* slot, Extended const& extended);
    // ... with the status split from the reply text, then "mta"
    Base(State state, Type type, Slot const* slot, std::string const& mta, char const* reply, std::size_t length);
    // ... then "code"
    Base(State state, Type type, Slot const* slot, std::string const& mta, unsigned long code, char const* reply,
         std::size_t length);
    // the slot form, then "mta"
    Base(State state, Type type, Slot const* slot, std::string const& mta);
    ~Base() override = default;

    State state() const { return state_; }
    Type type() const { return type_; }
    double time() const { return time_; }

    // A member of the classifier's name overrides each (its JSON truth, even for null).
    // the failure concerns this message, not the connection or the route
    bool individual() const;
    // unusual enough to be counted apart
    bool strange() const;
    // greylisting: the retry goes over the same pair of addresses
    bool greylisted(Capacity::Flags const& flags) const;
    // final: the message is not retried
    bool fatal(Capacity::Flags const& flags) const;

protected:
    // the override member of that name, when present
    bool overridden(char const* name, bool& value) const;
    // "code" as a signed 32-bit number
    int32_t code() const;
    // the intro_error switch: 0 respect, 1 proceed, 2 failure, 3 or -1 fallback
    static int introError(Capacity::Flags const& flags);

private:
    void begin();
    void add(Extended const& extended);
    void connection(Slot const* slot);

    State state_;
    Type type_;
    double time_;
};

// the text form of an address; throws std::runtime_error when there is none
std::string address(Tavolen::Dns::IpAddress const& address);

} // namespace Result
