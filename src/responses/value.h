#pragma once
// A response action as posted through the management interface, checked before anything
// is stored: the keyword for the "action" column of response_actions and a JSON object of
// parameters whose text (text()) goes into its "value" column. The checks are those that
// the form can make; the loader examines the rest when it builds the action.
#include <string>
#include "base/json/value.h"

namespace Tavolen::Httpd {
class Variables;
}

namespace Responses {

class Value {
public:
    // Reads "action" and the variables of its keyword. Throws std::runtime_error with the
    // text to answer the request with: "action not set", "invalid parameters", "No fields
    // to access.", "Invalid JSON pointer", "ids are not valid", "array must have purely
    // numeric contents", "delay cannot be negative", "Source and target cannot both be
    // false" or "Expire cannot be negative". The variables must outlive the value.
    explicit Value(Tavolen::Httpd::Variables const& variables);
    Value(Value const&) = delete;
    Value& operator=(Value const&) = delete;
    virtual ~Value();

    // the keyword (held by the variables)
    std::string const& action() const { return *action_; }
    // the parameters: always a JSON object
    Tavolen::JSON::Value const& value() const { return value_; }
    // the parameters as JSON text, for the "value" column
    std::string text() const { return value_.str(); }

private:
    std::string const* action_ = nullptr;
    Tavolen::JSON::Value value_;
};

} // namespace Responses
