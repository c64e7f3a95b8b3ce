#pragma once
// What a matched response pattern does: one immutable action per row of response_actions,
// built when the rules load and shared by the patterns and composites that list it. An
// action edits the result document, the message document or its next attempt, or queues
// a pause or a suppression on the saver; it never throws out of apply.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "base/json/patch.h"
#include "base/json/pointer.h"
#include "base/json/value.h"
#include "dns/resolver/ipaddress.h"

namespace Tavolen::Sql {
class Row;
}
namespace Tavolen::Httpd {
class Variables;
}
namespace Database {
class Saver;
}
namespace Result {
class Base;
}
namespace Email {
class NextAttempt;
}

namespace Responses {

// the JSON value type (Responses::Value is the checked form input of an action)
using JsonValue = Tavolen::JSON::Value;

// A JSON Pointer from a stored property: a text that begins with "/" as it is, any other
// gets a leading "/" and every "." becomes "/" ("delivery.tries" is "/delivery/tries");
// the empty text is "/", the member with the empty name. Throws for a bad escape.
Tavolen::JSON::Pointer path(std::string const& text);

class Action {
public:
    // reads id, name and keyword
    explicit Action(Tavolen::Sql::Row const& row);
    Action(Action const&) = delete;
    Action& operator=(Action const&) = delete;
    virtual ~Action();

    // with the result document (the attempt failed over a connection); the base calls
    // the form without it
    virtual void apply(Database::Saver* saver, Result::Base const& result, Email::NextAttempt& next,
                       JsonValue& message, JsonValue& document) const;
    // without the result document (a message met an offline route); the base does nothing
    virtual void apply(Database::Saver* saver, Result::Base const& result, Email::NextAttempt& next,
                       JsonValue& message) const;

    int32_t id() const { return id_; }
    std::string const& name() const { return name_; }
    std::string const& action() const { return action_; }

private:
    int32_t id_;
    std::string name_;
    std::string action_;
};

// The action of a row and its parsed "value", by keyword (tested in a fixed order); null
// for an unknown keyword. Throws when the parameters cannot be built.
std::shared_ptr<Action> makeAction(Tavolen::Sql::Row const& row, JsonValue const& value);

class SetResultPropertyAction : public Action {
public:
    SetResultPropertyAction(Tavolen::Sql::Row const& row, JsonValue const& value);
    ~SetResultPropertyAction() override;
    using Action::apply;
    void apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, JsonValue&,
               JsonValue& document) const override;

private:
    Tavolen::JSON::Pointer path_;
    JsonValue value_;
};

class UnsetResultPropertyAction : public Action {
public:
    UnsetResultPropertyAction(Tavolen::Sql::Row const& row, JsonValue const& value);
    ~UnsetResultPropertyAction() override;
    using Action::apply;
    void apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, JsonValue&,
               JsonValue& document) const override;

private:
    Tavolen::JSON::Pointer path_;
};

class SetPropertyAction : public Action {
public:
    SetPropertyAction(Tavolen::Sql::Row const& row, JsonValue const& value);
    ~SetPropertyAction() override;
    using Action::apply;
    void apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, JsonValue& message) const override;

private:
    Tavolen::JSON::Pointer path_;
    JsonValue value_;
};

class UnsetPropertyAction : public Action {
public:
    UnsetPropertyAction(Tavolen::Sql::Row const& row, JsonValue const& value);
    ~UnsetPropertyAction() override;
    using Action::apply;
    void apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, JsonValue& message) const override;

private:
    Tavolen::JSON::Pointer path_;
};

class PatchAction : public Action {
public:
    PatchAction(Tavolen::Sql::Row const& row, JsonValue const& value);
    ~PatchAction() override;
    using Action::apply;
    void apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, JsonValue& message) const override;

private:
    Tavolen::JSON::Patch patch_;
};

class PatchResultAction : public Action {
public:
    PatchResultAction(Tavolen::Sql::Row const& row, JsonValue const& value);
    ~PatchResultAction() override;
    // the parameters of posted form variables ("patch"): null when the patch is invalid
    static JsonValue parse(Tavolen::Httpd::Variables const& variables);
    using Action::apply;
    void apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, JsonValue&,
               JsonValue& document) const override;

private:
    Tavolen::JSON::Patch patch_;
};

class AddIpAction : public Action {
public:
    AddIpAction(Tavolen::Sql::Row const& row, JsonValue const& value);
    ~AddIpAction() override;
    using Action::apply;
    void apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, JsonValue& message) const override;

private:
    std::vector<std::string> addresses_;
};

class RemoveIpAction : public Action {
public:
    RemoveIpAction(Tavolen::Sql::Row const& row, JsonValue const& value);
    ~RemoveIpAction() override;
    using Action::apply;
    void apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, JsonValue& message) const override;

    Tavolen::Dns::IpRange const& range() const { return range_; }

private:
    Tavolen::Dns::IpRange range_;
};

class AddTagAction : public Action {
public:
    AddTagAction(Tavolen::Sql::Row const& row, JsonValue const& value);
    ~AddTagAction() override;
    using Action::apply;
    void apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, JsonValue& message) const override;

private:
    std::string tag_;
};

class RemoveTagAction : public Action {
public:
    RemoveTagAction(Tavolen::Sql::Row const& row, JsonValue const& value);
    ~RemoveTagAction() override;
    using Action::apply;
    void apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, JsonValue& message) const override;

private:
    std::string tag_;
};

class RetryAction : public Action {
public:
    RetryAction(Tavolen::Sql::Row const& row, JsonValue const& value);
    ~RetryAction() override;
    // the parameters of posted form variables ("delay", "individual", "bind_source_ip",
    // "bind_target_ip"); throws "delay cannot be negative"
    static JsonValue parse(Tavolen::Httpd::Variables const& variables);
    void apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, JsonValue&,
               JsonValue& document) const override;
    void apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, JsonValue& message) const override;

    double delay() const { return delay_; }
    bool individual() const { return individual_; }
    bool bindSource() const { return bindSource_; }
    bool bindTarget() const { return bindTarget_; }

private:
    // sets the next attempt's time from a base of the "time" member of the document
    void schedule(Email::NextAttempt& next, JsonValue const& document) const;

    bool bindSource_;
    bool bindTarget_;
    double delay_;
    bool individual_;
};

class FailAction : public Action {
public:
    explicit FailAction(Tavolen::Sql::Row const& row);
    ~FailAction() override;
    using Action::apply;
    void apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, JsonValue& message) const override;

    // ends the message: no next attempt, decided by a rule
    static void end(Email::NextAttempt& next, JsonValue& message);
};

class SetPoolAction : public Action {
public:
    SetPoolAction(Tavolen::Sql::Row const& row, JsonValue const& value);
    ~SetPoolAction() override;
    // the parameters of posted form variables ("pool"): null for a missing or bad name
    static JsonValue parse(Tavolen::Httpd::Variables const& variables);
    using Action::apply;
    void apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, JsonValue& message) const override;

private:
    std::string pool_;
};

class UnsetPoolAction : public Action {
public:
    explicit UnsetPoolAction(Tavolen::Sql::Row const& row);
    ~UnsetPoolAction() override;
    using Action::apply;
    void apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, JsonValue& message) const override;
};

class CompositeAction : public Action {
public:
    CompositeAction(Tavolen::Sql::Row const& row, JsonValue const& value);
    ~CompositeAction() override;
    // the parameters of posted form variables ("ids"); throws "ids are not valid" or
    // "array must have purely numeric contents"
    static JsonValue parse(Tavolen::Httpd::Variables const& variables);
    void apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, JsonValue&,
               JsonValue& document) const override;
    void apply(Database::Saver*, Result::Base const&, Email::NextAttempt&, JsonValue& message) const override;

    std::vector<uint32_t> const& ids() const { return ids_; }
    std::vector<std::shared_ptr<Action>> const& actions() const { return actions_; }
    // filled in while the rule set loads, never afterwards
    void add(std::shared_ptr<Action> action) { actions_.push_back(std::move(action)); }
    // whether the action is this composite or lies below it
    bool reaches(Action const* action) const;

private:
    std::vector<uint32_t> ids_;
    std::vector<std::shared_ptr<Action>> actions_;
};

class AddSuppressionAction : public Action {
public:
    AddSuppressionAction(Tavolen::Sql::Row const& row, JsonValue const& value);
    ~AddSuppressionAction() override;
    // the parameters of posted form variables ("code", "extended", "description")
    static JsonValue parse(Tavolen::Httpd::Variables const& variables);
    using Action::apply;
    void apply(Database::Saver* saver, Result::Base const&, Email::NextAttempt&, JsonValue& message) const override;

private:
    int32_t code_;
    std::string extended_;
    std::string description_;
};

class PauseAction : public Action {
public:
    PauseAction(Tavolen::Sql::Row const& row, JsonValue const& value);
    ~PauseAction() override;
    // the parameters of posted form variables ("source", "target", "cluster", "expire");
    // throws "Source and target cannot both be false" or "Expire cannot be negative"
    static JsonValue parse(Tavolen::Httpd::Variables const& variables);
    using Action::apply;
    void apply(Database::Saver* saver, Result::Base const& result, Email::NextAttempt&, JsonValue&,
               JsonValue& document) const override;

    bool source() const { return source_; }
    bool target() const { return target_; }
    bool cluster() const { return cluster_; }
    int64_t expire() const { return expire_; }

private:
    bool source_;
    bool target_;
    bool cluster_;
    int64_t expire_;
};

} // namespace Responses
