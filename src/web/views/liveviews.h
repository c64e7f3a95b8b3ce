#pragma once
// The views of the running server (not of the configuration database): the active
// sending addresses (/mtas, /mta), the domain groups (/domains), the tags of about the
// last minute (/tags), the other cluster members (/cluster), the SMTP connection counts
// (/connections) and the start time and version (/start, no login needed).
//
// The delivery tree, the connection counter and the cluster connection belong to the
// main thread: each handler hands a function to the main loop (`Context::application`)
// and returns; the function builds the view from the host's `LiveState` there and
// answers the request. Without a live state (a server without delivery tree) the
// answer is 404.
#include <cstdint>
#include <functional>
#include <string>
#include "base/json/value.h"
#include "http/server/header.h"

namespace Cluster {
class Connection;
}
namespace Smtp {
class Connections;
}
namespace Status {
class Mta;
class Root;
class WiredRegistries;
} // namespace Status

namespace Web {

class Context;
class Connection;
using Header = Tavolen::Httpd::Header;

// What the live views read (main thread only). The program fills it in when it has
// built the delivery tree; the cluster connection comes later than the web server.
struct LiveState {
    Status::Root* root = nullptr;
    Status::WiredRegistries const* registries = nullptr;
    Smtp::Connections* connections = nullptr;
    std::function<Cluster::Connection*()> cluster;
    // the main loop's clock when the program was built
    double started = 0;
};

// {"ip", "name" (null without one), "pool_id" (0: the default pool), "state"}
class MtaData : public Tavolen::JSON::Value {
public:
    explicit MtaData(Status::Mta const& mta);
};
// every active sending address, in address order
class MtasData : public Tavolen::JSON::Value {
public:
    explicit MtasData(LiveState const& live);
};
// the name of every domain group (null for one without a name)
class DomainsData : public Tavolen::JSON::Value {
public:
    explicit DomainsData(LiveState const& live);
};
// every tag counted in about the last minute (each once)
class TagsData : public Tavolen::JSON::Value {
public:
    explicit TagsData(LiveState const& live);
};
// {"url"} of every other member, by member identifier
class ClusterData : public Tavolen::JSON::Value {
public:
    explicit ClusterData(LiveState const& live);
    // a member's address: its record's "url" when not null, else built from "secure",
    // "host" and the port (the record's, left out when it is the scheme's default)
    static std::string url(Tavolen::JSON::Value const& record, unsigned port);
};
// {"incoming", "connecting", "connected"}
class ConnectionsData : public Tavolen::JSON::Value {
public:
    explicit ConnectionsData(Smtp::Connections const& connections);
};
// {"time" (seconds with a fraction), "version"}
class StartData : public Tavolen::JSON::Value {
public:
    explicit StartData(double started);
};

void handle_get_mtas(Context* context, Connection& connection, Header const& header);
// "ip": a numeric IPv4 or IPv6 address (400 without or else), 404 when not active
void handle_get_mta(Context* context, Connection& connection, Header const& header);
void handle_get_domains(Context* context, Connection& connection, Header const& header);
void handle_get_tags(Context* context, Connection& connection, Header const& header);
void handle_get_cluster(Context* context, Connection& connection, Header const& header);
void handle_get_connections(Context* context, Connection& connection, Header const& header);
void handle_get_start(Context* context, Connection& connection, Header const& header);

} // namespace Web
