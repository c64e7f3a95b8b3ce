#pragma once
// The WebSocket resources of the management interface (rows of `connect_methods`).
// Each returns the endpoint that serves the WebSocket, null for none (404), or throws
// the status that refuses the upgrade.
#include "http/server/header.h"

namespace Tavolen::Httpd {
class Endpoint;
}

namespace Web {

class Context;
class Pool;
using Header = Tavolen::Httpd::Header;
using Variables = Tavolen::Httpd::Variables;

// the longest the web thread waits for the main loop to build a monitor
constexpr double connectWait = 30.0;

// "/events": a live monitor built on the main loop from the query variables; 503 when
// the main loop does not build it (stopping, or busy past connectWait), 404 while no
// tree is there to watch
Tavolen::Httpd::Endpoint* handle_connect_events(Context* context, Pool& pool, Header const& header);
// "/monitor": 403 when render-enabled is false; else a message spy built on the main
// loop from the request (query and user agent): 400 when a variable cannot be used
// (nothing is left in the pool), 503 when the main loop does not build it, 404 while
// the pool has no tree to find pools and domains in
Tavolen::Httpd::Endpoint* handle_connect_monitor(Context* context, Pool& pool, Header const& header);
// "/log" and "/logfile" (logstreams.cpp): a live monitor and a download of the send
// log; 404 without a send log or for a request that is no WebSocket upgrade
Tavolen::Httpd::Endpoint* handle_connect_log(Context* context, Pool& pool, Header const& header);
Tavolen::Httpd::Endpoint* handle_connect_logfile(Context* context, Pool& pool, Header const& header);

} // namespace Web
