#include "web/handlers/posthandlers.h"
#include "local/tokens.h"
#include <strings.h>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <boost/regex.hpp>
#include "config/files/file.h"
#include "database/statements.h"
#include "web/request/webconnection.h"
#include "dns/names/hostname.h"
#include "dns/core/ip.h"
#include "dns/resolver/ipaddress.h"
#include "mime/address.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"
#include "web/request/connection.h"
#include "web/request/members.h"
#include "web/context/context.h"
#include "web/context/sessions.h"
#include "web/handlers/createorsteal.h"
#include "web/request/postvalues.h"
#include "web/request/transaction.h"

namespace Web {

using Database::UpdateFlag;
using Tavolen::Httpd::Header;
using Tavolen::Httpd::Variables;
using Tavolen::Sql::Statement;

namespace {

std::string text(Variables const& variables, char const* name) {
    char const* value = variables.get(name);
    return value ? value : "";
}

// the canonical text of a numeric address (throws std::runtime_error for anything else)
std::string printable(std::string const& address) {
    return DNS::Printable(Tavolen::Dns::IpAddress(address.c_str())).data();
}

// an optional address: absent or empty is the zero IPv4 address; none when it does not
// parse
std::optional<DNS::Ip> optionalAddress(std::string const& address) {
    if (address.empty()) return DNS::Ip("0.0.0.0");
    try {
        return DNS::Ip(Tavolen::Dns::IpAddress(address.c_str()));
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

bool unspecified(DNS::Ip const& ip) { return ip == DNS::Ip("0.0.0.0") || ip == DNS::Ip("::"); }

bool validDomainPart(std::string const& name) {
    try {
        return Tavolen::Mime::DomainPart(name.data(), name.size()).size() == name.size();
    } catch (std::exception const&) {
        return false;
    }
}

bool validAddress(std::string const& address) {
    try {
        Tavolen::Mime::Address parsed(address.data(), address.size(), true);
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

bool validExpression(std::string const& expression) {
    try {
        boost::regex compiled(expression);
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

bool validPoolName(std::string const& name) {
    for (char c : name) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_' && c != '-') return false;
    }
    return true;
}

int serverIdentifier(Context* context) {
    Config::File const* file = context->file();
    return file ? file->identifier().value() : 0;
}

} // namespace

std::string poolNameRefusal(std::string const& name) {
    if (name.empty()) return "pool name cannot be empty";
    if (name.size() > maxPostName) return "pool name too long";
    if (!validPoolName(name)) return "invalid character in pool name";
    return std::string();
}

std::optional<std::string> canonicalAddress(std::string const& address) {
    try {
        return printable(address);
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

void postName(Context* context, Connection& connection, Variables const& variables, std::size_t limit,
              char const* insert, char const* update, uint32_t flag) {
    int id = lowNumber(variables, "id");
    std::optional<std::string> name = boundedText(variables, "name", limit);
    connection.query(context, [id, name, insert, update, flag](Database::Connection& database) {
        if (!name) throw 400;
        Transaction transaction(database);
        Statement statement(&database, id ? update : insert);
        statement << *name;
        if (id) statement << id;
        return transaction.store(statement, flag, id);
    });
}

void handle_post_rest_token(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/resttoken", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int id = lowNumber(variables, "id");
    std::optional<std::string> name = boundedText(variables, "name", maxPostName);
    bool enabled = Boolean(variables.get("enabled"), true);
    if (id) {
        // a changed token may be one just made: those log on by the snapshot only now
        context->forgetFreshTokens();
        connection.query(context, [id, name, enabled](Database::Connection& database) {
            if (!name || name->empty()) throw 400;
            Transaction transaction(database);
            Statement statement(&database, Database::q_update_rest_token);
            statement << *name << (enabled ? 1 : 0) << id;
            return transaction.store(statement, UpdateFlag::tokens, id);
        });
        return;
    }
    // a new token: the table holds its digest, the answer the token, once
    connection.thread([context, name, enabled](Connection& request) {
        if (!name || name->empty()) return request.close(400);
        // tied to this server's login back end, like its sessions
        std::string text = restToken(context->sessions().realm());
        int result = 0;
        Database::Connection database(context);
        {
            Transaction transaction(database);
            Statement statement(&database, Database::q_insert_rest_token);
            statement << *name << (enabled ? 1 : 0) << Local::Tokens::stored(text);
            if (!transaction.execute(statement, UpdateFlag::tokens)) return request.close(400);
            result = answerId(0, database);
            transaction.commit();
        }
        Tavolen::JSON::Value value(fjson_type_object);
        value.set("id", Tavolen::JSON::Value(static_cast<int64_t>(result)));
        value.set("token", Tavolen::JSON::Value(text));
        // it logs on from this answer on, not only once the snapshot holds it
        if (enabled) context->freshToken(text, *name);
        // announced when the database connection goes, after the answer
        request.response(value);
    });
}

void handle_post_pool(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/pools", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int id = lowNumber(variables, "id");
    std::string name = text(variables, "name");
    std::optional<std::string> description = boundedText(variables, "description", maxPoolDescription);
    connection.query(context, [id, name, description](Database::Connection& database) {
        std::string refusal = poolNameRefusal(name);
        if (!refusal.empty()) throw Refusal(refusal);
        if (!description) throw 400;
        Transaction transaction(database);
        Statement statement(&database, id ? Database::q_update_pool : Database::q_insert_pool);
        if (id) statement << *description << id;
        else statement << name << *description;
        // pools are part of the snapshot: a new pool or description is announced
        return transaction.store(statement, UpdateFlag::pools, id);
    });
}

void handle_post_pool_ip(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/poolips", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    std::string localip = text(variables, "localip");
    int poolId = lowNumber(variables, "pool_id");
    connection.thread([context, localip, poolId](Connection& request) {
        std::string address;
        try {
            address = printable(localip);
        } catch (std::exception const&) {
            return request.close(400);
        }
        if (poolId < 1) return request.close(400);
        // an address held already moves to this pool
        Rule rule{Database::q_insert_pool_ip,
                  [poolId, address](Statement& statement) { statement << poolId << address; },
                  Database::q_select_pool_ip,
                  [address](Statement& statement) { statement << address; },
                  "pool_id",
                  Database::q_update_pool_ip,
                  [poolId, address](Statement& statement, int64_t id) { statement << poolId << address << id; },
                  400,
                  UpdateFlag::pools};
        createOrSteal(context, request, rule);
    });
}

void handle_post_external_mta(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/externalmta", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int id = lowNumber(variables, "id");
    std::string ip = text(variables, "ip"), bind = text(variables, "bind_ip"), connect = text(variables, "connect_ip");
    char const* given = variables.get("protocol");
    std::optional<std::string> protocol = given ? std::optional<std::string>(given) : std::nullopt;
    int port = lowNumber(variables, "connect_port");
    bool enabled = Boolean(variables.get("enabled"), true);
    connection.query(context, [context, id, ip, bind, connect, protocol, port,
                               enabled](Database::Connection& database) {
        std::optional<DNS::Ip> public_ = optionalAddress(ip), local = optionalAddress(bind),
                               target = optionalAddress(connect);
        if (!public_ || !local || !target) throw 400;
        if (unspecified(*public_)) throw 400;
        auto is = [&protocol](char const* name) { return protocol && strcasecmp(protocol->c_str(), name) == 0; };
        if (protocol && !is("nat") && !is("http") && !is("socks")) throw 400;
        if (port < 1 || port > 65535) throw 400;
        // a proxy needs an address to connect to
        if (unspecified(*target) && (is("http") || is("socks"))) throw 400;
        Transaction transaction(database);
        Statement statement(&database, id ? Database::q_update_external_mta : Database::q_insert_external_mta);
        statement << DNS::Printable(*public_).data() << DNS::Printable(*local).data()
                  << DNS::Printable(*target).data() << port << protocol.value_or("") << serverIdentifier(context)
                  << (enabled ? 1 : 0);
        if (id) statement << id;
        return transaction.store(statement, UpdateFlag::externalmtas, id, 409);
    });
}

void handle_post_local(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/local", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    std::optional<std::string> type = boundedText(variables, "type", maxLocalType),
                               incoming = boundedText(variables, "address", maxLocalText),
                               routingkey = boundedText(variables, "routingkey", maxLocalText);
    bool queue = Boolean(variables.get("queue"), false);
    connection.query(context, [type, incoming, routingkey, queue](Database::Connection& database) {
        if (!type || !incoming || !routingkey) throw 400;
        // the types are those the loader knows (the member's words)
        if (*type == "exact" && !validAddress(*incoming)) throw Refusal("address is no e-mail address");
        if (*type == "regex" && !validExpression(*incoming)) throw Refusal("address is no regular expression");
        Transaction transaction(database);
        Statement statement(&database, Database::q_insert_local);
        statement << *type << *incoming << *routingkey << (queue ? 1 : 0);
        return transaction.store(statement, UpdateFlag::addresses, 0);
    });
}

void handle_post_mta(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/mta", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    std::string ip = text(variables, "ip");
    std::optional<std::string> name = boundedText(variables, "name", maxPostName);
    connection.query(context, [ip, name](Database::Connection& database) {
        std::string address = refusedAs("ip is no numeric address", [&] { return printable(ip); });
        if (!name || (!name->empty() && !validDomainPart(*name))) throw 400;
        Transaction transaction(database);
        Statement remove(&database, Database::q_delete_mta_name);
        remove << address;
        // whether a name was there or not does not matter
        transaction.attempt(remove, UpdateFlag::names);
        if (!name->empty()) {
            Statement insert(&database, Database::q_insert_mta_name);
            insert << address << *name;
            // the old name stays: the transaction is rolled back
            if (!transaction.execute(insert, UpdateFlag::names)) throw 500;
        }
        transaction.commit();
        return 0;
    });
}

void handle_post_hostname(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/hostname", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int id = lowNumber(variables, "id");
    std::optional<std::string> hostname = boundedText(variables, "hostname", maxPostHostname);
    std::optional<std::string> ip = boundedText(variables, "ip", maxDnsAddress);
    connection.query(context, [id, hostname, ip](Database::Connection& database) {
        if (!hostname || !ip) throw 400;
        std::string unicode = refusedAs("hostname is no host name", [&] {
            Tavolen::Dns::Hostname parsed(hostname->c_str(), true);
            return std::string(parsed.unicode() ? parsed.unicode() : "");
        });
        if (unicode.size() > maxPostName) throw 400;
        Transaction transaction(database);
        Statement statement(&database, id ? Database::q_update_dns : Database::q_insert_dns);
        statement << unicode << *ip;
        if (id) statement << id;
        return transaction.store(statement, UpdateFlag::dns, id);
    });
}

} // namespace Web
