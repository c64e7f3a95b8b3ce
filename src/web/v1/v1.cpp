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
#include "web/handlers/posthandlers.h"
#include "sql/core/rows.h"
#include "web/request/connection.h"
#include "web/context/context.h"
#include "web/handlers/deletehandlers.h"
#include "web/request/transaction.h"
#include "web/views/gethandlers.h"

namespace Web::V1 {

using Database::UpdateFlag;

namespace {

using Work = void (*)(Context*, Connection&, Input const&);

// the work runs on a request worker with the input; an exception answers 500
void work(Context* context, Connection& connection, std::shared_ptr<Input const> input, Work function) {
    connection.thread([context, input = std::move(input), function](Connection& request) {
        function(context, request, *input);
    });
}

void json(Context* context, Connection& connection, Value const& value, Work function) {
    work(context, connection, std::make_shared<JsonInput>(value), function);
}

void form(Context* context, Connection& connection, Variables const& variables, Work function) {
    work(context, connection, std::make_shared<FormInput>(variables), function);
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
void echo(Value& object, Input const& input, std::initializer_list<char const*> names) {
    for (char const* name : names) {
        if (auto text = input.text(name)) object.set(name, Value(*text));
    }
}

// the sending side of pauses and error rules: the stored localip (pauses) or pool id;
// false when refused
struct Side {
    int pool = -1;
    std::string localip;
};
bool side(Context* context, char const* pool, char const* mta, Side& out) {
    if (pool && mta) return false;
    if (pool) {
        out.pool = poolId(context, pool);
        if (out.pool < 0) return false;
    } else if (mta) {
        if (!numericIp(mta)) return false;
        out.localip = mta;
    }
    return true;
}

// ---- pauses

bool pauseChecks(Context* context, char const* pool, char const* mta, char const* domain, char const* ip,
                 std::string& localip, std::string& target) {
    if ((pool && mta) || (domain && ip)) return false;
    if (domain && *domain) {
        if (!hostname(domain, false)) return false;
    } else if (ip && *ip) {
        if (!numericIp(ip)) return false;
    }
    Side from;
    if (!side(context, pool, mta, from)) return false;
    localip = pool ? std::to_string(from.pool) : from.localip;
    target = domain ? domain : orEmpty(ip);
    return true;
}

void postPause(Context* context, Connection& request, Input const& input) {
    auto pool = input.text("pool"), mta = input.text("mta"), domain = input.text("domain"), ip = input.text("ip"),
         tag = input.text("tag");
    bool cluster = input.flag("cluster");
    Input::Integer expire = input.integer("expire");
    // 64 bits: times after 2038 are stored as they are; what does not fit is refused
    if (expire.overflow || expire.value < 0) return request.close(400, "expire out of range");
    if (!Pauses::create(context, pointer(pool), pointer(mta), pointer(domain), pointer(ip), pointer(tag), cluster,
                        static_cast<long>(expire.value)))
        return request.close(400, "pause refused: unknown pool, or a bad mta, domain or ip");
    Value answer(fjson_type_object);
    echo(answer, input, {"pool", "mta", "domain", "ip", "tag"});
    if (expire.value != 0) answer.set("expire", Value(static_cast<int64_t>(expire.value)));
    answer.set("cluster", Value(cluster));
    request.response(answer);
}

void deletePause(Context* context, Connection& request, Input const& input) {
    auto pool = input.text("pool"), mta = input.text("mta"), domain = input.text("domain"), ip = input.text("ip"),
         tag = input.text("tag");
    bool ok = Pauses::remove(context, pointer(pool), pointer(mta), pointer(domain), pointer(ip), pointer(tag),
                             input.flag("cluster"));
    ok ? request.response(200) : request.close(400, "pause not removed: unknown pool, or a bad mta, domain or ip");
}

// ---- error rules

bool errorChecks(Context* context, char const* pool, char const* mta, Side& from) {
    return side(context, pool, mta, from);
}

void postError(Context* context, Connection& request, Input const& input) {
    auto pool = input.text("pool"), mta = input.text("mta"), domain = input.text("domain"), tag = input.text("tag"),
         extended = input.text("extended"), description = input.text("description");
    bool cluster = input.flag("cluster");
    Input::Integer code = input.code("code");
    // checked in 64 bits before it is narrowed: 4294967496 is no 200
    if (code.overflow || code.value < 200 || code.value > 599) return request.close(400, "code out of range (200 to 599)");
    if (!Errors::create(context, pointer(pool), pointer(mta), pointer(domain), pointer(tag), cluster,
                        static_cast<int>(code.value), pointer(extended), pointer(description)))
        return request.close(400, "error rule refused: unknown pool, or a bad mta or domain");
    Value answer(fjson_type_object);
    echo(answer, input, {"pool", "mta", "domain", "tag", "extended", "description"});
    answer.set("cluster", Value(cluster));
    answer.set("code", Value(static_cast<int64_t>(code.value)));
    request.response(answer);
}

void deleteError(Context* context, Connection& request, Input const& input) {
    auto pool = input.text("pool"), mta = input.text("mta"), domain = input.text("domain"), tag = input.text("tag");
    bool ok = Errors::remove(context, pointer(pool), pointer(mta), pointer(domain), pointer(tag),
                             input.flag("cluster"));
    ok ? request.response(200) : request.close(400, "error rule not removed: unknown pool, or a bad mta or domain");
}

// ---- external relays

bool proxied(char const* protocol) { return !strcasecmp(protocol, "http") || !strcasecmp(protocol, "socks"); }

void postExternalMta(Context* context, Connection& request, Input const& input) {
    auto local = input.text("local_ip"), ip = input.text("public_ip"), protocol = input.text("protocol"),
         connect = input.text("connect_ip");
    Input::Integer port = input.integer("connect_port");
    if (!local || !ip || !protocol || port.value == 0) return request.close(400, "local_ip, public_ip, protocol and connect_port are required");
    if (!proxied(protocol->c_str()) && strcasecmp(protocol->c_str(), "nat")) return request.close(400, "protocol must be http, socks or nat");
    // checked before it is narrowed: 65536 + 25 is no 25
    if (port.overflow || port.value < 0 || port.value > 65535) return request.close(400, "connect_port out of range");
    if (!ExternalMtas::create(context, local->c_str(), ip->c_str(), pointer(connect), static_cast<int>(port.value),
                              protocol->c_str()))
        return request.close(400, "external relay refused: a bad address, or one stored already");
    Value answer(fjson_type_object);
    echo(answer, input, {"public_ip", "local_ip", "protocol", "connect_ip"});
    answer.set("connect_port", Value(static_cast<int64_t>(port.value)));
    request.response(answer);
}

void deleteExternalMta(Context* context, Connection& request, Input const& input) {
    auto ip = input.text("public_ip");
    if (!ip || !ExternalMtas::remove(context, ip->c_str())) return request.close(400, "public_ip missing, or the relay not removed");
    request.response(200);
}

// ---- pools

void postPool(Context* context, Connection& request, Input const& input) {
    auto name = input.text("name");
    std::string description = input.text("description").value_or("");
    if (!name) return request.close(400, "name missing");
    // the form's rules: a name the configuration can hold, a bounded description
    std::string refusal = poolNameRefusal(*name);
    if (!refusal.empty()) return request.close(400, refusal);
    if (description.size() > maxPoolDescription) return request.close(400, "pool description too long");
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

void deletePool(Context* context, Connection& request, Input const& input) {
    auto name = input.text("name");
    if (!name || !Pools::remove(context, name->c_str())) return request.close(400, "pool name missing or unknown");
    request.response(200);
}

// ---- pool addresses

void postPoolIp(Context* context, Connection& request, Input const& input) {
    auto name = input.text("name"), ip = input.text("ip");
    if (!name || !ip) return request.close(400, "name and ip are required");
    // stored as the form stores it: the canonical text of a numeric address
    auto address = canonicalAddress(*ip);
    if (!address) return request.close(400, "invalid address");
    if (!PoolIps::create(context, name->c_str(), address->c_str())) return request.close(400, "unknown pool, or the address stored already");
    Value answer(fjson_type_object);
    answer.set("name", Value(*name));
    answer.set("ip", Value(*address));
    request.response(answer);
}

void deletePoolIp(Context* context, Connection& request, Input const& input) {
    auto name = input.text("name"), ip = input.text("ip");
    if (!name || !PoolIps::remove(context, name->c_str(), pointer(ip))) return request.close(400, "pool name missing or unknown");
    request.response(200);
}

// ---- suppressions

void postSuppression(Context* context, Connection& request, Input const& input) {
    auto value = input.text("value"), type = input.text("type");
    std::string extended = input.text("extended").value_or(""), description = input.text("description").value_or("");
    Input::Integer code = input.integer("code");
    if (!value || !type || code.value == 0) return request.close(400, "value, type and code are required");
    if (code.overflow || code.value < 500 || code.value > 599) return request.close(400, "code out of range (500 to 599)");
    if (!Suppressions::create(context, *value, type->c_str(), static_cast<int>(code.value), extended.c_str(),
                              description.c_str()))
        return request.close(400, "suppression refused: type address or domain, with a valid domain");
    Value answer(fjson_type_object);
    answer.set("value", Value(*value));
    answer.set("type", Value(*type));
    answer.set("code", Value(static_cast<int64_t>(code.value)));
    answer.set("extended", Value(extended));
    answer.set("description", Value(description));
    request.response(answer);
}

void deleteSuppression(Context* context, Connection& request, Input const& input) {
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
    form(context, connection, variables, &postPause);
}
void Pauses::onPost(Context* context, Connection& connection, Header const&, Authenticated const&,
                    Value const& value) {
    json(context, connection, value, &postPause);
}
void Pauses::onDelete(Context* context, Connection& connection, Header const&, Variables const& variables) {
    form(context, connection, variables, &deletePause);
}
void Pauses::onDelete(Context* context, Connection& connection, Header const&, Value const& value) {
    json(context, connection, value, &deletePause);
}

bool Pauses::create(Context* context, char const* pool, char const* mta, char const* domain, char const* ip,
                    char const* tag, bool cluster, long expire) {
    std::string localip, target;
    if (!pauseChecks(context, pool, mta, domain, ip, localip, target)) return false;
    Database::Connection database(context);
    Database::Statement insert(&database, Database::q_insert_pause, UpdateFlag::pauses);
    insert << localip << target << orEmpty(tag) << (cluster ? 0 : server(context)) << static_cast<long long>(expire);
    return insert.execute();
}

bool Pauses::remove(Context* context, char const* pool, char const* mta, char const* domain, char const* ip,
                    char const* tag, bool cluster) {
    std::string localip, target;
    if (!pauseChecks(context, pool, mta, domain, ip, localip, target)) return false;
    Database::Connection database(context);
    Database::Statement statement(&database, Database::q_delete_paused_localip_target, UpdateFlag::pauses);
    statement << localip << target << orEmpty(tag) << (cluster ? 0 : server(context));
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
    form(context, connection, variables, &postError);
}
void Errors::onPost(Context* context, Connection& connection, Header const&, Authenticated const&,
                    Value const& value) {
    json(context, connection, value, &postError);
}
void Errors::onDelete(Context* context, Connection& connection, Header const&, Variables const& variables) {
    form(context, connection, variables, &deleteError);
}
void Errors::onDelete(Context* context, Connection& connection, Header const&, Value const& value) {
    json(context, connection, value, &deleteError);
}

bool Errors::create(Context* context, char const* pool, char const* mta, char const* domain, char const* tag,
                    bool cluster, int code, char const* extended, char const* description) {
    Side from;
    if (!errorChecks(context, pool, mta, from) || code < 200 || code > 599) return false;
    Database::Connection database(context);
    Database::Statement insert(&database, Database::q_insert_error, UpdateFlag::errors);
    insert << from.pool << from.localip << orEmpty(domain) << orEmpty(tag) << code << orEmpty(extended)
           << orEmpty(description) << (cluster ? 0 : server(context)) << 1;
    return insert.execute();
}

bool Errors::remove(Context* context, char const* pool, char const* mta, char const* domain, char const* tag,
                    bool cluster) {
    Side from;
    if (!errorChecks(context, pool, mta, from)) return false;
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
    form(context, connection, variables, &postExternalMta);
}
void ExternalMtas::onPost(Context* context, Connection& connection, Header const&, Authenticated const&,
                          Value const& value) {
    json(context, connection, value, &postExternalMta);
}
void ExternalMtas::onDelete(Context* context, Connection& connection, Header const&, Variables const& variables) {
    form(context, connection, variables, &deleteExternalMta);
}
void ExternalMtas::onDelete(Context* context, Connection& connection, Header const&, Value const& value) {
    json(context, connection, value, &deleteExternalMta);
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
    form(context, connection, variables, &postPool);
}
void Pools::onPost(Context* context, Connection& connection, Header const&, Authenticated const&,
                   Value const& value) {
    json(context, connection, value, &postPool);
}
void Pools::onDelete(Context* context, Connection& connection, Header const&, Variables const& variables) {
    form(context, connection, variables, &deletePool);
}
void Pools::onDelete(Context* context, Connection& connection, Header const&, Value const& value) {
    json(context, connection, value, &deletePool);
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
    form(context, connection, variables, &postPoolIp);
}
void PoolIps::onPost(Context* context, Connection& connection, Header const&, Authenticated const&,
                     Value const& value) {
    json(context, connection, value, &postPoolIp);
}
void PoolIps::onDelete(Context* context, Connection& connection, Header const&, Variables const& variables) {
    form(context, connection, variables, &deletePoolIp);
}
void PoolIps::onDelete(Context* context, Connection& connection, Header const&, Value const& value) {
    json(context, connection, value, &deletePoolIp);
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
        Database::Statement statement(&database, ip ? Database::q_delete_pool_ip_localip : Database::q_delete_pool_ips,
                                   UpdateFlag::pools);
        statement << id;
        if (ip) statement << ip;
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
    form(context, connection, variables, &postSuppression);
}
void Suppressions::onPost(Context* context, Connection& connection, Header const&, Authenticated const&,
                          Value const& value) {
    json(context, connection, value, &postSuppression);
}
void Suppressions::onDelete(Context* context, Connection& connection, Header const&, Variables const& variables) {
    form(context, connection, variables, &deleteSuppression);
}
void Suppressions::onDelete(Context* context, Connection& connection, Header const&, Value const& value) {
    json(context, connection, value, &deleteSuppression);
}

bool Suppressions::create(Context* context, std::string const& value, char const* type, int code,
                          char const* extended, char const* description) {
    if (code < 500 || code > 599) return false;
    std::size_t at = value.rfind('@');
    if (!std::strcmp(type, "address")) {
        // only the domain after the last "@" is checked
        if (at == std::string::npos || !hostname(value.c_str() + at + 1, true)) return false;
    } else if (!std::strcmp(type, "domain")) {
        if (at != std::string::npos || !hostname(value.c_str(), true)) return false;
    } else {
        return false;
    }
    Database::Connection database(context);
    Database::Statement insert(&database, Database::q_insert_suppression, UpdateFlag::suppressions);
    insert << value << code << orEmpty(extended) << orEmpty(description) << 1;
    return insert.execute();
}

} // namespace Web::V1
