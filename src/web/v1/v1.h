#pragma once
// Version 1 of the REST API: pauses, error rules, external relays, pools, pool addresses
// and suppressions of the configuration database, read with GET, created with POST and
// removed with DELETE (a JSON body or form variables, both read by the handler's one
// table of members: web/request/members.h), and
// "/v1/inject", which publishes the caller's document to the inbox queue.
//
// Every handler runs on the web thread only to pack its input; the statements run on a
// request worker with a database connection of its own, whose changes reach the
// cluster as a reload notice when it goes. Request values reach statements only as
// bound values. A refused input answers 400 with its reason as text; a work item that
// throws answers 500 (a std::runtime_error logged). Lists are bounded as the table views
// are (Database::Json::maxRows rows, View::maxAnswer bytes); bodies by the HTTP server
// (10 MiB).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include "base/json/value.h"
#include "http/server/header.h"

namespace Local {
class Pools;
}
namespace Tavolen::Sql {
class Connection;
class Rows;
} // namespace Tavolen::Sql

namespace Web {

class Authenticated;
class Connection;
class Context;

namespace V1 {

using Header = Tavolen::Httpd::Header;
using Variables = Tavolen::Httpd::Variables;
using Tavolen::JSON::Value;

// the text pointer of an optional text: null when absent
inline char const* pointer(std::optional<std::string> const& text) { return text ? text->c_str() : nullptr; }

class Pauses {
public:
    static void onGet(Context* context, Connection& connection, Header const& header);
    static void onPost(Context* context, Connection& connection, Header const& header, Variables const& variables);
    static void onPost(Context* context, Connection& connection, Header const& header, Authenticated const&,
                       Value const& json);
    static void onDelete(Context* context, Connection& connection, Header const& header, Variables const& variables);
    static void onDelete(Context* context, Connection& connection, Header const& header, Value const& json);

    // pool name ("*" every source), local IP address, recipient domain ("*" every
    // target), remote IP address, tag, cluster, expiry; a pause of all mail only with
    // both "*" (throws Refusal with the reason, on the worker)
    static bool create(Context* context, char const* pool, char const* mta, char const* domain, char const* ip,
                       char const* tag, bool cluster, long expire);
    static bool remove(Context* context, char const* pool, char const* mta, char const* domain, char const* ip,
                       char const* tag, bool cluster);
};

class Errors {
public:
    static void onGet(Context* context, Connection& connection, Header const& header);
    static void onPost(Context* context, Connection& connection, Header const& header, Variables const& variables);
    static void onPost(Context* context, Connection& connection, Header const& header, Authenticated const&,
                       Value const& json);
    static void onDelete(Context* context, Connection& connection, Header const& header, Variables const& variables);
    static void onDelete(Context* context, Connection& connection, Header const& header, Value const& json);

    static bool create(Context* context, char const* pool, char const* mta, char const* domain, char const* tag,
                       bool cluster, int code, char const* extended, char const* description);
    static bool remove(Context* context, char const* pool, char const* mta, char const* domain, char const* tag,
                       bool cluster);
};

class ExternalMtas {
public:
    static void onGet(Context* context, Connection& connection, Header const& header);
    static void onPost(Context* context, Connection& connection, Header const& header, Variables const& variables);
    static void onPost(Context* context, Connection& connection, Header const& header, Authenticated const&,
                       Value const& json);
    static void onDelete(Context* context, Connection& connection, Header const& header, Variables const& variables);
    static void onDelete(Context* context, Connection& connection, Header const& header, Value const& json);

    // local address, public address, connect address, connect port, protocol
    static bool create(Context* context, char const* local, char const* ip, char const* connect, int port,
                       char const* protocol);
    static bool remove(Context* context, char const* ip);
};

class Pools {
public:
    static void onGet(Context* context, Connection& connection, Header const& header);
    static void onPost(Context* context, Connection& connection, Header const& header, Variables const& variables);
    static void onPost(Context* context, Connection& connection, Header const& header, Authenticated const&,
                       Value const& json);
    static void onDelete(Context* context, Connection& connection, Header const& header, Variables const& variables);
    static void onDelete(Context* context, Connection& connection, Header const& header, Value const& json);

    // the pool and its addresses, in one transaction
    static bool remove(Context* context, char const* name);
};

class PoolIps {
public:
    static void onGet(Context* context, Connection& connection, Header const& header);
    static void onPost(Context* context, Connection& connection, Header const& header, Variables const& variables);
    static void onPost(Context* context, Connection& connection, Header const& header, Authenticated const&,
                       Value const& json);
    static void onDelete(Context* context, Connection& connection, Header const& header, Variables const& variables);
    static void onDelete(Context* context, Connection& connection, Header const& header, Value const& json);

    static bool create(Context* context, char const* name, char const* ip);
    // the address in any of its forms; without one (the caller was asked for "*"):
    // every address of the pool. False when the pool or the address is not there.
    static bool remove(Context* context, char const* name, char const* ip);
};

class Suppressions {
public:
    static void onGet(Context* context, Connection& connection, Header const& header);
    static void onPost(Context* context, Connection& connection, Header const& header, Variables const& variables);
    static void onPost(Context* context, Connection& connection, Header const& header, Authenticated const&,
                       Value const& json);
    static void onDelete(Context* context, Connection& connection, Header const& header, Variables const& variables);
    static void onDelete(Context* context, Connection& connection, Header const& header, Value const& json);

    static bool create(Context* context, std::string const& value, char const* type, int code, char const* extended,
                       char const* description);
};

// Publishes the caller's JSON object, with "http" naming the logged-on user and the
// client's address and port, to the inbox queue of the next publisher. 200 only once
// the broker has confirmed it; 503 when it was not confirmed or there is no inbox queue
// (nothing is reported as sent that was not).
class Inject {
public:
    static void onGet(Context* context, Connection& connection, Header const& header);
    static void onPost(Context* context, Connection& connection, Header const& header, Variables const& variables);
    static void onPost(Context* context, Connection& connection, Header const& header,
                       Authenticated const& authenticated, Value const& json);
    static void onDelete(Context* context, Connection& connection, Header const& header, Variables const& variables);
    static void onDelete(Context* context, Connection& connection, Header const& header, Value const& json);
};

// The GET answers: arrays of objects built from the rows (Database::Json of each row,
// then members removed, renamed and converted); "id" never appears. Pools may be null
// (no pool known).
class PausesData : public Value {
public:
    PausesData(Tavolen::Sql::Rows const& rows, Local::Pools const* pools);
    ~PausesData() override;
};

class ErrorsData : public Value {
public:
    ErrorsData(Tavolen::Sql::Rows const& rows, Local::Pools const* pools);
    ~ErrorsData() override;
};

class ExternalMtasData : public Value {
public:
    explicit ExternalMtasData(Tavolen::Sql::Rows const& rows);
    ~ExternalMtasData() override;
};

class PoolsData : public Value {
public:
    explicit PoolsData(Tavolen::Sql::Rows const& rows);
    ~PoolsData() override;
};

class PoolIpsData : public Value {
public:
    PoolIpsData(Tavolen::Sql::Connection& connection, Tavolen::Sql::Rows const& rows);
    ~PoolIpsData() override;
};

class SuppressionsData : public Value {
public:
    explicit SuppressionsData(Tavolen::Sql::Rows const& rows);
    ~SuppressionsData() override;
};

} // namespace V1
} // namespace Web
