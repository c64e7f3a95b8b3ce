#include "result/base.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include "base/toolbox/datetime.h"
#include "capacity/flags.h"
#include "dns/resolver/ipaddress.h"
#include "result/extended.h"
#include "result/slot.h"
#include "status/core/errors.h"

namespace Result {

using Tavolen::JSON::Name;
using Tavolen::JSON::Value;

namespace {

bool unspecified(Tavolen::Dns::IpAddress const& address) {
    for (std::size_t i = 0; i < address.size(); ++i)
        if (address.data()[i] != 0) return false;
    return true;
}

// The members of an authentication report that may be shown: the mechanism and the
// user name. Anything else the client might hold (a password, an AUTH response) stays
// out of the result, which is logged and published.
Value authenticationReport(Value const& reported) {
    switch (reported.type()) {
    case fjson_type_null: return Value();
    case fjson_type_boolean: return reported;
    case fjson_type_object: {
        Value report(fjson_type_object);
        for (char const* name : {"mechanism", "username", "user"})
            if (reported.contains(name)) report.set(name, reported.get(name).clone(true));
        return report;
    }
    default:
        // a bare text or number could be anything: leave it out
        return Value();
    }
}

} // namespace

std::string address(Tavolen::Dns::IpAddress const& address) {
    char text[INET6_ADDRSTRLEN] = {};
    int family = address.version() == 6 ? AF_INET6 : AF_INET;
    if (address.version() != 4 && address.version() != 6) {
        errno = EAFNOSUPPORT;
        throw std::runtime_error(std::strerror(errno));
    }
    if (!inet_ntop(family, address.data(), text, sizeof text)) throw std::runtime_error(std::strerror(errno));
    return text;
}

// --- construction

Base::Base(Value const& document) : Value(document) {
    auto textOf = [&](char const* name) -> std::string {
        Value member = get(name);
        if (member.type() == fjson_type_null) return std::string();
        return member.str();
    };
    Value stateMember = get("state");
    state_ = stateMember.type() == fjson_type_null ? State::unknown : Result::state(textOf("state").c_str());
    Value typeMember = get("result");
    type_ = typeMember.type() == fjson_type_null ? Type::invalid : Result::type(textOf("result").c_str());
    Value timeMember = get("time");
    time_ = timeMember.type() == fjson_type_null ? 0.0 : Tavolen::Toolbox::DateTime(textOf("time").c_str()).seconds();
}

Base::Base(State state, Type type, double time) : Value(fjson_type_object), state_(state), type_(type), time_(time) {
    begin();
}

void Base::begin() {
    set(Name("state"), Value(text(state_)));
    set(Name("result"), Value(text(type_)));
    set(Name("time"), Value(Tavolen::Toolbox::DateTime(time_).sql(false)));
}

void Base::add(Extended const& extended) {
    if (!extended.status.empty()) set(Name("status"), Value(extended.status));
    set(Name("description"), extended.description ? Value(extended.description, extended.length) : Value());
}

Base::Base(State state, Type type, double time, Status::Error const& rule) : Base(state, type, time) {
    set(Name("code"), rule.code);
    set(Name("status"), rule.extended);
    set(Name("description"), rule.description);
    if (!unspecified(rule.source)) set(Name("from"), Value(address(rule.source)));
}

Base::Base(State state, Type type, double time, Extended const& extended) : Base(state, type, time) { add(extended); }

Base::Base(State state, Type type, double time, unsigned long code, Extended const& extended)
    : Base(state, type, time, extended) {
    set(Name("code"), Value(code));
}

Base::Base(State state, Type type, double time, Tavolen::Dns::IpAddress const& from, Tavolen::Dns::IpAddress const& to,
           Value const& authentication, Value const& cipher, Value const& certificate)
    : Base(state, type, time) {
    // both texts first: an address without text form leaves no result behind
    std::string local = address(from), remote = address(to);
    set(Name("from"), Value(local));
    set(Name("to"), Value(remote));
    Value report = authenticationReport(authentication);
    if (report.type() != fjson_type_null) set(Name("authentication"), report);
    if (cipher.type() != fjson_type_null) set(Name("cipher"), cipher);
    if (certificate.type() != fjson_type_null) set(Name("certificate"), certificate);
}

Base::Base(State state, Type type, Slot const* slot)
    : Base(state, type, slot->now(), slot->from(), slot->to(), slot->authentication(), slot->cipher(),
           slot->certificate()) {
    connection(slot);
}

void Base::connection(Slot const* slot) {
    set(Name("messages"), Value(static_cast<unsigned long long>(slot->messages())));
    Value sent(fjson_type_object);
    sent.set(Name("connection"), Value(static_cast<unsigned long long>(slot->bytes())));
    uint64_t data = slot->dataBytes();
    if (data != 0) sent.set(Name("data"), Value(static_cast<unsigned long long>(data)));
    set(Name("sent"), sent);
}

Base::Base(State state, Type type, Slot const* slot, Extended const& extended) : Base(state, type, slot) {
    add(extended);
}

Base::Base(State state, Type type, Slot const* slot, std::string const& mta, char const* reply, std::size_t length)
    : Base(state, type, slot, Extended(reply, length)) {
    set(Name("mta"), Value(mta));
}

Base::Base(State state, Type type, Slot const* slot, std::string const& mta, unsigned long code, char const* reply,
           std::size_t length)
    : Base(state, type, slot, mta, reply, length) {
    set(Name("code"), Value(code));
}

Base::Base(State state, Type type, Slot const* slot, std::string const& mta) : Base(state, type, slot) {
    set(Name("mta"), Value(mta));
}

// --- classifiers

bool Base::overridden(char const* name, bool& value) const {
    if (!contains(name)) return false;
    value = get(name).boolean();
    return true;
}

int32_t Base::code() const { return static_cast<int32_t>(get("code").numeric()); }

int Base::introError(Capacity::Flags const& flags) { return flags.value(Capacity::Flags::INTRO_ERROR); }

bool Base::individual() const {
    bool value;
    if (overridden("individual", value)) return value;
    if (type_ == Type::accepted) return true;
    switch (state_) {
    case State::dns:
    case State::bind:
    case State::connect:
    case State::handshake:
    case State::intro:
    case State::ehlo:
    case State::helo:
    case State::starttls: return false;
    default: return true;
    }
}

bool Base::strange() const {
    bool value;
    if (overridden("strange", value)) return value;
    if (type_ == Type::accepted) return false;
    switch (state_) {
    case State::storage:
    case State::connect:
    case State::responsive:
    case State::personalize: return false;
    default: break;
    }
    if (type_ == Type::lost) return state_ != State::rset && state_ != State::close;
    return type_ == Type::timeout || type_ == Type::invalid;
}

bool Base::greylisted(Capacity::Flags const& flags) const {
    bool value;
    if (overridden("greylisted", value)) return value;
    if (type_ != Type::error) return false;
    int32_t reply = code();
    if (reply < 400 || reply > 499) return false;
    if (introError(flags) != 0 && !individual()) return false;
    Value from = get("from"), to = get("to");
    return from.type() != fjson_type_null && to.type() != fjson_type_null;
}

bool Base::fatal(Capacity::Flags const& flags) const {
    bool value;
    if (overridden("fatal", value)) return value;
    if (type_ == Type::accepted) return false;
    // a connection lost or a peer that stopped answering is temporary whatever the
    // client was doing meanwhile (preparing the next message included)
    if (type_ == Type::lost || type_ == Type::timeout) return false;
    switch (state_) {
    case State::storage:
    case State::personalize: {
        // what the peer said while the next message was prepared is the peer's, and
        // temporary unless it says otherwise; the message's own faults are final
        int32_t reply = code();
        if (reply >= 400 && reply <= 499) return false;
        return true;
    }
    case State::process:
    case State::bind: return true;
    case State::dns:
        if (type_ == Type::error) return true;
        break;
    default: break;
    }
    if (greylisted(flags)) return false;
    return type_ == Type::error;
}

} // namespace Result
