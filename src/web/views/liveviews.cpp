/*
 * Answers requests from the running server's state instead of the database. Each handler passes a
 * view function to live(), which runs it on the main loop against the current LiveState, where the
 * view walks the status tree, the cluster or the counters and copies what it needs into JSON.
 * Without a live state the answer is 404; a list view whose part of the state is missing gives an
 * empty array instead. Only the single-sender view takes a variable, and it checks that before
 * going to the loop.
 */
#include "web/views/liveviews.h"
#include <memory>
#include <unordered_set>
#include "cluster/connection.h"
#include "cluster/node.h"
#include "dns/resolver/error.h"
#include "dns/resolver/ipaddress.h"
#include "smtp/shared/connections.h"
#include "status/groups/domaingroups.h"
#include "status/groups/groupnode.h"
#include "status/root/intake.h"
#include "status/mtas/mta.h"
#include "status/core/mtainfo.h"
#include "status/mtas/mtacounters.h"
#include "status/mtas/mtas.h"
#include "status/pools/pool.h"
#include "status/root/root.h"
#include "status/wiring/treesenders.h"
#include "status/wiring/wiredregistries.h"
#include "web/request/connection.h"
#include "web/context/context.h"
#include "web/live/livemonitor.h"

namespace Web {

namespace {

using Tavolen::JSON::Value;

// An empty name becomes JSON null, not an empty string, so callers can put the result straight
// into a view.
Value text(Tavolen::Dns::Hostname const& name) {
    return name.empty() || !*name.ascii() ? Value() : Value(name.ascii());
}

Status::Mtas* senders(LiveState const& live) {
    auto* tree = live.registries ? live.registries->senderstree() : nullptr;
    return tree ? &tree->mtas() : nullptr;
}

// true for a boolean true, any string and a non-zero number
bool truthy(Value const& value) {
    // Strings count as true whatever they hold, even "" or "false"; null, arrays and objects fall
    // to the default and count as false.
    switch (value.type()) {
    case fjson_type_boolean: return value.boolean();
    case fjson_type_string: return true;
    case fjson_type_int: return value.numeric() != 0;
    case fjson_type_double: return value.floating() != 0;
    default: return false;
    }
}

// 200 with the view's JSON text (an empty list as "[]", which the printer spaces)
void respond(Connection& connection, Value const& view) {
    if (view.type() == fjson_type_array && view.size() == 0) return connection.response(200, "application/json", "[]");
    connection.response(view);
}

// the common shape: the view is built on the main loop from the host's live state
// (none: 404) and answers the copied request there
void live(Context* context, Connection& connection, std::function<void(LiveState const&, Connection&)> view) {
    // The task may run after the handler has returned, so the connection is captured as a copy,
    // not by reference. The host pointer is taken now, but its live state is asked for on the
    // loop, when the view needs it.
    Host* host = context->host();
    Connection copy = connection;
    context->application([host, copy, view = std::move(view)](Application*) mutable {
        LiveState const* state = host ? host->live() : nullptr;
        if (!state) return copy.response(404);
        view(*state, copy);
    });
}

} // namespace

MtaData::MtaData(Status::Mta const& mta) : Value(fjson_type_object) {
    // info can be null: the name is then null and the state is what lookupState gives for -1. A
    // sender without a pool reports pool_id 0.
    auto info = mta.info();
    set("ip", Value(DNS::Printable(mta.address()).data()));
    set("name", info ? text(info->hostname()) : Value());
    set("pool_id", Value(static_cast<int64_t>(mta.pool() ? mta.pool()->id() : 0)));
    set("state", Value(lookupState(info ? static_cast<int>(info->error()) : -1)));
}

MtasData::MtasData(LiveState const& live) : Value(fjson_type_array) {
    if (auto* mtas = senders(live))
        static_cast<Status::Mtas const&>(*mtas)([this](Status::Mta const& mta) { append(MtaData(mta)); });
}

DomainsData::DomainsData(LiveState const& live) : Value(fjson_type_array) {
    auto* groups = live.registries ? live.registries->grouptree() : nullptr;
    if (!groups) return;
    static_cast<Status::DomainGroups const&>(*groups)(
        [this](Status::GroupNode const& group) { append(text(group.name())); });
}

TagsData::TagsData(LiveState const& live) : Value(fjson_type_array) {
    if (!live.root) return;
    // the tags the root's counters know and those of every sending address's report
    // (its own counter, its routes' attempts, deliveries and failures, its nodes'
    // queues): a counter knows a tag while it counted it in the last minute
    int64_t second = static_cast<int64_t>(live.root->loop()->now());
    // Shared by all the sources below, so a tag counted by the root and by several senders is
    // listed once, at its first appearance.
    std::unordered_set<std::string> seen;
    auto add = [&](Status::Tag const& tag, uint64_t) {
        if (seen.insert(std::string(tag.view())).second) append(tag.json());
    };
    live.root->intake().forced()(second, add);
    live.root->intake().unassignable()(second, add);
    if (auto* mtas = senders(live))
        (*mtas)([&](Status::Mta& mta) {
            // The report is built just for the keys of pertag; the totals are ignored, and add()
            // gets 0 because it does not use the count.
            Status::MtaCounters report(&mta, second, false);
            for (auto const& [tag, totals] : report.pertag) add(tag, 0);
        });
}

std::string ClusterData::url(Value const& record, unsigned port) {
    Value given = record.get("url");
    if (given.type() != fjson_type_null) return given.type() == fjson_type_string ? given.str() : given.c_str();
    bool secure = truthy(record.get("secure"));
    // The scheme's default port is set to 0, which stands for no suffix. The default depends on
    // the scheme, so port 80 with https is still written out.
    if (port == (secure ? 443u : 80u)) port = 0;
    Value host = record.get("host");
    std::string url = secure ? "https://" : "http://";
    if (host.type() == fjson_type_string) url += host.str();
    else if (host.type() != fjson_type_null) url += host.c_str();
    if (port != 0) url += ":" + std::to_string(port);
    return url;
}

ClusterData::ClusterData(LiveState const& live) : Value(fjson_type_array) {
    Cluster::Connection* cluster = live.cluster ? live.cluster() : nullptr;
    if (!cluster) return;
    // a member that refused this one (for its budget) says so: "refused" and why
    auto refusals = cluster->refusedBy();
    // Refusals are keyed by address, so a match depends on url() spelling the member just as the
    // refusal's key does. Matched entries are erased from the local copy, leaving those that
    // belong to no listed node.
    cluster->nodes([this, &refusals](Cluster::Node const& node) {
        Value member(fjson_type_object);
        std::string address = url(node.record(), node.port());
        member.set("url", Value(address));
        if (auto found = refusals.find(address); found != refusals.end()) {
            member.set("refused", Value(found->second.why));
            refusals.erase(found);
        }
        append(member);
    });
    // What is left are refusals from addresses that no node produced; they are appended after the
    // nodes so that they still show.
    for (auto const& [address, refusal] : refusals) {
        Value member(fjson_type_object);
        member.set("url", Value(address));
        member.set("refused", Value(refusal.why));
        append(member);
    }
}

ConnectionsData::ConnectionsData(Smtp::Connections const& connections) : Value(fjson_type_object) {
    set("incoming", Value(static_cast<int64_t>(connections.incoming())));
    set("connecting", Value(static_cast<int64_t>(connections.connecting.load())));
    set("connected", Value(static_cast<int64_t>(connections.connected.load())));
}

StartData::StartData(double started) : Value(fjson_type_object) {
    set("time", Value(started));
    set("version", Value(POSTVANE_VERSION));
}

void handle_get_mtas(Context* context, Connection& connection, Header const&) {
    live(context, connection, [](LiveState const& state, Connection& answer) { respond(answer, MtasData(state)); });
}

// A missing or non-numeric "ip" is refused with 400 before the main loop is involved. The parsed
// address is held by a shared_ptr, which keeps it alive until the view has run and lets the
// std::function that holds it be copied.
void handle_get_mta(Context* context, Connection& connection, Header const& header) {
    Variables variables(header.resource());
    char const* ip = variables.get("ip");
    if (!ip) return connection.response(400);
    std::shared_ptr<Tavolen::Dns::IpAddress> address;
    try {
        // numeric only: no name is looked up
        address = std::make_shared<Tavolen::Dns::IpAddress>(ip);
    } catch (Tavolen::Dns::GaiException const&) {
        return connection.response(400);
    }
    live(context, connection, [address](LiveState const& state, Connection& answer) {
        Status::Mtas* mtas = senders(state);
        Status::Mta const* mta = mtas ? static_cast<Status::Mtas const*>(mtas)->get(*address) : nullptr;
        if (!mta) return answer.response(404);
        answer.response(MtaData(*mta));
    });
}

void handle_get_domains(Context* context, Connection& connection, Header const&) {
    live(context, connection, [](LiveState const& state, Connection& answer) { respond(answer, DomainsData(state)); });
}

void handle_get_tags(Context* context, Connection& connection, Header const&) {
    live(context, connection, [](LiveState const& state, Connection& answer) { respond(answer, TagsData(state)); });
}

void handle_get_cluster(Context* context, Connection& connection, Header const&) {
    live(context, connection, [](LiveState const& state, Connection& answer) { respond(answer, ClusterData(state)); });
}

void handle_get_connections(Context* context, Connection& connection, Header const&) {
    live(context, connection, [](LiveState const& state, Connection& answer) {
        // A missing part gives 404 here, unlike in the list views, which answer an empty array.
        if (!state.connections) return answer.response(404);
        answer.response(ConnectionsData(*state.connections));
    });
}

void handle_get_start(Context* context, Connection& connection, Header const&) {
    live(context, connection,
         [](LiveState const& state, Connection& answer) { answer.response(StartData(state.started)); });
}

} // namespace Web
