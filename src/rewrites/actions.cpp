#include "rewrites/actions.h"
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include "network/localips/localips.h"
#include "email/message/message.h"
#include "sql/core/rows.h"

namespace Rewrites {

using Tavolen::JSON::Value;

namespace {

// a member's text: a string as it is, null (or absent) as the empty text, any other
// value as its JSON text
std::string textOf(Value const& value) { return value.type() == fjson_type_null ? std::string() : value.str(); }
std::string member(Value const& value, char const* name) {
    return value.type() == fjson_type_object ? textOf(value.get(name)) : std::string();
}

int64_t cell(Tavolen::Sql::Row const& row, char const* name) { return std::strtoll(row[name].str().c_str(), nullptr, 10); }

// the value itself when it is a string, else the named member
std::string stringOr(Value const& value, char const* name) {
    return value.type() == fjson_type_string ? value.str() : member(value, name);
}

std::vector<Tavolen::Dns::IpAddress> addressList(Value const& value) {
    return ::IpAddresses(stringOr(value, "ipaddress")).addresses();
}

Tavolen::Dns::IpRange rangeOf(Value const& value) {
    std::string text = stringOr(value, "iprange");
    if (text.empty() || text == "0.0.0.0") text = "0.0.0.1/0";
    return Tavolen::Dns::IpRange(text.c_str(), text.size());
}

Tavolen::JSON::Pointer pointerOf(Value const& value) { return Tavolen::JSON::Pointer(member(value, "path")); }

Tavolen::JSON::Patch patchOf(Value const& value) {
    Value patch = value.type() == fjson_type_object ? value.get("patch") : Value();
    if (patch.type() != fjson_type_array) throw std::runtime_error("not a valid json patch");
    return Tavolen::JSON::Patch(patch);
}

double delayOf(Value const& value) {
    Value delay = value.type() == fjson_type_object ? value.get("delay") : Value();
    switch (delay.type()) {
    case fjson_type_int:
    case fjson_type_double: return delay.floating();
    case fjson_type_string: return std::strtod(delay.str().c_str(), nullptr);
    case fjson_type_boolean: return delay.boolean() ? 1.0 : 0.0;
    default: return 0.0;
    }
}

Tavolen::JSON::Pointer const& poolPointer() {
    static Tavolen::JSON::Pointer const pointer("/pool");
    return pointer;
}
Tavolen::JSON::Pointer const& tagsPointer() {
    static Tavolen::JSON::Pointer const pointer("/tags");
    return pointer;
}

} // namespace

Action::Action(Tavolen::Sql::Row const& row) : begin_(cell(row, "begin")), until_(cell(row, "until")) {}
Action::~Action() = default;

bool Action::within(double time) const {
    if (begin_ != 0 && double(begin_) > time) return false;
    if (until_ != 0 && time > double(until_)) return false;
    return true;
}

AddIpAction::AddIpAction(Tavolen::Sql::Row const& row, Value const& value)
    : Action(row), addresses_(addressList(value)) {}

unsigned int AddIpAction::apply(std::shared_ptr<Email::Message> const& message) const {
    for (auto const& address : addresses_) message->ips().add(address);
    return 0;
}

SetIpAction::SetIpAction(Tavolen::Sql::Row const& row, Value const& value)
    : Action(row), addresses_(addressList(value)) {}

unsigned int SetIpAction::apply(std::shared_ptr<Email::Message> const& message) const {
    message->ips().remove(Tavolen::Dns::IpRange("0.0.0.1/0"));
    for (auto const& address : addresses_) message->ips().add(address);
    return 0;
}

RemoveIpAction::RemoveIpAction(Tavolen::Sql::Row const& row, Value const& value) : Action(row), range_(rangeOf(value)) {}

unsigned int RemoveIpAction::apply(std::shared_ptr<Email::Message> const& message) const {
    message->ips().remove(range_);
    return 0;
}

SetPoolAction::SetPoolAction(Tavolen::Sql::Row const& row, Value const& value)
    : Action(row), pool_(member(value, "pool")) {
    if (pool_.empty()) throw std::runtime_error("pool name cannot be empty");
}

unsigned int SetPoolAction::apply(std::shared_ptr<Email::Message> const& message) const {
    message->patched().set(poolPointer(), Value(pool_));
    return 0;
}

SmarthostAction::SmarthostAction(Tavolen::Sql::Row const& row, Value const& value) : Action(row), value_(value) {}

unsigned int SmarthostAction::apply(std::shared_ptr<Email::Message> const& message) const {
    message->smarthost().replace(value_);
    return 0;
}

UnsetPoolAction::UnsetPoolAction(Tavolen::Sql::Row const& row, Value const&) : Action(row) {}

unsigned int UnsetPoolAction::apply(std::shared_ptr<Email::Message> const& message) const {
    message->patched().set(poolPointer(), Value());
    return 0;
}

AddTagAction::AddTagAction(Tavolen::Sql::Row const& row, Value const& value) : Action(row), tag_(member(value, "tag")) {}

unsigned int AddTagAction::apply(std::shared_ptr<Email::Message> const& message) const {
    Value tags = message->document().get("tags");
    Value updated(fjson_type_array);
    if (tags.type() == fjson_type_array) {
        for (size_t i = 0; i < tags.size(); ++i) {
            Value element = tags.get(int(i));
            if (element.type() == fjson_type_string && element.str() == tag_) return 0;
            updated.append(element.clone(true));
        }
    }
    updated.append(Value(tag_));
    message->patched().set(tagsPointer(), updated);
    return 0;
}

RemoveTagAction::RemoveTagAction(Tavolen::Sql::Row const& row, Value const& value)
    : Action(row), tag_(member(value, "tag")) {}

unsigned int RemoveTagAction::apply(std::shared_ptr<Email::Message> const& message) const {
    Value tags = message->document().get("tags");
    if (tags.type() != fjson_type_array) return 0;
    Value updated(fjson_type_array);
    for (size_t i = 0; i < tags.size(); ++i) {
        Value element = tags.get(int(i));
        if (element.type() == fjson_type_string && element.str() == tag_) continue;
        updated.append(element.clone(true));
    }
    message->patched().set(tagsPointer(), updated);
    return 0;
}

FailAction::FailAction(Tavolen::Sql::Row const& row, Value const&) : Action(row) {}

unsigned int FailAction::apply(std::shared_ptr<Email::Message> const& message) const {
    Email::NextAttempt& next = message->nextAttempt();
    if (next.value().type() != fjson_type_null) next.clear(true);
    else next.state(Email::NextAttempt::Locked);
    return ToOutbox;
}

DelayAction::DelayAction(Tavolen::Sql::Row const& row, Value const& value) : Action(row), delay_(delayOf(value)) {}

unsigned int DelayAction::apply(std::shared_ptr<Email::Message> const& message) const {
    if (delay_ > 0) {
        std::time_t when = std::time(nullptr) + static_cast<std::time_t>(delay_);
        std::tm parts{};
        gmtime_r(&when, &parts);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
        message->nextAttempt().set("time", std::string(text), true);
    }
    return ToOutbox;
}

SetJsonPropertyAction::SetJsonPropertyAction(Tavolen::Sql::Row const& row, Value const& value)
    : Action(row), path_(pointerOf(value)),
      value_(value.type() == fjson_type_object ? value.get("value") : Value()) {}

unsigned int SetJsonPropertyAction::apply(std::shared_ptr<Email::Message> const& message) const {
    if (!path_.parts().empty()) message->patched().set(path_, value_);
    return 0;
}

UnsetJsonPropertyAction::UnsetJsonPropertyAction(Tavolen::Sql::Row const& row, Value const& value)
    : Action(row), path_(pointerOf(value)) {}

unsigned int UnsetJsonPropertyAction::apply(std::shared_ptr<Email::Message> const& message) const {
    if (!path_.parts().empty()) message->patched().remove(path_);
    return 0;
}

PatchJsonAction::PatchJsonAction(Tavolen::Sql::Row const& row, Value const& value) : Action(row), patch_(patchOf(value)) {}

unsigned int PatchJsonAction::apply(std::shared_ptr<Email::Message> const& message) const {
    return message->patched().patch(patch_) ? 0 : ToOutbox;
}

std::shared_ptr<Action> makeAction(std::string const& keyword, Tavolen::Sql::Row const& row, Value const& value) {
    if (keyword == "addip") return std::make_shared<AddIpAction>(row, value);
    if (keyword == "setip") return std::make_shared<SetIpAction>(row, value);
    if (keyword == "removeip") return std::make_shared<RemoveIpAction>(row, value);
    if (keyword == "setpool") return std::make_shared<SetPoolAction>(row, value);
    if (keyword == "smarthost") return std::make_shared<SmarthostAction>(row, value);
    if (keyword == "unsetpool") return std::make_shared<UnsetPoolAction>(row, value);
    if (keyword == "addtag") return std::make_shared<AddTagAction>(row, value);
    if (keyword == "removetag") return std::make_shared<RemoveTagAction>(row, value);
    if (keyword == "fail") return std::make_shared<FailAction>(row, value);
    if (keyword == "delay") return std::make_shared<DelayAction>(row, value);
    if (keyword == "setjsonproperty") return std::make_shared<SetJsonPropertyAction>(row, value);
    if (keyword == "unsetjsonproperty") return std::make_shared<UnsetJsonPropertyAction>(row, value);
    if (keyword == "patchjson") return std::make_shared<PatchJsonAction>(row, value);
    throw std::range_error("no matching class type found");
}

} // namespace Rewrites
