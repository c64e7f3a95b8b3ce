/*
 * Routes the outcome of an operation to its handler: by default, answers and timeouts are reduced
 * to onResolved or onFailure, so a handler can override just those two. Callbacks relies on this
 * single final call to delete itself exactly once.
 */
#include "dns/core/operation.h"
#include "dns/core/core.h"
#include "dns/core/message.h"

namespace DNS {

void Handler::onResolved(Operation const*, Response const&) {}

void Handler::onFailure(Operation const*, int) {}

void Handler::onTimeout(Operation const* operation) {
    onFailure(operation, ns_r_servfail);
}

void Handler::onReceived(Operation const* operation, Response const& response) {
    int rcode = response.rcode();
    // The code is tested before truncation, so a truncated answer with code 3 reports 3, not 2.
    if (rcode != 0) return onFailure(operation, rcode);
    if (response.truncated()) return onFailure(operation, ns_r_servfail);
    onResolved(operation, response);
}

void Handler::onCancelled(Operation const*) {}

void Callbacks::onResolved(Operation const* operation, Response const& response) {
    // the object goes even when the function throws
    struct Release {
        Callbacks* self;
        ~Release() { delete self; }
    } release{this};
    if (success_) success_(operation, response);
}

void Callbacks::onFailure(Operation const* operation, int rcode) {
    struct Release {
        Callbacks* self;
        ~Release() { delete self; }
    } release{this};
    if (failure_) failure_(operation, rcode);
}

void Callbacks::onCancelled(Operation const*) {
    delete this;
}

void Lookup::cancel() {
    if (finished()) return;
    core_->cancel(this);
    // Taking the handler before the callback makes the operation finished, so a cancel made from
    // within onCancelled returns at once.
    Handler* handler = take();
    cleanup();
    handler->onCancelled(this);
}

} // namespace DNS
