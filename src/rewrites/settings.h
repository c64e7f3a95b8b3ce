#pragma once
// The rewrite rules of one configuration snapshot: triggers in precedence order, each
// with its selection criteria, conditions and actions, and the two passes over a
// message. Built whole on the loader thread, read without locks afterwards.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "database/hash.h"
#include "dns/names/hostname.h"
#include "local/pauses.h"
#include "rewrites/actions.h"
#include "rewrites/conditions.h"

namespace Local {
class Pools;
class Tree;
}

namespace Rewrites {

class Trigger {
public:
    // loads the trigger's conditions and actions; throws for an ip that is no numeric
    // address and for a domain the IDN library refuses; an action row that cannot be
    // built is logged (keyword and error only) and left out
    Trigger(Tavolen::Sql::Connection* connection, Local::Pools const& pools, int id, std::string const& tag, int pool,
            std::string const& ip, std::string const& domain, int64_t begin, int64_t until, bool final);
    virtual ~Trigger();

    // every criterion but the domain
    bool matches(std::shared_ptr<Email::Message> const& message) const;
    // every criterion, the domain against the delivery host name or a mail server name
    bool matches(std::set<Tavolen::Dns::Hostname> const& servers, std::shared_ptr<Email::Message> const& message) const;
    // runs the actions whose window holds the intake time
    unsigned int apply(std::shared_ptr<Email::Message> const& message) const;

    // needs neither the recipient domain nor the parsed mail
    bool simple() const { return domain_.empty() && conditions_.simple(); }
    bool final() const { return final_; }
    Tavolen::Dns::Hostname const& domain() const { return domain_; }
    Local::Source const& source() const { return source_; }
    std::string const& poolName() const { return poolName_; }
    std::vector<std::shared_ptr<Action>> const& actions() const { return actions_; }
    Database::Hash const& hash() const { return hash_; }

private:
    std::string tag_;
    Local::Source source_;
    std::string poolName_;
    Tavolen::Dns::Hostname domain_;
    Conditions conditions_;
    std::vector<std::shared_ptr<Action>> actions_;
    int64_t begin_;
    int64_t until_;
    bool final_;
    Database::Hash hash_;
};

class Settings {
public:
    // no triggers
    Settings() = default;
    // every enabled trigger; throws when a statement fails or a trigger cannot be built
    Settings(Tavolen::Sql::Connection* connection, Local::Pools const& pools);
    Settings(Settings const&) = delete;
    Settings& operator=(Settings const&) = delete;
    virtual ~Settings();

    // every trigger bound to a domain makes sure the delivery tree holds that recipient
    // domain (made when missing, no smarthost) and marks it configured, in trigger order
    // (the tree's root, on the main loop)
    void activate(Local::Tree* tree) const;
    // the first pass: the leading run of simple triggers
    unsigned int simple(std::shared_ptr<Email::Message> const& message) const;
    // the second pass: every trigger from the first one that is not simple
    unsigned int complex(std::shared_ptr<Email::Message> const& message,
                         std::set<Tavolen::Dns::Hostname> const& servers) const;

    std::vector<std::shared_ptr<Trigger>> const& triggers() const { return triggers_; }
    Database::Hash const& hash() const { return hash_; }

private:
    std::vector<std::shared_ptr<Trigger>> triggers_;
    Database::Hash hash_;
};

} // namespace Rewrites
