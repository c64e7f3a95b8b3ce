#include "rewrites/conditions.h"
#include <fnmatch.h>
#include <stdexcept>
#include <string.h>
#include <strings.h>
#include "database/statements.h"
#include "email/message/message.h"
#include "responses/action.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"

namespace Rewrites {

using Tavolen::JSON::Value;

namespace {

// a string as it is, any other value as its JSON text, an absent member "null"
std::string text(Value const& value) { return value.str(); }
std::string member(Value const& value, char const* name) { return value.get(name).str(); }

Tavolen::JSON::Pointer const& subjectPointer() {
    static Tavolen::JSON::Pointer const pointer("/extracted/subject");
    return pointer;
}

// the value at a pointer of the message document, null when the pointer does not match
Value valueAt(Email::Message const& message, Tavolen::JSON::Pointer const& pointer) {
    Value found;
    if (!pointer.resolve(message.document(), found)) return Value();
    return found;
}

} // namespace

Condition::~Condition() = default;

// --- property conditions

PropertyCondition::PropertyCondition(Value const& value) : property_(Responses::path(member(value, "property"))) {}
PropertyCondition::~PropertyCondition() = default;

bool PropertyCondition::simple() const {
    return property_.parts().empty() || property_.parts().front().str() != "extracted";
}

Value PropertyCondition::at(std::shared_ptr<Email::Message> const& message) const { return valueAt(*message, property_); }

PropertyEqualsCondition::PropertyEqualsCondition(Value const& value)
    : PropertyCondition(value), expected_(value.get("value")) {}
PropertyEqualsCondition::~PropertyEqualsCondition() = default;

bool PropertyEqualsCondition::matches(std::shared_ptr<Email::Message> const& message) const {
    return at(message).equals(expected_);
}

PropertyContainsCondition::PropertyContainsCondition(Value const& value)
    : PropertyCondition(value), expected_(value.get("value")) {}
PropertyContainsCondition::~PropertyContainsCondition() = default;

bool PropertyContainsCondition::matches(std::shared_ptr<Email::Message> const& message) const {
    Value found = at(message);
    switch (found.type()) {
    case fjson_type_string: return found.str().find(text(expected_)) != std::string::npos;
    case fjson_type_object: return found.contains(text(expected_).c_str());
    case fjson_type_array:
        for (size_t i = 0; i < found.size(); ++i)
            if (found.get(int(i)).equals(expected_)) return true;
        return false;
    default: return false;
    }
}

PropertyMatchesCondition::PropertyMatchesCondition(Value const& value)
    : PropertyCondition(value), pattern_(member(value, "pattern")) {
    std::string type = member(value, "pattern-type");
    if (type == "exact") type_ = 1;
    else if (type == "regex") type_ = 2;
    else if (type == "fnmatch") type_ = 3;
    else if (type == "substr") type_ = 4;
    else throw std::runtime_error("invalid pattern type");
    if (type_ == 2) regex_.assign(pattern_, boost::regex::perl | boost::regex::icase);
}
PropertyMatchesCondition::~PropertyMatchesCondition() = default;

bool PropertyMatchesCondition::matches(std::shared_ptr<Email::Message> const& message) const {
    Value found = at(message);
    if (found.type() == fjson_type_null) return false;
    std::string subject = text(found);
    switch (type_) {
    case 1: return subject == pattern_;
    case 2:
        try {
            return boost::regex_match(subject, regex_, boost::match_any);
        } catch (std::exception const&) {
            // the engine gave up (too complex): not matching
            return false;
        }
    case 3: return fnmatch(pattern_.c_str(), subject.c_str(), FNM_CASEFOLD) == 0;
    case 4: return strcasestr(subject.c_str(), pattern_.c_str()) != nullptr;
    default: return false;
    }
}

// --- envelope and subject

EnvelopeEqualsCondition::EnvelopeEqualsCondition(Value const& value) : address_(Value(member(value, "value")), true) {
    if (!address_.valid()) throw std::runtime_error("valid address required");
}
EnvelopeEqualsCondition::~EnvelopeEqualsCondition() = default;

bool EnvelopeEqualsCondition::matches(std::shared_ptr<Email::Message> const& message) const {
    Email::JsonAddress const& envelope = message->envelope();
    if (!envelope.valid()) return false;
    if (envelope.local() != address_.local()) return false;
    char const* a = envelope.domain().ascii();
    char const* b = address_.domain().ascii();
    return a && b && strcasecmp(a, b) == 0;
}

EnvelopeContainsCondition::EnvelopeContainsCondition(Value const& value) : text_(member(value, "value")) {}
EnvelopeContainsCondition::~EnvelopeContainsCondition() = default;

bool EnvelopeContainsCondition::matches(std::shared_ptr<Email::Message> const& message) const {
    Email::JsonAddress const& envelope = message->envelope();
    return envelope.valid() && envelope.utf8().find(text_) != std::string::npos;
}

SubjectEqualsCondition::SubjectEqualsCondition(Value const& value) : text_(member(value, "value")) {}
SubjectEqualsCondition::~SubjectEqualsCondition() = default;

bool SubjectEqualsCondition::matches(std::shared_ptr<Email::Message> const& message) const {
    Value subject = valueAt(*message, subjectPointer());
    return subject.type() != fjson_type_null && text(subject) == text_;
}

SubjectContainsCondition::SubjectContainsCondition(Value const& value) : text_(member(value, "value")) {}
SubjectContainsCondition::~SubjectContainsCondition() = default;

bool SubjectContainsCondition::matches(std::shared_ptr<Email::Message> const& message) const {
    Value subject = valueAt(*message, subjectPointer());
    return subject.type() != fjson_type_null && text(subject).find(text_) != std::string::npos;
}

// --- loading

std::shared_ptr<Condition> makeCondition(std::string const& type, Value const& value) {
    if (type == "json-property-equals") return std::make_shared<PropertyEqualsCondition>(value);
    if (type == "json-property-not-equals") return std::make_shared<NegatedCondition<PropertyEqualsCondition>>(value);
    if (type == "json-property-contains") return std::make_shared<PropertyContainsCondition>(value);
    if (type == "json-property-not-contains")
        return std::make_shared<NegatedCondition<PropertyContainsCondition>>(value);
    if (type == "json-property-matches") return std::make_shared<PropertyMatchesCondition>(value);
    if (type == "envelope-equals") return std::make_shared<EnvelopeEqualsCondition>(value);
    if (type == "envelope-contains") return std::make_shared<EnvelopeContainsCondition>(value);
    if (type == "subject-equals") return std::make_shared<SubjectEqualsCondition>(value);
    if (type == "subject-contains") return std::make_shared<SubjectContainsCondition>(value);
    return nullptr;
}

Value storedValue(std::string const& text) {
    std::string completed = text + " ";
    return Tavolen::JSON::parse(completed.c_str(), completed.size());
}

Conditions::Conditions(Tavolen::Sql::Connection* connection, uint64_t trigger) {
    Tavolen::Sql::Statement statement(connection, Database::q_select_rewrite_trigger_conditions);
    statement.fillnext(std::to_string(trigger));
    Tavolen::Sql::Rows rows(statement);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        try {
            auto condition = makeCondition((*it)["type"].str(), storedValue((*it)["value"].str()));
            if (condition) list_.push_back(std::move(condition));
        } catch (std::exception const&) {
            // a row that cannot be used is left out
        }
    }
}

Conditions::~Conditions() = default;

bool Conditions::matches(std::shared_ptr<Email::Message> const& message) const {
    for (auto const& condition : list_)
        if (!condition->matches(message)) return false;
    return true;
}

bool Conditions::simple() const {
    for (auto const& condition : list_)
        if (!condition->simple()) return false;
    return true;
}

} // namespace Rewrites
