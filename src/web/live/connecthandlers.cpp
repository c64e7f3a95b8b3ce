#include "web/live/connecthandlers.h"
#include <memory>
#include "base/event/loop.h"
#include "config/sections/web.h"
#include "web/context/context.h"
#include "web/live/livemonitor.h"
#include "web/live/pool.h"
#include "web/live/spies.h"

namespace Web {

void handle_connect_events(Context* context, Pool& pool, Header const& header, Upgrading const& upgrade) {
    Variables variables(header.resource());
    Pool* shared = &pool;
    // built on the main loop, which answers the upgrade from there; one that comes too
    // late for its client is not built
    double came = Tavolen::Event::Loop::monotonic();
    context->application([upgrade, shared, variables, came](Application*) {
        if (Tavolen::Event::Loop::monotonic() - came > connectWait) return upgrade->refuse(503);
        if (!shared->nodes()) return upgrade->accept(nullptr);
        upgrade->accept(new LiveMonitor(shared->nodes(), *shared, variables));
    });
}

void handle_connect_monitor(Context* context, Pool& pool, Header const& header, Upgrading const& upgrade) {
    if (!context->web().renderEnabled()) throw 403;
    auto copy = std::make_shared<Header>(header);
    Pool* shared = &pool;
    Config::Web const* settings = &context->web();
    double came = Tavolen::Event::Loop::monotonic();
    context->application([upgrade, shared, copy, settings, came](Application*) {
        if (Tavolen::Event::Loop::monotonic() - came > connectWait) return upgrade->refuse(503);
        if (!shared->spytree()) return upgrade->accept(nullptr);
        Spy* spy = nullptr;
        try {
            spy = new Spy(shared->spytree(), *settings, shared, *copy);
        } catch (...) {
            // a variable the spy cannot use: nothing was left in the pool
            return upgrade->refuse(400);
        }
        upgrade->accept(spy);
    });
}

} // namespace Web
