#include "result/error.h"
#include "result/extended.h"
#include "result/slot.h"
#include "result/success.h"

namespace Result {

Error::Error(State state, Internal code, double time) : Base(state, internals[code].type, time, Extended(code)) {}

Error::Error(State state, Internal code, Slot const* slot) : Base(state, internals[code].type, slot, Extended(code)) {}

Failure::Failure(State state, Internal code, Slot const* slot)
    : Error(state, code, slot), from_(&slot->from()), to_(&slot->to()), flags_(slot->flags()) {}

Failure::Failure(State state, Type type, Slot const* slot, std::string const& mta, char const* reply,
                 std::size_t length)
    : Error(state, type, slot, mta, reply, length), from_(&slot->from()), to_(&slot->to()), flags_(slot->flags()) {}

Failure::Failure(State state, Type type, Slot const* slot, std::string const& mta, unsigned long code,
                 char const* reply, std::size_t length)
    : Error(state, type, slot, mta, code, reply, length), from_(&slot->from()), to_(&slot->to()),
      flags_(slot->flags()) {}

bool Failure::fallback() const {
    bool value;
    if (overridden("fallback", value)) return value;
    if (type() == Type::accepted) return false;
    if (individual()) return false;
    int intro = introError(flags_);
    if (intro == 1) return true;
    if (intro == 2) return false;
    int32_t reply = code();
    return reply < 400 || reply > 599;
}

Success::Success(State state, Type type, Slot const* slot, std::string const& mta, unsigned long code,
                 char const* reply, std::size_t length, bool dsn)
    : Base(state, type, slot, mta, code, reply, length), dsn_(dsn) {
    set("dsn", Tavolen::JSON::Value(dsn));
}

Success::Success(State state, Type type, Slot const* slot, std::string const& mta, bool dsn)
    : Base(state, type, slot, mta), dsn_(dsn) {
    set("dsn", Tavolen::JSON::Value(dsn));
}

} // namespace Result
