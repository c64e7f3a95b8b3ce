#pragma once
// The failing kinds of result: an attempt over a connection that failed (`Failure`,
// built by the connection slot) and a message stopped without an SMTP exchange
// (`Untried`), with their common base.
#include <cstddef>
#include <string>
#include "capacity/flags.h"
#include "result/base.h"

namespace Result {

class Error : public Base {
public:
    // an internal code: its type, status and description, at a time or over a slot
    // (at a time also for a result that is not final: a temporary status)
    Error(State state, Internal code, double time, bool final = true);
    Error(State state, Internal code, Slot const* slot);
    Error(State state, Type type, double time, Status::Error const& rule) : Base(state, type, time, rule) {}
    Error(State state, Type type, double time, Extended const& extended) : Base(state, type, time, extended) {}
    Error(State state, Type type, double time, unsigned long code, Extended const& extended)
        : Base(state, type, time, code, extended) {}
    Error(State state, Type type, Slot const* slot, std::string const& mta, char const* reply, std::size_t length)
        : Base(state, type, slot, mta, reply, length) {}
    Error(State state, Type type, Slot const* slot, std::string const& mta, unsigned long code, char const* reply,
          std::size_t length)
        : Base(state, type, slot, mta, code, reply, length) {}
    ~Error() override = default;

    using Base::fatal;
    // whether the message is not retried; callers holding an Error ask this one
    virtual bool fatal() const = 0;
};

// The final failure of a message whose deadline has passed ("Message expired before
// delivery", final): its description names the last temporary failure among the results
// so far (a JSON array, as in the document), which the expiry would otherwise hide.
class Untried expired(double time, Tavolen::JSON::Value const& results);

// A message stopped before any attempt; whoever builds it decides whether it is final.
class Untried : public Error {
public:
    // an internal code; one that is not final carries a temporary status (4.x.x)
    Untried(State state, Internal code, double time, bool fatal) : Error(state, code, time, fatal), fatal_(fatal) {}
    // blocked by an error rule (state "process", type "error")
    Untried(State state, Type type, double time, Status::Error const& rule, bool fatal)
        : Error(state, type, time, rule), fatal_(fatal) {}
    // a message that cannot go, with its own status and description (no reply code)
    Untried(State state, Type type, double time, Extended const& extended, bool fatal)
        : Error(state, type, time, extended), fatal_(fatal) {}
    // for instance a suppressed recipient (state "suppression", type "error", final)
    Untried(State state, Type type, double time, unsigned long code, Extended const& extended, bool fatal)
        : Error(state, type, time, code, extended), fatal_(fatal) {}
    ~Untried() override = default;

    using Base::fatal;
    // the stored flag, not the classifier
    bool fatal() const override { return fatal_; }

private:
    bool fatal_;
};

// An attempt over a connection slot that failed. It refers to the addresses of the
// slot's route and is valid while the route exists; the slot shares it as
// std::shared_ptr<Failure const> once it is complete.
class Failure : public Error {
public:
    Failure(State state, Internal code, Slot const* slot);
    Failure(State state, Type type, Slot const* slot, std::string const& mta, char const* reply, std::size_t length);
    Failure(State state, Type type, Slot const* slot, std::string const& mta, unsigned long code, char const* reply,
            std::size_t length);
    ~Failure() override = default;

    using Base::fatal;
    // the classifier with the failure's own switches
    bool fatal() const override { return Base::fatal(flags_); }
    // the message moves on to its next destination instead of waiting for a retry
    bool fallback() const;

    Tavolen::Dns::IpAddress const& from() const { return *from_; }
    Tavolen::Dns::IpAddress const& to() const { return *to_; }
    Capacity::Flags const& flags() const { return flags_; }

private:
    Tavolen::Dns::IpAddress const* from_;
    Tavolen::Dns::IpAddress const* to_;
    Capacity::Flags flags_;
};

} // namespace Result
