#include "web/live/connecthandlers.h"
#include <memory>
#include <mutex>
#include "config/sections/web.h"
#include "web/context/context.h"
#include "web/live/livemonitor.h"
#include "web/live/pool.h"
#include "web/live/spies.h"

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
    outcome->abandoned = true;
    if (outcome->monitor) return outcome->monitor;
    if (!ran) throw 503;
    return nullptr;
}

Tavolen::Httpd::Endpoint* handle_connect_monitor(Context* context, Pool& pool, Header const& header) {
    if (!context->web().renderEnabled()) throw 403;
    // what the main loop builds, unless the web thread has stopped waiting for it; a spy
    // built too late goes again at once (its WebSocket never comes)
    struct Outcome {
        std::mutex lock;
        bool abandoned = false;
        bool tree = true;
        Spy* spy = nullptr;
    };
    auto outcome = std::make_shared<Outcome>();
    auto copy = std::make_shared<Header>(header);
    Pool* shared = &pool;
    Config::Web const* settings = &context->web();
    auto instruction = context->application([outcome, shared, copy, settings](Application*) {
        std::lock_guard<std::mutex> guard(outcome->lock);
        if (outcome->abandoned) return;
        if (!shared->spytree()) {
            outcome->tree = false;
            return;
        }
        try {
            outcome->spy = new Spy(shared->spytree(), *settings, shared, *copy);
        } catch (...) {
            // a variable the spy cannot use: nothing was left in the pool
        }
    });
    bool ran = instruction->wait(connectWait);
    std::lock_guard<std::mutex> guard(outcome->lock);
    outcome->abandoned = true;
    if (outcome->spy) return outcome->spy;
    if (!ran) throw 503;
    if (!outcome->tree) return nullptr;
    throw 400;
}

} // namespace Web
