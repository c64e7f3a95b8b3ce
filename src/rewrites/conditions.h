#pragma once
// The conditions of a rewrite trigger: tests of one member of the message document, of
// the envelope address or of the subject. Immutable after loading and evaluated by every
// consumer thread and the main thread at once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <boost/regex.hpp>
#include "base/json/pointer.h"
#include "base/json/value.h"
#include "email/message/address.h"

namespace Tavolen::Sql {
class Connection;
}
namespace Tavolen::Httpd {
class Variables;
}
namespace Email {
class Message;
}

namespace Rewrites {

class Condition {
public:
    virtual ~Condition();
    virtual bool matches(std::shared_ptr<Email::Message> const& message) const = 0;
    // whether the first pass may evaluate it (it needs neither the parsed mail nor "extracted")
    virtual bool simple() const { return true; }
};

class PropertyCondition : public Condition {
public:
    // reads "property"
    explicit PropertyCondition(Tavolen::JSON::Value const& value);
    ~PropertyCondition() override;
    // the object of posted form variables: "property", checked as a JSON Pointer written
    // with its leading slash; throws "No fields to access." or "Invalid JSON pointer"
    static Tavolen::JSON::Value parse(Tavolen::Httpd::Variables const& variables);
    bool simple() const override;

protected:
    // the value at the property, null when the pointer does not match
    Tavolen::JSON::Value at(std::shared_ptr<Email::Message> const& message) const;

    Tavolen::JSON::Pointer property_;
};

class PropertyEqualsCondition : public PropertyCondition {
public:
    explicit PropertyEqualsCondition(Tavolen::JSON::Value const& value);
    ~PropertyEqualsCondition() override;
    // the property as above and "value" read leniently as JSON (null when absent or no JSON)
    static Tavolen::JSON::Value parse(Tavolen::Httpd::Variables const& variables);
    bool matches(std::shared_ptr<Email::Message> const& message) const override;

private:
    Tavolen::JSON::Value expected_;
};

class PropertyContainsCondition : public PropertyCondition {
public:
    explicit PropertyContainsCondition(Tavolen::JSON::Value const& value);
    ~PropertyContainsCondition() override;
    // the property as above and "value" read leniently as JSON (null when absent or no JSON)
    static Tavolen::JSON::Value parse(Tavolen::Httpd::Variables const& variables);
    bool matches(std::shared_ptr<Email::Message> const& message) const override;

private:
    Tavolen::JSON::Value expected_;
};

class PropertyMatchesCondition : public PropertyCondition {
public:
    // throws "invalid pattern type", or the regular expression's error
    explicit PropertyMatchesCondition(Tavolen::JSON::Value const& value);
    ~PropertyMatchesCondition() override;
    // a regular expression that the engine gives up on counts as no match
    bool matches(std::shared_ptr<Email::Message> const& message) const override;

private:
    int32_t type_ = 0;
    std::string pattern_;
    boost::regex regex_;
};

template <typename Inner>
class NegatedCondition : public Condition {
public:
    explicit NegatedCondition(Tavolen::JSON::Value const& value) : inner_(value) {}
    ~NegatedCondition() override = default;
    bool matches(std::shared_ptr<Email::Message> const& message) const override { return !inner_.matches(message); }
    bool simple() const override { return inner_.simple(); }

private:
    Inner inner_;
};

class EnvelopeEqualsCondition : public Condition {
public:
    // throws "valid address required"
    explicit EnvelopeEqualsCondition(Tavolen::JSON::Value const& value);
    ~EnvelopeEqualsCondition() override;
    bool matches(std::shared_ptr<Email::Message> const& message) const override;

private:
    Email::JsonAddress address_;
};

class EnvelopeContainsCondition : public Condition {
public:
    explicit EnvelopeContainsCondition(Tavolen::JSON::Value const& value);
    ~EnvelopeContainsCondition() override;
    bool matches(std::shared_ptr<Email::Message> const& message) const override;

private:
    std::string text_;
};

class SubjectEqualsCondition : public Condition {
public:
    explicit SubjectEqualsCondition(Tavolen::JSON::Value const& value);
    ~SubjectEqualsCondition() override;
    bool matches(std::shared_ptr<Email::Message> const& message) const override;
    bool simple() const override { return false; }

private:
    std::string text_;
};

class SubjectContainsCondition : public Condition {
public:
    explicit SubjectContainsCondition(Tavolen::JSON::Value const& value);
    ~SubjectContainsCondition() override;
    bool matches(std::shared_ptr<Email::Message> const& message) const override;
    bool simple() const override { return false; }

private:
    std::string text_;
};

// The condition of a stored type keyword and its parsed value; null for an unknown
// keyword. Throws when the value cannot be used.
std::shared_ptr<Condition> makeCondition(std::string const& type, Tavolen::JSON::Value const& value);

// A stored value: text that does not parse gives null; a bare value that needs a
// terminator (a number) is completed by one blank.
Tavolen::JSON::Value storedValue(std::string const& text);

class Conditions {
public:
    Conditions() = default;
    // the conditions of one trigger, in the order the database returns them; rows that
    // cannot be built are left out
    Conditions(Tavolen::Sql::Connection* connection, uint64_t trigger);
    virtual ~Conditions();

    // every condition holds (true without conditions)
    bool matches(std::shared_ptr<Email::Message> const& message) const;
    bool simple() const;
    std::vector<std::shared_ptr<Condition>> const& list() const { return list_; }

private:
    std::vector<std::shared_ptr<Condition>> list_;
};

} // namespace Rewrites
