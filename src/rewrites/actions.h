#pragma once
// The actions of a rewrite trigger: each changes a selected message (its sending IPs,
// pool, tags, document or next attempt) and returns change flags. Immutable after
// loading; many threads may apply one action to different messages at once.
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
namespace Email {
class Message;
}

namespace Rewrites {

// the one change flag in use: the message goes back to the outbox instead of being sent
inline constexpr unsigned int ToOutbox = 1;

class Action {
public:
    // reads the cells "begin" and "until" (NULL reads as 0)
    explicit Action(Tavolen::Sql::Row const& row);
    virtual ~Action();
    virtual unsigned int apply(std::shared_ptr<Email::Message> const& message) const = 0;

    // whether the action's own window holds the time (0 = no limit, both ends inclusive)
    bool within(double time) const;
    int64_t begin() const { return begin_; }
    int64_t until() const { return until_; }

private:
    int64_t begin_;
    int64_t until_;
};

class AddIpAction : public Action {
public:
    AddIpAction(Tavolen::Sql::Row const& row, Tavolen::JSON::Value const& value);
    unsigned int apply(std::shared_ptr<Email::Message> const& message) const override;

protected:
    std::vector<Tavolen::Dns::IpAddress> addresses_;
};

class SetIpAction : public Action {
public:
    SetIpAction(Tavolen::Sql::Row const& row, Tavolen::JSON::Value const& value);
    unsigned int apply(std::shared_ptr<Email::Message> const& message) const override;

private:
    std::vector<Tavolen::Dns::IpAddress> addresses_;
};

class RemoveIpAction : public Action {
public:
    RemoveIpAction(Tavolen::Sql::Row const& row, Tavolen::JSON::Value const& value);
    unsigned int apply(std::shared_ptr<Email::Message> const& message) const override;

private:
    Tavolen::Dns::IpRange range_;
};

class SetPoolAction : public Action {
public:
    // throws "pool name cannot be empty"
    SetPoolAction(Tavolen::Sql::Row const& row, Tavolen::JSON::Value const& value);
    // the object of posted form variables ("pool"), or null for a missing or bad name
    static Tavolen::JSON::Value parse(Tavolen::Httpd::Variables const& variables);
    unsigned int apply(std::shared_ptr<Email::Message> const& message) const override;

private:
    std::string pool_;
};

// replaces the message's smarthost settings by the stored object (kept whole: its
// "hostname", "port", "username" and "password" are read when the smarthost is used)
class SmarthostAction : public Action {
public:
    SmarthostAction(Tavolen::Sql::Row const& row, Tavolen::JSON::Value const& value);
    unsigned int apply(std::shared_ptr<Email::Message> const& message) const override;

private:
    Tavolen::JSON::Value value_;
};

class UnsetPoolAction : public Action {
public:
    UnsetPoolAction(Tavolen::Sql::Row const& row, Tavolen::JSON::Value const& value);
    unsigned int apply(std::shared_ptr<Email::Message> const& message) const override;
};

class AddTagAction : public Action {
public:
    AddTagAction(Tavolen::Sql::Row const& row, Tavolen::JSON::Value const& value);
    unsigned int apply(std::shared_ptr<Email::Message> const& message) const override;

private:
    std::string tag_;
};

class RemoveTagAction : public Action {
public:
    RemoveTagAction(Tavolen::Sql::Row const& row, Tavolen::JSON::Value const& value);
    unsigned int apply(std::shared_ptr<Email::Message> const& message) const override;

private:
    std::string tag_;
};

class FailAction : public Action {
public:
    FailAction(Tavolen::Sql::Row const& row, Tavolen::JSON::Value const& value);
    unsigned int apply(std::shared_ptr<Email::Message> const& message) const override;
};

class DelayAction : public Action {
public:
    DelayAction(Tavolen::Sql::Row const& row, Tavolen::JSON::Value const& value);
    // a delay that is not positive changes nothing but still sends the message back
    unsigned int apply(std::shared_ptr<Email::Message> const& message) const override;
    double delay() const { return delay_; }

private:
    double delay_;
};

class SetJsonPropertyAction : public Action {
public:
    // throws "Invalid JSON pointer"
    SetJsonPropertyAction(Tavolen::Sql::Row const& row, Tavolen::JSON::Value const& value);
    // the object of posted form variables ("path", "value" read strictly as JSON), or null
    static Tavolen::JSON::Value parse(Tavolen::Httpd::Variables const& variables);
    unsigned int apply(std::shared_ptr<Email::Message> const& message) const override;

private:
    Tavolen::JSON::Pointer path_;
    Tavolen::JSON::Value value_;
};

class UnsetJsonPropertyAction : public Action {
public:
    UnsetJsonPropertyAction(Tavolen::Sql::Row const& row, Tavolen::JSON::Value const& value);
    unsigned int apply(std::shared_ptr<Email::Message> const& message) const override;

private:
    Tavolen::JSON::Pointer path_;
};

class PatchJsonAction : public Action {
public:
    // throws "not a valid json patch", or the error of a malformed operation
    PatchJsonAction(Tavolen::Sql::Row const& row, Tavolen::JSON::Value const& value);
    // the object of posted form variables ("patch"), or null when it is no JSON patch
    static Tavolen::JSON::Value parse(Tavolen::Httpd::Variables const& variables);
    // 1 when an operation failed; the operations applied before it are undone
    unsigned int apply(std::shared_ptr<Email::Message> const& message) const override;

private:
    Tavolen::JSON::Patch patch_;
};

// The action of a stored keyword; throws std::range_error "no matching class type found"
// for an unknown one and the action's own error for a value it cannot use.
std::shared_ptr<Action> makeAction(std::string const& keyword, Tavolen::Sql::Row const& row,
                                   Tavolen::JSON::Value const& value);

} // namespace Rewrites
