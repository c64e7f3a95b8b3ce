#include "rewrites/input.h"
#include <stdexcept>
#include "responses/form.h"
#include "rewrites/actions.h"
#include "rewrites/conditions.h"

namespace Rewrites {

namespace Form = Responses::Form;
using Json = Tavolen::JSON::Value;
using Tavolen::Httpd::Variables;

namespace {

// an object with the variable's text as its one member, refused (null) when absent
Json requiredMember(Variables const& variables, char const* name) {
    if (!Form::text(variables, name)) return Json();
    return Form::member(variables, name);
}

Json smarthost(Variables const& variables) {
    Json result(fjson_type_object);
    result.set("hostname", Form::string(Form::text(variables, "hostname")));
    // a port outside the range of ports would connect elsewhere once cut to 16 bits
    long port = Form::number(Form::text(variables, "port"));
    if (port < 0 || port > 65535) return Json();
    result.set("port", Json(int(port)));
    std::string const* username = Form::text(variables, "username");
    if (username && !username->empty()) result.set("username", Form::string(username));
    std::string const* password = Form::text(variables, "password");
    if (password && !password->empty()) result.set("password", Form::string(password));
    return result;
}

Json delay(Variables const& variables) {
    long seconds = Form::number(Form::text(variables, "delay"));
    if (seconds < 1) return Json();
    Json result(fjson_type_object);
    result.set("delay", Json(Form::saturated(seconds)));
    return result;
}

// the property, then a pattern type that must be there, then the pattern
Json matches(Variables const& variables) {
    Json result = PropertyCondition::parse(variables);
    std::string const* type = Form::text(variables, "pattern-type");
    if (!type) return Json();
    result.set("pattern", Form::string(Form::text(variables, "pattern")));
    result.set("pattern-type", Form::string(type));
    return result;
}

} // namespace

// --- the parameters of the keywords with more involved checks

Json PropertyCondition::parse(Variables const& variables) { return Form::propertyMember(variables, false); }

Json PropertyEqualsCondition::parse(Variables const& variables) { return Form::propertyMember(variables, true); }

Json PropertyContainsCondition::parse(Variables const& variables) { return PropertyEqualsCondition::parse(variables); }

Json SetPoolAction::parse(Variables const& variables) { return Form::pool(variables); }

Json SetJsonPropertyAction::parse(Variables const& variables) {
    try {
        std::string const* path = Form::text(variables, "path");
        if (!path) return Json();
        // throws "Invalid JSON pointer" for a text without its leading slash; the empty
        // text is the whole document
        Tavolen::JSON::Pointer pointer(*path);
        std::string const* value = Form::text(variables, "value");
        if (!value) return Json();
        // strict: text after the value or a syntax error throws; an unfinished value is null
        Tavolen::JSON::Parsed parsed(*value);
        Json result(fjson_type_object);
        result.set("path", Form::string(path));
        result.set("value", parsed.value());
        return result;
    } catch (std::exception const&) {
        return Json();
    }
}

Json PatchJsonAction::parse(Variables const& variables) { return Form::patchMember(variables); }

// --- the posted condition and action

ParsedCondition::ParsedCondition(Variables const& variables) {
    type_ = Form::text(variables, "type");
    if (!type_) throw std::runtime_error("type not set");
    std::string const& keyword = *type_;
    if (keyword == "json-property-equals" || keyword == "json-property-not-equals")
        json_ = PropertyEqualsCondition::parse(variables);
    else if (keyword == "json-property-matches") json_ = matches(variables);
    else if (keyword == "json-property-contains" || keyword == "json-property-not-contains")
        json_ = PropertyContainsCondition::parse(variables);
    else if (keyword == "envelope-equals" || keyword == "envelope-contains" || keyword == "subject-equals" ||
             keyword == "subject-contains")
        json_ = Form::member(variables, "value");
    if (json_.type() != fjson_type_object) Form::refuse();
}

ParsedCondition::~ParsedCondition() = default;

Value::Value(Variables const& variables) {
    action_ = Form::text(variables, "action");
    if (!action_) throw std::runtime_error("action not set");
    std::string const& keyword = *action_;
    if (keyword == "addip" || keyword == "setip") json_ = Form::member(variables, "ipaddress");
    else if (keyword == "removeip") json_ = Form::member(variables, "iprange");
    else if (keyword == "smarthost") json_ = smarthost(variables);
    else if (keyword == "setpool") json_ = SetPoolAction::parse(variables);
    else if (keyword == "unsetpool" || keyword == "fail") json_ = Json(fjson_type_object);
    else if (keyword == "addtag" || keyword == "removetag") json_ = requiredMember(variables, "tag");
    else if (keyword == "delay") json_ = delay(variables);
    else if (keyword == "setjsonproperty") json_ = SetJsonPropertyAction::parse(variables);
    else if (keyword == "unsetjsonproperty") json_ = Form::member(variables, "path");
    else if (keyword == "patchjson") json_ = PatchJsonAction::parse(variables);
    if (json_.type() != fjson_type_object) Form::refuse();
}

Value::~Value() = default;

} // namespace Rewrites
