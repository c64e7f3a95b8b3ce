#include "rewrites/settings.h"
#include <cstdlib>
#include <strings.h>
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "database/statements.h"
#include "email/message/message.h"
#include "local/pools.h"
#include "local/tree.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"

namespace Rewrites {

using Tavolen::JSON::Value;

namespace {

int64_t number(Tavolen::Sql::Row const& row, char const* name) {
    return std::strtoll(row[name].str().c_str(), nullptr, 10);
}
bool flag(Tavolen::Sql::Row const& row, char const* name) {
    std::string text = row[name].str();
    return !text.empty() && text[0] != '0';
}

Local::Source sourceOf(int pool, std::string const& ip) {
    if (ip.empty()) return Local::Source(static_cast<int32_t>(pool));
    return Local::Source(Tavolen::Dns::IpAddress(ip.c_str()));
}

bool sameName(Tavolen::Dns::Hostname const& a, Tavolen::Dns::Hostname const& b) {
    return !a.empty() && !b.empty() && strcasecmp(a.ascii(), b.ascii()) == 0;
}

} // namespace

// --- Trigger

Trigger::Trigger(Tavolen::Sql::Connection* connection, Local::Pools const& pools, int id, std::string const& tag,
                 int pool, std::string const& ip, std::string const& domain, int64_t begin, int64_t until, bool final)
    : tag_(tag), source_(sourceOf(pool, ip)), poolName_(pools.name(source_.pool())), domain_(domain.c_str(), false),
      conditions_(connection, static_cast<uint64_t>(id)), begin_(begin), until_(until), final_(final) {
    Tavolen::Sql::Statement statement(connection, Database::q_select_rewrite_trigger_actions);
    statement.fillnext(std::to_string(id));
    Tavolen::Sql::Rows rows(statement);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        std::string keyword = (*it)["action"].str();
        try {
            actions_.push_back(makeAction(keyword, *it, storedValue((*it)["value"].str())));
            hash_.add(*it);
        } catch (std::exception const& error) {
            // keyword and error only: the value may hold a secret
            Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
                << "Failed to construct rewrite action of type \"" << keyword << "\": " << error.what();
        } catch (...) {
            Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
                << "Failed to construct rewrite action of type \"" << keyword << "\"";
        }
    }
}

Trigger::~Trigger() = default;

bool Trigger::matches(std::shared_ptr<Email::Message> const& message) const {
    double time = message->taken();
    if (begin_ != 0 && double(begin_) > time) return false;
    if (until_ != 0 && time > double(until_)) return false;

    Value const& document = message->document();
    if (!tag_.empty()) {
        Value tags = document.get("tags");
        if (tags.type() == fjson_type_object) {
            if (!tags.contains(tag_.c_str())) return false;
        } else if (tags.type() == fjson_type_array) {
            bool found = false;
            for (size_t i = 0; i < tags.size() && !found; ++i) {
                Value element = tags.get(int(i));
                found = element.type() == fjson_type_string && element.str() == tag_;
            }
            if (!found) return false;
        } else {
            return false;
        }
    }

    if (source_.namesAddress() && !message->ips().contains(source_.address())) return false;

    if (source_.pool() >= 0) {
        Value pool = document.get("pool");
        bool none = pool.type() == fjson_type_null;
        if (source_.pool() == 0) {
            if (!none) return false;
        } else if (none || pool.str() != poolName_) {
            return false;
        }
    }

    return conditions_.matches(message);
}

bool Trigger::matches(std::set<Tavolen::Dns::Hostname> const& servers,
                      std::shared_ptr<Email::Message> const& message) const {
    if (!matches(message)) return false;
    if (domain_.empty()) return true;
    Tavolen::Dns::Hostname const& smarthost = message->smarthost().hostname();
    if (!smarthost.empty()) {
        if (sameName(domain_, smarthost)) return true;
    } else if (sameName(domain_, message->recipient().domain())) {
        return true;
    }
    for (auto const& server : servers)
        if (sameName(domain_, server)) return true;
    return false;
}

unsigned int Trigger::apply(std::shared_ptr<Email::Message> const& message) const {
    unsigned int flags = 0;
    double time = message->taken();
    for (auto const& action : actions_)
        if (action->within(time)) flags |= action->apply(message);
    return flags;
}

// --- Settings

Settings::Settings(Tavolen::Sql::Connection* connection, Local::Pools const& pools) {
    Tavolen::Sql::Statement statement(connection, Database::q_select_rewrite_triggers);
    Tavolen::Sql::Rows rows(statement);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        Tavolen::Sql::Row const& row = *it;
        if (!flag(row, "enabled")) continue;
        auto trigger = std::make_shared<Trigger>(
            connection, pools, static_cast<int>(number(row, "id")), row["tag"].str(),
            static_cast<int>(number(row, "pool_id")), row["ip_from"].str(), row["domain"].str(), number(row, "begin"),
            number(row, "until"), flag(row, "final"));
        hash_.add(row);
        hash_.add(trigger->hash());
        triggers_.push_back(std::move(trigger));
    }
}

Settings::~Settings() = default;

void Settings::activate(Local::Tree* tree) const {
    for (auto const& trigger : triggers_)
        if (!trigger->domain().empty()) tree->configure(trigger->domain());
}

unsigned int Settings::simple(std::shared_ptr<Email::Message> const& message) const {
    unsigned int flags = 0;
    if (!message->rewritePending()) return 0;
    for (auto const& trigger : triggers_) {
        if (!trigger->simple()) break;
        if (!trigger->matches(message)) continue;
        flags |= trigger->apply(message);
        if (trigger->final()) {
            message->rewritten();
            break;
        }
    }
    return flags;
}

unsigned int Settings::complex(std::shared_ptr<Email::Message> const& message,
                               std::set<Tavolen::Dns::Hostname> const& servers) const {
    unsigned int flags = 0;
    if (!message->rewritePending()) return 0;
    auto it = triggers_.begin();
    while (it != triggers_.end() && (*it)->simple()) ++it;
    for (; it != triggers_.end(); ++it) {
        if (!(*it)->matches(servers, message)) continue;
        flags |= (*it)->apply(message);
        if ((*it)->final()) break;
    }
    return flags;
}

} // namespace Rewrites
