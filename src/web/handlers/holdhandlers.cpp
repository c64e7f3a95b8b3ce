#include "web/handlers/holdhandlers.h"
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include "database/statements.h"
#include "web/request/webconnection.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "local/pauses.h"
#include "local/suppression.h"
#include "sql/core/statement.h"
#include "web/request/connection.h"
#include "web/request/members.h"
#include "web/context/context.h"
#include "web/request/postvalues.h"
#include "web/context/revival.h"
#include "web/views/rowviews.h"
#include "web/request/transaction.h"

namespace Web {

using Database::UpdateFlag;
using Tavolen::Httpd::Header;
using Tavolen::Httpd::Variables;
using Tavolen::Sql::Statement;

namespace {

// "*" stands for every side, target or tag: stored empty
std::optional<std::string> everyOrText(Variables const& variables, char const* name, std::size_t limit) {
    auto value = boundedText(variables, name, limit);
    if (value && *value == "*") value->clear();
    return value;
}

int enabledFlag(Variables const& variables) { return Boolean(variables.get("enabled"), true) ? 1 : 0; }

// what a revival asks for: the sending address, then the domain when "domain" is
// present (strict host-name rules), else the remote IP when "remoteip" is; none when
// neither is present or the text that counts does not parse
std::optional<Revival> revival(Variables const& variables) {
    char const* local = variables.get("localip");
    char const* domain = variables.get("domain");
    char const* remote = variables.get("remoteip");
    if (!domain && !remote) return std::nullopt;
    try {
        Revival out{Tavolen::Dns::IpAddress(local ? local : ""), std::nullopt, std::nullopt};
        if (domain) out.domain.emplace(domain, true);
        else out.remote.emplace(remote);
        return out;
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

} // namespace

bool namesSender(std::string const& text) {
    try {
        return !Local::Source(text).empty();
    } catch (...) {
        return false;
    }
}

bool namesTarget(std::string const& text) {
    try {
        Local::Target target(text);
        // a domain that no recipient can have ("**", ".") is none
        return target.namesAddress() || (target.namesDomain() && Local::Suppression::hostName(text));
    } catch (...) {
        return false;
    }
}

Local::Source errorSource(std::string const& pool, std::string const& address) {
    if (address.empty() && pool == "*") return Local::Source();
    if (address.empty() && pool.empty()) throw Refusal("an error rule for every sending address needs pool \"*\"");
    try {
        // an address wins over the pool
        Local::Source source(address.empty() ? pool : std::string(), address);
        if (!source.empty()) return source;
    } catch (std::exception const&) {
    }
    throw Refusal(address.empty() ? "pool is no pool id (every sending address is pool \"*\")"
                                  : "the sending address is no numeric address of one sender");
}

void handle_post_paused(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/paused", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    auto from = everyOrText(variables, "from", maxHoldSource), to = everyOrText(variables, "to", maxHoldText),
         tag = everyOrText(variables, "tag", maxHoldText);
    bool cluster = Boolean(variables.get("cluster"), true);
    int64_t expire = DateTime(variables, "expire");
    int server = cluster ? 0 : View::server(context);
    // a pause of all mail only when asked for: "*" on both sides
    auto every = [&variables](char const* name) {
        char const* text = variables.get(name);
        return text && std::string(text) == "*";
    };
    if (!from || !to || !tag) return connection.close(400);
    bool all = from->empty() && to->empty() && tag->empty();
    if (all && !(every("from") && every("to")))
        return connection.close(400, "a pause of all mail needs from=* and to=*");
    connection.query(context, [from, to, tag, server, expire](Database::Connection& database) {
        if (!from->empty() && !namesSender(*from)) throw Refusal("from is neither a pool id nor a numeric address");
        if (!to->empty() && !namesTarget(*to)) throw Refusal("to is neither a numeric address nor a host name");
        Transaction transaction(database);
        Statement insert(&database, Database::q_insert_pause);
        insert << *from << *to << *tag << server << expire;
        return transaction.store(insert, UpdateFlag::pauses, 0);
    });
}

void handle_post_error(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/error", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int id = lowNumber(variables, "id"), code = lowNumber(variables, "code");
    char const* given = variables.get("domain");
    std::string domain = given ? given : "";
    auto pool = boundedText(variables, "pool", maxHoldPool), localip = boundedText(variables, "localip", maxHoldSource),
         description = boundedText(variables, "description", maxErrorDescription),
         extended = boundedText(variables, "extended", maxExtendedCode), tag = boundedText(variables, "tag", maxHoldText);
    bool cluster = Boolean(variables.get("cluster"), true);
    int server = cluster ? 0 : View::server(context), enabled = enabledFlag(variables);
    connection.query(context, [id, code, domain, pool, localip, description, extended, tag, server,
                               enabled](Database::Connection& database) {
        if (domain.size() > maxHoldText || !pool || !localip || !description || !extended || !tag) throw 400;
        // an invalid domain, address or pool id is refused with its reason
        std::string unicode;
        if (!domain.empty()) {
            try {
                Tavolen::Dns::Hostname name(domain.c_str(), true);
                unicode = name.unicode();
            } catch (std::exception const&) {
                throw Refusal("domain is no host name");
            }
        }
        if (unicode.size() > maxErrorDomain) throw 400;
        Local::Source const source = errorSource(*pool, *localip);
        Transaction transaction(database);
        Statement statement(&database, id ? Database::q_update_error : Database::q_insert_error);
        statement << static_cast<int>(source.pool()) << *localip << unicode << *tag << code << *extended
                  << *description << server << enabled;
        if (id) statement << id;
        return transaction.store(statement, UpdateFlag::errors, id);
    });
}

void handle_post_suppression(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/suppression", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int id = lowNumber(variables, "id"), code = lowNumber(variables, "code");
    auto value = boundedText(variables, "value", maxSuppressionText),
         description = boundedText(variables, "description", maxSuppressionText),
         extended = boundedText(variables, "extended", maxExtendedCode);
    int enabled = enabledFlag(variables);
    connection.query(context, [id, code, value, description, extended, enabled](Database::Connection& database) {
        if (code < 500 || code > 599 || !value || !description || !extended) throw 400;
        std::string refusal =
            Local::Suppression::refusal(*value, value->find('@') == std::string::npos ? "domain" : "address");
        if (!refusal.empty()) throw Refusal(refusal);
        Transaction transaction(database);
        Statement statement(&database, id ? Database::q_update_suppression : Database::q_insert_suppression);
        statement << *value << code << *extended << *description << enabled;
        if (id) statement << id;
        // the values are unique: a refused row is most likely one that is there
        if (!transaction.execute(statement, UpdateFlag::suppressions))
            throw Refusal("not stored: a suppression of " + *value + " may exist already");
        int answer = answerId(id, database);
        transaction.commit();
        return answer;
    });
}

void handle_post_revive(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/revive", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    Host* host = context->host();
    // the delivery state belongs to the main loop: the work runs there, and the answer
    // crosses back to the web thread, which writes it
    context->application([host, wanted = revival(variables), connection](Application*) mutable {
        try {
            if (wanted && host) host->revive(*wanted);
        } catch (std::exception const&) {
            // whatever happened, the answer is the same
        }
        connection.response(200, "application/json", "{}");
    });
}

} // namespace Web
