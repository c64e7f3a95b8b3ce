#include "web/v1/v1.h"
#include <strings.h>
#include <cstring>
#include <functional>
#include <string>
#include "config/files/file.h"
#include "database/snapshot.h"
#include "database/statements.h"
#include "web/request/webconnection.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "local/externalmtas.h"
#include "local/pauses.h"
#include "local/pools.h"
#include "local/suppression.h"
#include "web/handlers/posthandlers.h"
#include "sql/core/rows.h"
#include "web/request/connection.h"
#include "web/request/members.h"
#include "web/context/context.h"
#include "web/handlers/deletehandlers.h"
#include "web/request/transaction.h"
#include "web/views/gethandlers.h"

namespace Web::V1 {

using Database::UpdateFlag;

namespace {

using Work = void (*)(Context*, Connection&, Reading const&);

// the input read by the handler's table on the web thread (a refusal answers 400 with
// its reason); the work runs on a request worker; an exception answers 500
template <typename Body>
void work(Context* context, Connection& connection, char const* method, char const* path, Body const& body,
          Work function) {
    auto reading = admit(connection, method, path, body);
    if (!reading) return;
    auto input = std::make_shared<Reading const>(std::move(*reading));
    connection.thread([context, input, function](Connection& request) { function(context, request, *input); });
}

int32_t server(Context* context) { return context->file() ? context->file()->identifier().value() : 0; }

Local::Pools const* pools(std::shared_ptr<Database::Snapshot> const& snapshot) {
    return snapshot ? snapshot->pools.get() : nullptr;
}

// a pool by name in the current snapshot, else in the database (a pool just made is
// usable before the snapshot holds it); -1 when there is none. On a worker.
int lookup(Context* context, char const* name) {
    if (!name) return -1;
    auto snapshot = context->snapshot();
    Local::Pools const* all = pools(snapshot);
    int id = all ? all->id(name) : -1;
    if (id >= 0) return id;
    Database::Connection database(context);
    Tavolen::Sql::Statement select(&database, Database::q_select_pool_name);
    select << std::string(name);
    Tavolen::Sql::Rows rows(select);
    if (auto row = rows.begin(); row != rows.end()) return static_cast<int>(static_cast<long>((*row)["id"]));
    return -1;
}

// "default" (exactly) is pool 0, another name is looked up
int poolId(Context* context, char const* name) {
    if (name && std::string(name) == "default") return 0;
    return lookup(context, name);
}

bool numericIp(char const* text) {
    try {
        Tavolen::Dns::IpAddress address(text);
        return true;
    } catch (...) {
        return false;
    }
}

bool unspecifiedIp(char const* text) {
    try {
        return Local::unspecified(Tavolen::Dns::IpAddress(text));
    } catch (...) {
        return false;
    }
}

bool hostname(char const* text, bool strict) {
    try {
        Tavolen::Dns::Hostname checked(text, strict);
        return true;
    } catch (...) {
        return false;
    }
}

char const* orEmpty(char const* text) { return text ? text : ""; }

// the members that were given, as strings
void echo(Value& object, Reading const& input, std::initializer_list<char const*> names) {
    for (char const* name : names) {
        if (auto text = input.text(name)) object.set(name, Value(*text));
    }
}

// "*" asks for every source or target: the only way to a rule that covers them all
bool every(char const* text) { return text && std::string(text) == "*"; }

// the sending side of pauses and error rules: the stored localip (pauses) or pool id;
// throws Refusal
struct Side {
    int pool = -1;
    std::string localip;
    bool named = false;
};
Side side(Context* context, char const* pool, char const* mta) {
    Side out;
    if (pool && mta) throw Refusal("pool and mta are one or the other");
    if (every(pool)) return out;
    if (pool) {
        out.pool = poolId(context, pool);
        if (out.pool < 0) throw Refusal("unknown pool");
        out.named = true;
    } else if (mta) {
        if (!numericIp(mta)) throw Refusal("mta is no numeric address");
        out.localip = mta;
        out.named = true;
    }
    return out;
}

// ---- pauses

// the stored source and target of a pause; throws Refusal
void pauseChecks(Context* context, char const* pool, char const* mta, char const* domain, char const* ip,
                 char const* tag, std::string& localip, std::string& target) {
    if (domain && ip) throw Refusal("domain and ip are one or the other");
    if (every(domain)) {
        target.clear();
    } else if (domain) {
        if (!*domain || !hostname(domain, false)) throw Refusal("domain is no host name");
        target = domain;
    } else if (ip) {
        if (!numericIp(ip)) throw Refusal("ip is no numeric address");
        target = ip;
    }
    Side from = side(context, pool, mta);
    localip = !from.named ? std::string() : pool ? std::to_string(from.pool) : from.localip;
    // neither side nor target nor tag holds all mail: only when asked for
    if (localip.empty() && target.empty() && !(tag && *tag && !every(tag)) && !(every(pool) && every(domain)))
        throw Refusal("a pause of all mail needs \"pool\": \"*\" and \"domain\": \"*\"");
}

std::string pauseTag(char const* tag) { return every(tag) ? std::string() : orEmpty(tag); }

void postPause(Context* context, Connection& request, Reading const& input) {
    auto pool = input.text("pool"), mta = input.text("mta"), domain = input.text("domain"), ip = input.text("ip"),
         tag = input.text("tag");
    bool cluster = input.flag("cluster", true);
    // 64 bits: times after 2038 are stored as they are
    int64_t expire = input.date("expire");
    if (!Pauses::create(context, pointer(pool), pointer(mta), pointer(domain), pointer(ip), pointer(tag), cluster,
                        static_cast<long>(expire)))
        return request.close(400, "pause not stored");
    Value answer(fjson_type_object);
    echo(answer, input, {"pool", "mta", "domain", "ip", "tag"});
    if (expire != 0) answer.set("expire", Value(static_cast<int64_t>(expire)));
    answer.set("cluster", Value(cluster));
    request.response(answer);
}

void deletePause(Context* context, Connection& request, Reading const& input) {
    auto pool = input.text("pool"), mta = input.text("mta"), domain = input.text("domain"), ip = input.text("ip"),
         tag = input.text("tag");
    bool ok = Pauses::remove(context, pointer(pool), pointer(mta), pointer(domain), pointer(ip), pointer(tag),
                             input.flag("cluster", true));
    ok ? request.response(200) : request.close(400, "pause not removed");
}

// ---- error rules

// the stored source of an error rule, and its domain checked; throws Refusal
Side errorChecks(Context* context, char const* pool, char const* mta, char const* domain) {
    if (domain && *domain && !hostname(domain, true)) throw Refusal("domain is no host name");
    Side from = side(context, pool, mta);
    if (!from.named && !every(pool)) throw Refusal("an error rule for every sending address needs \"pool\": \"*\"");
    return from;
}

void postError(Context* context, Connection& request, Reading const& input) {
    auto pool = input.text("pool"), mta = input.text("mta"), domain = input.text("domain"), tag = input.text("tag"),
         extended = input.text("extended"), description = input.text("description");
    bool cluster = input.flag("cluster", true);
    long long code = input.number("code");
    if (!Errors::create(context, pointer(pool), pointer(mta), pointer(domain), pointer(tag), cluster,
                        static_cast<int>(code), pointer(extended), pointer(description)))
        return request.close(400, "error rule not stored");
    Value answer(fjson_type_object);
    echo(answer, input, {"pool", "mta", "domain", "tag", "extended", "description"});
    answer.set("cluster", Value(cluster));
    answer.set("code", Value(static_cast<int64_t>(code)));
    request.response(answer);
}

void deleteError(Context* context, Connection& request, Reading const& input) {
    auto pool = input.text("pool"), mta = input.text("mta"), domain = input.text("domain"), tag = input.text("tag");
    bool ok = Errors::remove(context, pointer(pool), pointer(mta), pointer(domain), pointer(tag),
                             input.flag("cluster", true));
    ok ? request.response(200) : request.close(400, "error rule not removed");
}

// ---- external relays

bool proxied(char const* protocol) { return !strcasecmp(protocol, "http") || !strcasecmp(protocol, "socks"); }

void postExternalMta(Context* context, Connection& request, Reading const& input) {
    auto local = input.text("local_ip"), ip = input.text("public_ip"), protocol = input.text("protocol"),
         connect = input.text("connect_ip");
    long long port = input.number("connect_port");
    if (!local || !ip || !protocol) return request.close(400, "local_ip, public_ip and protocol are required");
    // the loader takes no relay without its public address
    if (ip->empty() || !numericIp(ip->c_str())) return request.close(400, "public_ip is no numeric address");
    if (!ExternalMtas::create(context, local->c_str(), ip->c_str(), pointer(connect), static_cast<int>(port),
                              protocol->c_str()))
        return request.close(400, "external relay refused: a bad address, a proxy without connect_ip, or one stored already");
    Value answer(fjson_type_object);
    echo(answer, input, {"public_ip", "local_ip", "protocol", "connect_ip"});
    answer.set("connect_port", Value(static_cast<int64_t>(port)));
    request.response(answer);
}

void deleteExternalMta(Context* context, Connection& request, Reading const& input) {
    auto ip = input.text("public_ip");
    if (!ip || !ExternalMtas::remove(context, ip->c_str())) return request.close(400, "public_ip names no relay");
    request.response(200);
}

// ---- pools

void postPool(Context* context, Connection& request, Reading const& input) {
    auto name = input.text("name");
    std::string description = input.text("description").value_or("");
    if (!name) return request.close(400, "name missing");
    // the form's rules: a name the configuration can hold, a bounded description
    std::string refusal = poolNameRefusal(*name);
    if (!refusal.empty()) return request.close(400, refusal);
    bool ok;
    {
        Database::Connection database(context);
        Database::Statement insert(&database, Database::q_insert_pool, UpdateFlag::pools);
        insert << *name << description;
        ok = insert.execute();
    }
    if (!ok) return request.close(400, "pool not stored: its name may be taken");
    Value answer(fjson_type_object);
    answer.set("name", Value(*name));
    answer.set("description", Value(description));
    request.response(answer);
}

void deletePool(Context* context, Connection& request, Reading const& input) {
    auto name = input.text("name");
    if (!name || !Pools::remove(context, name->c_str())) return request.close(400, "pool name missing or unknown");
    request.response(200);
}

// ---- pool addresses

void postPoolIp(Context* context, Connection& request, Reading const& input) {
    auto name = input.text("name"), ip = input.text("ip");
    if (!name || !ip) return request.close(400, "name and ip are required");
    // stored as the form stores it: the canonical text of a numeric address
    auto address = canonicalAddress(*ip);
    if (!address) return request.close(400, "ip is no numeric address");
    if (!PoolIps::create(context, name->c_str(), address->c_str())) return request.close(400, "unknown pool, or the address stored already");
    Value answer(fjson_type_object);
    answer.set("name", Value(*name));
    answer.set("ip", Value(*address));
    request.response(answer);
}

void deletePoolIp(Context* context, Connection& request, Reading const& input) {
    auto name = input.text("name"), ip = input.text("ip");
    if (!name || !ip) return request.close(400, "name and ip are required");
    // every address of the pool only when asked for
    std::optional<std::string> address = every(ip->c_str()) ? std::optional<std::string>() : canonicalAddress(*ip);
    if (!every(ip->c_str()) && !address) return request.close(400, "ip is no numeric address, nor \"*\"");
    if (!PoolIps::remove(context, name->c_str(), pointer(address))) return request.close(400, "unknown pool, or the address is not in it");
    request.response(200);
}

// ---- suppressions

void postSuppression(Context* context, Connection& request, Reading const& input) {
    auto value = input.text("value"), type = input.text("type");
    std::string extended = input.text("extended").value_or(""), description = input.text("description").value_or("");
    long long code = input.number("code");
    if (!value || !type) return request.close(400, "value, type and code are required");
    if (!Suppressions::create(context, *value, type->c_str(), static_cast<int>(code), extended.c_str(),
                              description.c_str()))
        return request.close(400, "suppression not stored: one of " + *value + " may exist already");
    Value answer(fjson_type_object);
    answer.set("value", Value(*value));
    answer.set("type", Value(*type));
    answer.set("code", Value(static_cast<int64_t>(code)));
    answer.set("extended", Value(extended));
    answer.set("description", Value(description));
    request.response(answer);
}

void deleteSuppression(Context* context, Connection& request, Reading const& input) {
    auto value = input.text("value");
    if (!value) return request.close(400, "value missing");
    bool ok;
    {
        Database::Connection database(context);
        Database::Statement statement(&database, Database::q_delete_suppression_value, UpdateFlag::suppressions);
        statement << *value;
        ok = statement.execute();
    }
    ok ? request.response(200) : request.close(400, "suppression not removed");
}

} // namespace

// ---- pauses

void Pauses::onGet(Context* context, Connection& connection, Header const&) {
    // the web loop's time, in whole seconds and 64 bits
    long long now = static_cast<long long>(context->loop()->now());
    View::run(context, connection, [context, now](Connection& request, Database::Connection& database) {
        Tavolen::Sql::Statement select(&database, Database::q_select_paused);
        select << server(context) << now;
        Tavolen::Sql::Rows rows(select);
        auto snapshot = context->snapshot();
        View::answer(request, PausesData(rows, pools(snapshot)));
    });
}
void Pauses::onPost(Context* context, Connection& connection, Header const&, Variables const& variables) {
    work(context, connection, "POST", "/v1/pauses", variables, &postPause);
}
void Pauses::onPost(Context* context, Connection& connection, Header const&, Authenticated const&,
                    Value const& value) {
    work(context, connection, "POST", "/v1/pauses", value, &postPause);
}
void Pauses::onDelete(Context* context, Connection& connection, Header const&, Variables const& variables) {
    work(context, connection, "DELETE", "/v1/pauses", variables, &deletePause);
}
void Pauses::onDelete(Context* context, Connection& connection, Header const&, Value const& value) {
    work(context, connection, "DELETE", "/v1/pauses", value, &deletePause);
}

bool Pauses::create(Context* context, char const* pool, char const* mta, char const* domain, char const* ip,
                    char const* tag, bool cluster, long expire) {
    std::string localip, target;
    pauseChecks(context, pool, mta, domain, ip, tag, localip, target);
    Database::Connection database(context);
    Database::Statement insert(&database, Database::q_insert_pause, UpdateFlag::pauses);
    insert << localip << target << pauseTag(tag) << (cluster ? 0 : server(context)) << static_cast<long long>(expire);
    return insert.execute();
}

bool Pauses::remove(Context* context, char const* pool, char const* mta, char const* domain, char const* ip,
                    char const* tag, bool cluster) {
    std::string localip, target;
    pauseChecks(context, pool, mta, domain, ip, tag, localip, target);
    Database::Connection database(context);
    Database::Statement statement(&database, Database::q_delete_paused_localip_target, UpdateFlag::pauses);
    statement << localip << target << pauseTag(tag) << (cluster ? 0 : server(context));
    return statement.execute();
}

// ---- error rules

void Errors::onGet(Context* context, Connection& connection, Header const&) {
    View::run(context, connection, [context](Connection& request, Database::Connection& database) {
        Tavolen::Sql::Statement select(&database, Database::q_select_errors);
        select << server(context);
        Tavolen::Sql::Rows rows(select);
        auto snapshot = context->snapshot();
        View::answer(request, ErrorsData(rows, pools(snapshot)));
    });
}
void Errors::onPost(Context* context, Connection& connection, Header const&, Variables const& variables) {
    work(context, connection, "POST", "/v1/errors", variables, &postError);
}
void Errors::onPost(Context* context, Connection& connection, Header const&, Authenticated const&,
                    Value const& value) {
    work(context, connection, "POST", "/v1/errors", value, &postError);
}
void Errors::onDelete(Context* context, Connection& connection, Header const&, Variables const& variables) {
    work(context, connection, "DELETE", "/v1/errors", variables, &deleteError);
}
void Errors::onDelete(Context* context, Connection& connection, Header const&, Value const& value) {
    work(context, connection, "DELETE", "/v1/errors", value, &deleteError);
}

bool Errors::create(Context* context, char const* pool, char const* mta, char const* domain, char const* tag,
                    bool cluster, int code, char const* extended, char const* description) {
    Side from = errorChecks(context, pool, mta, domain);
    if (code < 200 || code > 599) return false;
    Database::Connection database(context);
    Database::Statement insert(&database, Database::q_insert_error, UpdateFlag::errors);
    insert << from.pool << from.localip << orEmpty(domain) << orEmpty(tag) << code << orEmpty(extended)
           << orEmpty(description) << (cluster ? 0 : server(context)) << 1;
    return insert.execute();
}

bool Errors::remove(Context* context, char const* pool, char const* mta, char const* domain, char const* tag,
                    bool cluster) {
    Side from = errorChecks(context, pool, mta, domain);
    Database::Connection database(context);
    Database::Statement statement(&database, Database::q_delete_error_combination, UpdateFlag::errors);
    statement << from.pool << from.localip << orEmpty(domain) << orEmpty(tag) << (cluster ? 0 : server(context));
    return statement.execute();
}

// ---- external relays

void ExternalMtas::onGet(Context* context, Connection& connection, Header const&) {
    View::run(context, connection, [context](Connection& request, Database::Connection& database) {
        Tavolen::Sql::Statement select(&database, Database::q_select_external_mtas);
        select << server(context);
        View::answer(request, ExternalMtasData(Tavolen::Sql::Rows(select)));
    });
}
void ExternalMtas::onPost(Context* context, Connection& connection, Header const&, Variables const& variables) {
    work(context, connection, "POST", "/v1/externalmtas", variables, &postExternalMta);
}
void ExternalMtas::onPost(Context* context, Connection& connection, Header const&, Authenticated const&,
                          Value const& value) {
    work(context, connection, "POST", "/v1/externalmtas", value, &postExternalMta);
}
void ExternalMtas::onDelete(Context* context, Connection& connection, Header const&, Variables const& variables) {
    work(context, connection, "DELETE", "/v1/externalmtas", variables, &deleteExternalMta);
}
void ExternalMtas::onDelete(Context* context, Connection& connection, Header const&, Value const& value) {
    work(context, connection, "DELETE", "/v1/externalmtas", value, &deleteExternalMta);
}

bool ExternalMtas::create(Context* context, char const* local, char const* ip, char const* connect, int port,
                          char const* protocol) {
    if (*ip && !numericIp(ip)) return false;
    if (*local && !numericIp(local)) return false;
    if (connect && *connect && !numericIp(connect)) return false;
    bool direct = !connect || !*connect || unspecifiedIp(connect);
    if (direct && proxied(protocol)) return false;
    if (port < 0 || port > 65535) return false;
    Database::Connection database(context);
    Database::Statement insert(&database, Database::q_insert_external_mta, UpdateFlag::externalmtas);
    insert << ip << local << orEmpty(connect) << port << protocol << server(context) << 1;
    return insert.execute();
}

bool ExternalMtas::remove(Context* context, char const* ip) {
    std::optional<Tavolen::Dns::IpAddress> address;
    try {
        address.emplace(ip);
    } catch (...) {
        return false;
    }
    if (Local::unspecified(*address)) return false;
    auto snapshot = context->snapshot();
    auto relays = snapshot ? snapshot->externalmtas : nullptr;
    auto relay = relays ? relays->get(*address) : nullptr;
    if (!relay) return false;
    Database::Connection database(context);
    Database::Statement statement(&database, Database::q_delete_external_mta, UpdateFlag::externalmtas);
    statement << relay->id();
    return statement.execute();
}

// ---- pools

void Pools::onGet(Context* context, Connection& connection, Header const&) {
    handle_get_rows<PoolsData>(context, connection, Database::q_select_pools);
}
void Pools::onPost(Context* context, Connection& connection, Header const&, Variables const& variables) {
    work(context, connection, "POST", "/v1/pools", variables, &postPool);
}
void Pools::onPost(Context* context, Connection& connection, Header const&, Authenticated const&,
                   Value const& value) {
    work(context, connection, "POST", "/v1/pools", value, &postPool);
}
void Pools::onDelete(Context* context, Connection& connection, Header const&, Variables const& variables) {
    work(context, connection, "DELETE", "/v1/pools", variables, &deletePool);
}
void Pools::onDelete(Context* context, Connection& connection, Header const&, Value const& value) {
    work(context, connection, "DELETE", "/v1/pools", value, &deletePool);
}

bool Pools::remove(Context* context, char const* name) {
    try {
        Database::Connection database(context);
        int id = lookup(context, name);
        if (id < 0) return false;
        // the pool and its addresses go together or not at all
        Transaction transaction(database);
        for (char const* text : {Database::q_delete_pool, Database::q_delete_pool_ips}) {
            Tavolen::Sql::Statement statement(&database, text);
            statement << id;
            transaction.run(statement);
        }
        transaction.commit();
        database.collect(UpdateFlag::pools);
        return true;
    } catch (...) {
        return false;
    }
}

// ---- pool addresses

void PoolIps::onGet(Context* context, Connection& connection, Header const& header) {
    Variables variables(header.resource());
    std::optional<std::string> name;
    if (char const* given = variables.get("name")) name = given;
    View::run(context, connection, [context, name](Connection& request, Database::Connection& database) {
        int id = lookup(context, pointer(name));
        if (id < 0) return request.close(400, "pool name missing or unknown");
        Tavolen::Sql::Statement select(&database, Database::q_select_pool_ips);
        select << id;
        View::answer(request, PoolIpsData(database, Tavolen::Sql::Rows(select)));
    });
}
void PoolIps::onPost(Context* context, Connection& connection, Header const&, Variables const& variables) {
    work(context, connection, "POST", "/v1/poolips", variables, &postPoolIp);
}
void PoolIps::onPost(Context* context, Connection& connection, Header const&, Authenticated const&,
                     Value const& value) {
    work(context, connection, "POST", "/v1/poolips", value, &postPoolIp);
}
void PoolIps::onDelete(Context* context, Connection& connection, Header const&, Variables const& variables) {
    work(context, connection, "DELETE", "/v1/poolips", variables, &deletePoolIp);
}
void PoolIps::onDelete(Context* context, Connection& connection, Header const&, Value const& value) {
    work(context, connection, "DELETE", "/v1/poolips", value, &deletePoolIp);
}

bool PoolIps::create(Context* context, char const* name, char const* ip) {
    try {
        int id = lookup(context, name);
        if (id < 0) return false;
        Database::Connection database(context);
        Database::Statement insert(&database, Database::q_insert_pool_ip, UpdateFlag::pools);
        insert << id << ip;
        return insert.execute();
    } catch (...) {
        return false;
    }
}

bool PoolIps::remove(Context* context, char const* name, char const* ip) {
    try {
        int id = lookup(context, name);
        if (id < 0) return false;
        Database::Connection database(context);
        std::string stored;
        if (ip) {
            // the row whose address is this one, in whatever form it was stored
            Tavolen::Sql::Statement select(&database, Database::q_select_pool_ips);
            select << id;
            Tavolen::Sql::Rows rows(select);
            for (auto row = rows.begin(); row != rows.end() && stored.empty(); ++row) {
                std::string text = (*row)["localip"].str();
                if (canonicalAddress(text) == canonicalAddress(ip)) stored = text;
            }
            if (stored.empty()) return false;
        }
        Database::Statement statement(&database, ip ? Database::q_delete_pool_ip_localip : Database::q_delete_pool_ips,
                                   UpdateFlag::pools);
        statement << id;
        if (ip) statement << stored;
        return statement.execute();
    } catch (...) {
        return false;
    }
}

// ---- suppressions

void Suppressions::onGet(Context* context, Connection& connection, Header const&) {
    handle_get_rows<SuppressionsData>(context, connection, Database::q_select_suppressions);
}
void Suppressions::onPost(Context* context, Connection& connection, Header const&, Variables const& variables) {
    work(context, connection, "POST", "/v1/suppressions", variables, &postSuppression);
}
void Suppressions::onPost(Context* context, Connection& connection, Header const&, Authenticated const&,
                          Value const& value) {
    work(context, connection, "POST", "/v1/suppressions", value, &postSuppression);
}
void Suppressions::onDelete(Context* context, Connection& connection, Header const&, Variables const& variables) {
    work(context, connection, "DELETE", "/v1/suppressions", variables, &deleteSuppression);
}
void Suppressions::onDelete(Context* context, Connection& connection, Header const&, Value const& value) {
    work(context, connection, "DELETE", "/v1/suppressions", value, &deleteSuppression);
}

bool Suppressions::create(Context* context, std::string const& value, char const* type, int code,
                          char const* extended, char const* description) {
    if (code < 500 || code > 599) return false;
    std::string refusal = Local::Suppression::refusal(value, type);
    if (!refusal.empty()) throw Refusal(refusal);
    Database::Connection database(context);
    Database::Statement insert(&database, Database::q_insert_suppression, UpdateFlag::suppressions);
    insert << value << code << orEmpty(extended) << orEmpty(description) << 1;
    return insert.execute();
}

} // namespace Web::V1
