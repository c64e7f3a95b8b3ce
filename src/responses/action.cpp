#include "responses/action.h"
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include "network/localips/localips.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "base/toolbox/datetime.h"
#include "database/saver.h"
#include "dns/core/ip.h"
#include "email/message/options.h"
#include "responses/form.h"
#include "result/base.h"
#include "sql/core/rows.h"

namespace Responses {

using Tavolen::JSON::Value;

namespace {

// the text of a member: a string as it is, any other value as its JSON text; an absent or
// null member gives the fallback
std::string text(Value const& value, char const* name, char const* fallback = "") {
    Value member = value.get(name);
    if (member.type() == fjson_type_null) return fallback;
    return member.str();
}

// a number as an id: a number truncated, true as 1, a numeric string through strtol,
// anything else 0
long number(Value const& value) {
    switch (value.type()) {
    case fjson_type_double: return static_cast<long>(value.floating());
    case fjson_type_int: return static_cast<long>(value.numeric());
    case fjson_type_boolean: return value.boolean() ? 1 : 0;
    case fjson_type_string: return std::strtol(value.c_str(), nullptr, 10);
    default: return 0;
    }
}

// "yes", "true" or "on" in any case, or a decimal integer other than 0
bool textFlag(Value const& value, char const* name) {
    std::string flag = text(value, name);
    return Form::flag(&flag);
}

// a fresh copy, so that a document never shares a node with the action
Value copy(Value const& value) { return value.type() == fjson_type_null ? Value() : value.clone(true); }

void ensureObject(Value& document) {
    if (document.type() != fjson_type_object) document = Value(fjson_type_object);
}

// the member as an array, replacing anything else
Value arrayMember(Value& document, char const* name) {
    ensureObject(document);
    Value array = document.get(name);
    if (array.type() != fjson_type_array) {
        array = Value(fjson_type_array);
        document.set(name, array);
    }
    return array;
}

// removes, in place and keeping the order, every element that the test picks
template <typename Test>
void removeElements(Value& array, Test const& test) {
    size_t index = 0;
    while (index < array.size()) {
        if (test(array.get(int(index)))) array.remove(Tavolen::JSON::Pointer().child(std::to_string(index)));
        else ++index;
    }
}

std::optional<DNS::Ip> addressOf(Value const& value) {
    if (value.type() != fjson_type_string) return std::nullopt;
    return DNS::Ip::strict(value.c_str());
}

// the range of a removeip value: absent, empty or "0.0.0.0" is every IPv4 address, and an
// empty length is the single address
Tavolen::Dns::IpRange rangeOf(Value const& value) {
    std::string range = value.type() == fjson_type_string ? value.str() : text(value, "iprange");
    if (range.empty() || range == "0.0.0.0") range = "0.0.0.1/0";
    if (range.back() == '/') range.pop_back();
    return Tavolen::Dns::IpRange(range.c_str(), range.size());
}

// Sets the value at the pointer. The JSON library reads an empty token as the array
// index 0 and would turn an object on the way into an array, losing the document; an
// empty token here names the member with the empty name, as a stored property means it.
void place(Value& document, Tavolen::JSON::Pointer const& pointer, Value const& value) {
    auto const& parts = pointer.parts();
    bool empty = false;
    for (auto const& part : parts) empty = empty || part.str().empty();
    if (!empty) {
        document.set(pointer, value);
        return;
    }
    if (document.type() != fjson_type_object && document.type() != fjson_type_array)
        document = Value(fjson_type_object);
    Value current = document;
    for (size_t i = 0; i < parts.size(); ++i) {
        auto const& part = parts[i];
        bool last = i + 1 == parts.size();
        if (current.type() == fjson_type_array) {
            // within an array only an index or "-" names a place
            if (!part.wantsArray() || part.str().empty()) return;
            Tavolen::JSON::Pointer one = Tavolen::JSON::Pointer().child(part.str());
            if (last) {
                current.set(one, value);
                return;
            }
            Value next;
            if (!part.step(current, next) || (next.type() != fjson_type_object && next.type() != fjson_type_array)) {
                next = Value(fjson_type_object);
                current.set(one, next);
            }
            current = next;
            continue;
        }
        if (last) {
            current.set(part.str().c_str(), value);
            return;
        }
        Value next = current.get(part.str().c_str());
        if (next.type() != fjson_type_object && next.type() != fjson_type_array) {
            next = Value(fjson_type_object);
            current.set(part.str().c_str(), next);
        }
        current = next;
    }
}

// the action's keyword, for the warnings of the loader
void warn(Action const& action, char const* what) {
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
        << "[Responses] Response action " << action.id() << " (" << action.action() << "): " << what;
}

} // namespace

Tavolen::JSON::Pointer path(std::string const& text) {
    if (!text.empty() && text.front() == '/') return Tavolen::JSON::Pointer(text);
    std::string pointer = "/" + text;
    for (char& c : pointer)
        if (c == '.') c = '/';
    return Tavolen::JSON::Pointer(pointer);
}

// --- Action

Action::Action(Tavolen::Sql::Row const& row)
    : id_(static_cast<int32_t>(std::strtoul(row["id"].str().c_str(), nullptr, 10))), name_(row["name"].str()),
      action_(row["action"].str()) {}

Action::~Action() = default;

void Action::apply(Database::Saver* saver, Result::Base const& result, Email::NextAttempt& next, Value& message,
                   Value&) const {
    apply(saver, result, next, message);
}

void Action::apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, Value&) const {}

// --- property and patch actions

SetResultPropertyAction::SetResultPropertyAction(Tavolen::Sql::Row const& row, Value const& value)
    : Action(row), path_(path(text(value, "property", "null"))), value_(copy(value.get("value"))) {}
SetResultPropertyAction::~SetResultPropertyAction() = default;
void SetResultPropertyAction::apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, Value&,
                                    Value& document) const {
    place(document, path_, copy(value_));
}

UnsetResultPropertyAction::UnsetResultPropertyAction(Tavolen::Sql::Row const& row, Value const& value)
    : Action(row), path_(path(text(value, "property", "null"))) {}
UnsetResultPropertyAction::~UnsetResultPropertyAction() = default;
void UnsetResultPropertyAction::apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, Value&,
                                      Value& document) const {
    document.remove(path_);
}

SetPropertyAction::SetPropertyAction(Tavolen::Sql::Row const& row, Value const& value)
    : Action(row), path_(path(text(value, "property", "null"))), value_(copy(value.get("value"))) {}
SetPropertyAction::~SetPropertyAction() = default;
void SetPropertyAction::apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, Value& message) const {
    place(message, path_, copy(value_));
}

UnsetPropertyAction::UnsetPropertyAction(Tavolen::Sql::Row const& row, Value const& value)
    : Action(row), path_(path(text(value, "property", "null"))) {}
UnsetPropertyAction::~UnsetPropertyAction() = default;
void UnsetPropertyAction::apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, Value& message) const {
    message.remove(path_);
}

PatchAction::PatchAction(Tavolen::Sql::Row const& row, Value const& value) : Action(row), patch_(value.get("patch")) {}
PatchAction::~PatchAction() = default;
void PatchAction::apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, Value& message) const {
    message.apply(patch_);
}

PatchResultAction::PatchResultAction(Tavolen::Sql::Row const& row, Value const& value)
    : Action(row), patch_(value.get("patch")) {}
PatchResultAction::~PatchResultAction() = default;
void PatchResultAction::apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, Value&,
                              Value& document) const {
    document.apply(patch_);
}

// --- addresses

AddIpAction::AddIpAction(Tavolen::Sql::Row const& row, Value const& value) : Action(row) {
    ::IpAddresses addresses(value.type() == fjson_type_string ? value.str() : text(value, "ipaddress"));
    for (auto const& address : addresses.addresses()) addresses_.emplace_back(DNS::Printable(address).data());
}
AddIpAction::~AddIpAction() = default;
void AddIpAction::apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, Value& message) const {
    Value ips = arrayMember(message, "ips");
    for (auto const& address : addresses_) {
        Value text(address);
        if (!ips.contains(text)) ips.append(text);
    }
}

RemoveIpAction::RemoveIpAction(Tavolen::Sql::Row const& row, Value const& value) : Action(row), range_(rangeOf(value)) {}
RemoveIpAction::~RemoveIpAction() = default;
void RemoveIpAction::apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, Value& message) const {
    Value ips = message.get("ips");
    if (ips.type() != fjson_type_array) return;
    // an element that is no address cannot lie in the range: it stays
    removeElements(ips, [this](Value const& element) {
        std::optional<DNS::Ip> address = addressOf(element);
        return address && range_.contains(*address);
    });
}

// --- tags and pools

AddTagAction::AddTagAction(Tavolen::Sql::Row const& row, Value const& value) : Action(row), tag_(text(value, "tag")) {}
AddTagAction::~AddTagAction() = default;
void AddTagAction::apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, Value& message) const {
    Value tags = arrayMember(message, "tags");
    Value tag(tag_);
    if (!tags.contains(tag)) tags.append(tag);
}

RemoveTagAction::RemoveTagAction(Tavolen::Sql::Row const& row, Value const& value)
    : Action(row), tag_(text(value, "tag")) {}
RemoveTagAction::~RemoveTagAction() = default;
void RemoveTagAction::apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, Value& message) const {
    Value tags = message.get("tags");
    if (tags.type() != fjson_type_array) return;
    Value tag(tag_);
    removeElements(tags, [&tag](Value const& element) { return element.equals(tag); });
}

SetPoolAction::SetPoolAction(Tavolen::Sql::Row const& row, Value const& value) : Action(row), pool_(text(value, "pool")) {
    if (pool_.empty()) throw std::runtime_error("pool name cannot be empty");
}
SetPoolAction::~SetPoolAction() = default;
void SetPoolAction::apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, Value& message) const {
    ensureObject(message);
    message.set("pool", Value(pool_));
}

UnsetPoolAction::UnsetPoolAction(Tavolen::Sql::Row const& row) : Action(row) {}
UnsetPoolAction::~UnsetPoolAction() = default;
void UnsetPoolAction::apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, Value& message) const {
    if (message.type() == fjson_type_object) message.unset("pool");
}

// --- retry and fail

RetryAction::RetryAction(Tavolen::Sql::Row const& row, Value const& value)
    : Action(row), bindSource_(value.get("bind_source_ip").boolean()),
      bindTarget_(value.get("bind_target_ip").boolean()), delay_(0.0), individual_(value.get("individual").boolean()) {
    Value delay = value.get("delay");
    switch (delay.type()) {
    case fjson_type_double:
    case fjson_type_int: delay_ = delay.floating(); break;
    case fjson_type_boolean: delay_ = delay.boolean() ? 1.0 : 0.0; break;
    case fjson_type_string: delay_ = std::strtod(delay.c_str(), nullptr); break;
    default: break;
    }
    if (!std::isfinite(delay_)) delay_ = 0.0;
}
RetryAction::~RetryAction() = default;

void RetryAction::schedule(Email::NextAttempt& next, Value const& document) const {
    if (!(delay_ > 0.0)) return;
    Value time = document.get("time");
    Tavolen::Toolbox::DateTime base(time.type() == fjson_type_string ? time.c_str() : "");
    Tavolen::Toolbox::DateTime at(base.seconds() + delay_);
    if (char const* text = at.sql()) next.set("time", std::string(text), true);
}

void RetryAction::apply(Database::Saver*, Result::Base const&, Email::NextAttempt& next, Value&,
                        Value& document) const {
    schedule(next, document);
    // a member that an earlier action turned into something else than an address binds nothing
    if (bindSource_)
        if (auto address = addressOf(document.get("from"))) next.set("from", std::string(DNS::Printable(*address).data()), true);
    if (bindTarget_)
        if (auto address = addressOf(document.get("to"))) next.set("to", std::string(DNS::Printable(*address).data()), true);
}

void RetryAction::apply(Database::Saver*, Result::Base const& result, Email::NextAttempt& next, Value&) const {
    if (individual_) return;
    schedule(next, result);
}

FailAction::FailAction(Tavolen::Sql::Row const& row) : Action(row) {}
FailAction::~FailAction() = default;

void FailAction::end(Email::NextAttempt& next, Value& message) {
    if (next.value().type() == fjson_type_object) {
        next.clear(true);
        if (message.type() == fjson_type_object) message.unset("nextattempt");
    }
    next.state(Email::NextAttempt::Locked);
}

void FailAction::apply(Database::Saver*, Result::Base const&, Email::NextAttempt& next, Value& message) const {
    end(next, message);
}

// --- composite

CompositeAction::CompositeAction(Tavolen::Sql::Row const& row, Value const& value) : Action(row) {
    Value ids = value.get("ids");
    switch (ids.type()) {
    case fjson_type_null: break;
    case fjson_type_array:
        for (size_t i = 0; i < ids.size(); ++i) ids_.push_back(static_cast<uint32_t>(number(ids.get(int(i)))));
        break;
    case fjson_type_object: ids_.assign(ids.size(), 0); break;
    default: ids_.assign(ids.str().size(), 0); break;
    }
}
CompositeAction::~CompositeAction() = default;

bool CompositeAction::reaches(Action const* action) const {
    if (action == this) return true;
    for (auto const& member : actions_) {
        if (member.get() == action) return true;
        auto const* composite = dynamic_cast<CompositeAction const*>(member.get());
        if (composite && composite->reaches(action)) return true;
    }
    return false;
}

void CompositeAction::apply(Database::Saver* saver, Result::Base const& result, Email::NextAttempt& next,
                            Value& message, Value& document) const {
    for (auto const& action : actions_) action->apply(saver, result, next, message, document);
}

void CompositeAction::apply(Database::Saver* saver, Result::Base const& result, Email::NextAttempt& next,
                            Value& message) const {
    for (auto const& action : actions_) action->apply(saver, result, next, message);
}

// --- suppression and pause

AddSuppressionAction::AddSuppressionAction(Tavolen::Sql::Row const& row, Value const& value)
    : Action(row), code_(static_cast<int32_t>(number(value.get("code")))), extended_(text(value, "extended", "null")),
      description_(text(value, "description", "null")) {}
AddSuppressionAction::~AddSuppressionAction() = default;

void AddSuppressionAction::apply(Database::Saver* saver, Result::Base const&, Email::NextAttempt& next,
                                 Value& message) const {
    FailAction::end(next, message);
    Value recipient = message.get("recipient");
    if (recipient.type() != fjson_type_string || recipient.size() == 0 || !saver) return;
    std::string address = recipient.str();
    if (address.empty()) return;
    saver->suppress(address.c_str(), code_, extended_, description_);
}

PauseAction::PauseAction(Tavolen::Sql::Row const& row, Value const& value)
    : Action(row), source_(textFlag(value, "source")), target_(textFlag(value, "target")),
      cluster_(textFlag(value, "cluster")),
      expire_(static_cast<int32_t>(std::strtol(text(value, "expire").c_str(), nullptr, 10))) {}
PauseAction::~PauseAction() = default;

void PauseAction::apply(Database::Saver* saver, Result::Base const& result, Email::NextAttempt&, Value&,
                        Value& document) const {
    if (!saver) return;
    std::string from = source_ ? text(document, "from") : std::string();
    std::string to = target_ ? text(document, "to") : std::string();
    // 0 is a pause without end, as in the pauses table
    long expiry = expire_ == 0 ? 0 : static_cast<long>(std::trunc(result.time())) + static_cast<long>(expire_);
    saver->pause(from, to, "", cluster_, expiry);
}

// --- the keywords, in the order they are tested

std::shared_ptr<Action> makeAction(Tavolen::Sql::Row const& row, Value const& value) {
    std::string keyword = row["action"].str();
    if (keyword == "setresultproperty") return std::make_shared<SetResultPropertyAction>(row, value);
    if (keyword == "unsetresultproperty") return std::make_shared<UnsetResultPropertyAction>(row, value);
    if (keyword == "setproperty") return std::make_shared<SetPropertyAction>(row, value);
    if (keyword == "unsetproperty") return std::make_shared<UnsetPropertyAction>(row, value);
    if (keyword == "patch") return std::make_shared<PatchAction>(row, value);
    if (keyword == "patchresult") return std::make_shared<PatchResultAction>(row, value);
    if (keyword == "addip") return std::make_shared<AddIpAction>(row, value);
    if (keyword == "removeip") return std::make_shared<RemoveIpAction>(row, value);
    if (keyword == "addtag") return std::make_shared<AddTagAction>(row, value);
    if (keyword == "removetag") return std::make_shared<RemoveTagAction>(row, value);
    if (keyword == "retry") return std::make_shared<RetryAction>(row, value);
    if (keyword == "fail") return std::make_shared<FailAction>(row);
    if (keyword == "setpool") return std::make_shared<SetPoolAction>(row, value);
    if (keyword == "unsetpool") return std::make_shared<UnsetPoolAction>(row);
    if (keyword == "composite") return std::make_shared<CompositeAction>(row, value);
    if (keyword == "addsuppression") return std::make_shared<AddSuppressionAction>(row, value);
    if (keyword == "pause") {
        auto pause = std::make_shared<PauseAction>(row, value);
        // neither side would pause all delivery (cluster-wide with cluster) on one reply
        if (!pause->source() && !pause->target()) {
            warn(*pause, "Source and target cannot both be false; the action is not loaded");
            return nullptr;
        }
        return pause;
    }
    return nullptr;
}

} // namespace Responses
