#pragma once
// The form POST handlers of addresses, pools and REST tokens. Each reads its variables on
// the web thread and does its database work on a request worker, all of it in one
// transaction: a refusal (a thrown status) or a failure rolls everything back and
// announces nothing; after the commit the statements' update flags reach the cluster
// as one reload notice, sent once the answer is written.
//
// Bounds (a longer value is refused with 400 before anything changes): names of host
// names, pools and REST tokens 200 bytes, the host name as sent 1000 bytes, a local
// rule's type 16 and its address and routing key 100 bytes, a host name's address 40
// bytes, a pool description 65535 bytes. The body as a whole is bounded by the HTTP
// layer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include "http/server/header.h"

namespace Web {

class Context;
class Connection;

inline constexpr std::size_t maxPostName = 200;
// why a pool name is refused ("" when it is not): empty, longer than maxPostName, or a
// character besides letters, digits, "_" and "-"
std::string poolNameRefusal(std::string const& name);
// the canonical text of a numeric address, none for anything else
std::optional<std::string> canonicalAddress(std::string const& address);
inline constexpr std::size_t maxPostHostname = 1000;
inline constexpr std::size_t maxLocalType = 16;
inline constexpr std::size_t maxLocalText = 100;
inline constexpr std::size_t maxDnsAddress = 40;
inline constexpr std::size_t maxPoolDescription = 65535;

using PostHandler = void(Context*, Connection&, Tavolen::Httpd::Header const&, Tavolen::Httpd::Variables const&);

// "id", "name" (at most `limit` bytes, else 400): a new row of a table that holds a name
// only (id 0, the insert statement), or the name of row "id" (the update statement),
// with the update flag; {"id": n}
void postName(Context* context, Connection& connection, Tavolen::Httpd::Variables const& variables, std::size_t limit,
              char const* insert, char const* update, uint32_t flag);

// "id", "name", "enabled": a new token of 255 random characters, or the name and state
// of token "id"; {"id": n}
PostHandler handle_post_rest_token;
// "id", "name", "description": a new pool, or the description of pool "id"; {"id": n}
PostHandler handle_post_pool;
// "localip", "pool_id": the address joins the pool, leaving the pool that held it;
// {"id", "result": "created"} or {"id", "result": "stolen", "from": old pool}
PostHandler handle_post_pool_ip;
// "id", "ip", "bind_ip", "connect_ip", "protocol", "connect_port", "enabled": an
// external relay of this server; {"id": n}
PostHandler handle_post_external_mta;
// "type" (exact, substr, fnmatch, regex), "address" (the "incoming" column),
// "routingkey", "queue": a new local address rule; {"id": n}
PostHandler handle_post_local;
// "ip", "name": sets (or, with no name, removes) the host name of a sending address
PostHandler handle_post_mta;
// "id", "hostname", "ip": a new or changed DNS override; {"id": n}
PostHandler handle_post_hostname;

} // namespace Web
