#pragma once
// The WebSocket resources of the management interface (rows of `connect_methods`).
// Each answers its upgrade with the endpoint that serves the WebSocket, null for none
// (404), or the status that refuses it, at once or later from another thread; it may
// also throw the status while it runs. Nothing on the web thread waits for the main
// loop: what is built there answers from there.
#include <memory>
#include "http/server/header.h"

namespace Tavolen::Httpd {
class Endpoint;
}

namespace Web {

class Context;
class Pool;
using Header = Tavolen::Httpd::Header;
using Variables = Tavolen::Httpd::Variables;

// An upgrade being answered (any thread; the first answer counts). An endpoint that
// comes when the client has gone, or the upgrade is no longer logged on, is closed
// (Endpoint::onClosed with no socket) without ever serving. One that is dropped
// unanswered answers 503 (the server stops) or 500.
class Upgrade {
public:
    virtual ~Upgrade() = default;
    // the endpoint that serves the WebSocket; null: none (404)
    virtual void accept(Tavolen::Httpd::Endpoint* endpoint) = 0;
    virtual void refuse(int status) = 0;
};
using Upgrading = std::shared_ptr<Upgrade>;

// the longest a monitor waits for the main loop: one built later than this after its
// upgrade came is not built (503)
constexpr double connectWait = 30.0;

// "/events": a live monitor built on the main loop from the query variables; 503 when
// the main loop does not build it (stopping, or busy past connectWait), 404 while no
// tree is there to watch
void handle_connect_events(Context* context, Pool& pool, Header const& header, Upgrading const& upgrade);
// "/monitor": 403 when render-enabled is false; else a message spy built on the main
// loop from the request (query and user agent): 400 when a variable cannot be used
// (nothing is left in the pool), 503 when the main loop does not build it, 404 while
// the pool has no tree to find pools and domains in
void handle_connect_monitor(Context* context, Pool& pool, Header const& header, Upgrading const& upgrade);
// "/log" and "/logfile" (logstreams.cpp): a live monitor and a download of the send
// log, answered at once; 404 without a send log or for a request that is no WebSocket
// upgrade
void handle_connect_log(Context* context, Pool& pool, Header const& header, Upgrading const& upgrade);
void handle_connect_logfile(Context* context, Pool& pool, Header const& header, Upgrading const& upgrade);

} // namespace Web
