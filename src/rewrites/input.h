#pragma once
// A condition or an action of a rewrite trigger as posted through the management
// interface, checked before a row is written: the keyword for the "type" column of
// rewrite_conditions or the "action" column of rewrite_actions, and a JSON object whose
// text (text()) goes into their "value" column. The checks are those the form can make;
// the loader examines the rest when it builds the condition or action.
#include <string>
#include "base/json/value.h"

namespace Tavolen::Httpd {
class Variables;
}

namespace Rewrites {

class ParsedCondition {
public:
    // Reads "type" and the variables of its keyword. Throws std::runtime_error with the
    // text to answer the request with: "type not set", "invalid parameters", "No fields
    // to access." or "Invalid JSON pointer". The variables must outlive the object.
    explicit ParsedCondition(Tavolen::Httpd::Variables const& variables);
    ParsedCondition(ParsedCondition const&) = delete;
    ParsedCondition& operator=(ParsedCondition const&) = delete;
    virtual ~ParsedCondition();

    // the keyword (held by the variables)
    std::string const& type() const { return *type_; }
    // always a JSON object
    Tavolen::JSON::Value const& json() const { return json_; }
    // the object as JSON text, for the "value" column
    std::string text() const { return json_.str(); }

private:
    std::string const* type_ = nullptr;
    Tavolen::JSON::Value json_;
};

class Value {
public:
    // Reads "action" and the variables of its keyword. Throws std::runtime_error with the
    // text to answer the request with: "action not set" or "invalid parameters". The
    // variables must outlive the object. The smarthost's "username" and "password" are
    // kept in clear (they are replayed to the smarthost): never log text().
    explicit Value(Tavolen::Httpd::Variables const& variables);
    Value(Value const&) = delete;
    Value& operator=(Value const&) = delete;
    virtual ~Value();

    // the keyword (held by the variables)
    std::string const& action() const { return *action_; }
    // always a JSON object
    Tavolen::JSON::Value const& json() const { return json_; }
    // the object as JSON text, for the "value" column
    std::string text() const { return json_.str(); }

private:
    std::string const* action_ = nullptr;
    Tavolen::JSON::Value json_;
};

} // namespace Rewrites
