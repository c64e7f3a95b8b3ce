/*
 * Checks a posted response action and turns its form variables into a keyword and a JSON object of
 * parameters. The Value constructor picks the parser by keyword, either a Form helper or the
 * static parse() of the action's class, and every path ends in the same test that the result is an
 * object. Bad input leaves by an exception, so a Value that exists has passed its checks. It keeps
 * a pointer to the keyword inside the variables rather than a copy.
 */
#include "responses/value.h"
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include "responses/action.h"
#include "responses/form.h"

namespace Responses {

using Tavolen::Httpd::Variables;

namespace {

// the delay of a retry as a whole number of seconds, or 0 when it cannot be one
long long delayOf(JsonValue const& delay) {
    switch (delay.type()) {
    case fjson_type_int: return delay.numeric();
    case fjson_type_double: {
        double seconds = delay.floating();
        // held within range before the cut toward zero
        if (seconds >= 2147483647.0) return INT32_MAX;
        // Converting a double that does not fit the integer type is undefined, so both ends are
        // clamped first: 1e12 becomes 2147483647.
        if (seconds <= -2147483648.0) return INT32_MIN;
        // 59.9 gives 59, and 0.9 gives 0, which RetryAction::parse() then refuses.
        return static_cast<long long>(seconds);
    }
    // Leading digits are enough: "300s" reads as 300, while a text without a number reads as 0.
    case fjson_type_string: return std::strtoll(delay.c_str(), nullptr, 10);
    case fjson_type_boolean: return delay.boolean() ? 1 : 0;
    default: return 0;
    }
}

} // namespace

// --- the parameters of the keywords with more involved checks

JsonValue PatchResultAction::parse(Variables const& variables) { return Form::patchMember(variables); }

JsonValue RetryAction::parse(Variables const& variables) {
    long long delay = delayOf(Form::lenient(Form::text(variables, "delay")));
    // Zero is refused as well. That also catches null, arrays, objects and texts without a number,
    // since delayOf() turns all of them into 0.
    if (delay < 1) throw std::runtime_error("delay cannot be negative");
    // the on/off words of every other flag (the pause's source and target too)
    auto truth = [&variables](char const* name) { return JsonValue(Form::flag(Form::text(variables, name))); };
    JsonValue result(fjson_type_object);
    result.set("individual", truth("individual"));
    result.set("delay", JsonValue(Form::saturated(delay)));
    result.set("bind_source_ip", truth("bind_source_ip"));
    result.set("bind_target_ip", truth("bind_target_ip"));
    return result;
}

JsonValue SetPoolAction::parse(Variables const& variables) { return Form::pool(variables); }

JsonValue CompositeAction::parse(Variables const& variables) {
    JsonValue ids = Form::lenient(Form::text(variables, "ids"));
    // The limit is tested before the loop, so an oversized list is not walked. An empty array
    // passes.
    if (ids.type() != fjson_type_array || ids.size() > Form::maxElements) throw std::runtime_error("ids are not valid");
    // The string "3" or the number 3.0 is refused. Whether an action with the id exists is not
    // asked here; Settings::resolveComposites() skips unknown ids at load time.
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids.get(int(i)).type() != fjson_type_int)
            throw std::runtime_error("array must have purely numeric contents");
    JsonValue result(fjson_type_object);
    result.set("ids", ids);
    return result;
}

// Writes the same three members whatever was posted and makes no check of its own on their
// contents.
JsonValue AddSuppressionAction::parse(Variables const& variables) {
    JsonValue result(fjson_type_object);
    for (char const* name : {"code", "extended", "description"})
        result.set(name, Form::string(Form::text(variables, name)));
    return result;
}

JsonValue PauseAction::parse(Variables const& variables) {
    std::string const* source = Form::text(variables, "source");
    std::string const* target = Form::text(variables, "target");
    std::string const* cluster = Form::text(variables, "cluster");
    std::string const* expire = Form::text(variables, "expire");
    // the reading of the loader, so that what passes here also loads
    if (!Form::flag(source) && !Form::flag(target))
        throw std::runtime_error("Source and target cannot both be false");
    // the loader keeps the seconds as a signed 32-bit number: a larger one would turn negative
    long seconds = Form::number(expire);
    // Both ends of the range answer with the same text. Unlike the delay of a retry, 0 is accepted
    // here, and so is 2147483647.
    if (seconds < 0 || seconds > INT32_MAX) throw std::runtime_error("Expire cannot be negative");
    JsonValue result(fjson_type_object);
    // The stored members come from the posted texts, not from the flags and the number worked out
    // above, which serve only the checks.
    result.set("source", Form::string(source));
    result.set("target", Form::string(target));
    result.set("cluster", Form::string(cluster));
    result.set("expire", Form::string(expire));
    return result;
}

// --- the posted action

Value::Value(Variables const& variables) {
    // Points into the variables, which is why they must outlive this object.
    action_ = Form::text(variables, "action");
    if (!action_) throw std::runtime_error("action not set");
    std::string const& keyword = *action_;
    // Keywords are matched case-sensitively. Both spellings of a pair share one parser, but
    // action() returns the one that was posted; it is not changed to a common form.
    if (keyword == "setresultproperty" || keyword == "setproperty") value_ = Form::propertyMember(variables, true);
    else if (keyword == "unsetresultproperty" || keyword == "unsetproperty")
        value_ = Form::propertyMember(variables, false);
    else if (keyword == "patch" || keyword == "patchresult") value_ = PatchResultAction::parse(variables);
    else if (keyword == "addip") value_ = Form::member(variables, "ipaddress");
    else if (keyword == "removeip") value_ = Form::member(variables, "iprange");
    else if (keyword == "addtag" || keyword == "removetag") value_ = Form::member(variables, "tag");
    else if (keyword == "retry") value_ = RetryAction::parse(variables);
    else if (keyword == "fail" || keyword == "unsetpool") value_ = JsonValue(fjson_type_object);
    else if (keyword == "setpool") value_ = SetPoolAction::parse(variables);
    else if (keyword == "composite") value_ = CompositeAction::parse(variables);
    else if (keyword == "addsuppression") value_ = AddSuppressionAction::parse(variables);
    else if (keyword == "pause") value_ = PauseAction::parse(variables);
    // An unknown keyword matches no branch and leaves value_ as it was default-constructed, so it
    // is refused here, as is a parser result of another type. "fail" and "unsetpool" take no
    // parameters and pass with an empty object. This test is what lets value() promise an object.
    if (value_.type() != fjson_type_object) Form::refuse();
}

Value::~Value() = default;

} // namespace Responses
