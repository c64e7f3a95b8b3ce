/*
 * Holds the queue and monitor handling common to the connections: mutex_ guards the queue here,
 * and errors go to the log or the monitor.
 */
#include "nosql/queuedconnection.h"
#include "base/logging/global.h"

namespace Tavolen::NoSql {

ReferenceImpl* QueuedConnection::attach(Reference* reference, Event::Loop* loop) {
    return new ThreadReference(reference, loop, this);
}

void QueuedConnection::detach(ReferenceImpl* reference) { delete reference; }

void QueuedConnection::cancel(Operation::Owner* reference, NoSql::Handler* handler) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Operations stay queued and still run, only without a handler. Both owner and handler must
    // match, because one handler may serve several references.
    for (Operation* operation : queue_)
        if (operation->owner() == reference && operation->handler() == handler) operation->clear();
}

void QueuedConnection::onOperationError(char const* message) {
    Logging::Proxy(Global::log, Logging::warning)
        << "[NoSql] store operation failed: " << (message && *message ? message : "unknown error");
}

void QueuedConnection::post(char const* error) {
    if (!monitor_) return;
    if (!error) monitor_->post(std::string());
    else monitor_->post(*error ? error : "unknown store error");
}

} // namespace Tavolen::NoSql
