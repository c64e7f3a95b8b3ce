/*
 * Answers the requests behind the live connection views. The events handler has the main loop
 * build a LiveMonitor and waits for it at most connectWait seconds; the monitor handler builds
 * nothing, and refuses with 403 when rendering is off.
 */
#include "web/connecthandlers.h"
#include <memory>
#include <mutex>
#include "config/web.h"
#include "web/context.h"
#include "web/livemonitor.h"
#include "web/pool.h"

namespace Web {

Tavolen::Httpd::Endpoint* handle_connect_events(Context* context, Pool& pool, Header const& header) {
    // what the main loop builds, unless the web thread has stopped waiting for it
    struct Outcome {
        std::mutex lock;
        bool abandoned = false;
        LiveMonitor* monitor = nullptr;
    };
    auto outcome = std::make_shared<Outcome>();
    Variables variables(header.resource());
    Pool* shared = &pool;
    auto instruction = context->application([outcome, shared, variables](Application*) {
        std::lock_guard<std::mutex> guard(outcome->lock);
        if (outcome->abandoned || !shared->nodes()) return;
        outcome->monitor = new LiveMonitor(shared->nodes(), *shared, variables);
    });
    bool ran = instruction->wait(connectWait);
    std::lock_guard<std::mutex> guard(outcome->lock);
    // Set under the lock the main loop's function takes: a late function sees the flag and builds
    // no ownerless monitor, while one that finished just after the wait ran out still has its
    // monitor returned.
    outcome->abandoned = true;
    if (outcome->monitor) return outcome->monitor;
    if (!ran) throw 503;
    return nullptr;
}

Tavolen::Httpd::Endpoint* handle_connect_monitor(Context* context, Pool&, Header const&) {
    if (!context->web().renderEnabled()) throw 403;
    return nullptr;
}

} // namespace Web
