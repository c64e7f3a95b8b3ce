/*
 * Holds the state that the steps of one SPF check share and the means by which they hand on
 * control. A Tick runs a function once on an idle turn of the loop, and Context uses it to deliver
 * results after the caller has returned. The validated names of the client are fetched once per
 * Context: the PTR answer starts address queries, and the waiting callbacks run when the last of
 * these has answered or failed. Callbacks may destroy the object that calls them, so what is still
 * needed is moved or copied to locals first.
 */
#include "dns/spf/spfcontext.h"
#include <arpa/nameser.h>
#include "dns/core/context.h"
#include "dns/core/message.h"

namespace Tavolen::Dns::Spf2 {

// Include compares these pointers, not the text, so a result must be one of these constants;
// another string reading "pass" need not compare equal.
char const* const pass = "pass";
char const* const fail = "fail";
char const* const softfail = "softfail";
char const* const neutral = "neutral";
char const* const none = "none";
char const* const permerror = "permerror";
char const* const temperror = "temperror";

char const* qualified(char qualifier) {
    switch (qualifier) {
    case '-':
        return fail;
    case '~':
        return softfail;
    case '?':
        return neutral;
    default:
        return pass;
    }
}

// "mail.example.org" matches "example.org", but "notexample.org" does not: the match has to begin
// at a label.
bool samedomain(char const* name, char const* domain) {
    // deprecated in the C library's header, still exported and still right here
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return ns_samedomain(name, domain) == 1;
#pragma GCC diagnostic pop
}

// --- Tick

Tick::Tick(Tavolen::Event::Loop* loop, std::function<void()> function)
    : watcher_(this), function_(std::move(function)) {
    watcher_.start(loop);
}

void Tick::onIdle() {
    // the function may end the whole check: the tick is gone before it runs
    std::function<void()> function = std::move(function_);
    delete this;
    function();
}

// --- ValidatedDomains

ValidatedDomains::~ValidatedDomains() {
    std::vector<DNS::Operation*> inflight;
    inflight.swap(inflight_);
    for (DNS::Operation* operation : inflight) operation->cancel();
}

void ValidatedDomains::start() {
    context_->count();
    DNS::Context* dns = context_->dns();
    // If no query starts, inflight_ stays empty, so complete() is true at once and the client has
    // no validated names.
    if (DNS::Operation* operation = dns->query(*client_, dns->bits(), this)) inflight_.push_back(operation);
}

void ValidatedDomains::remove(DNS::Operation const* operation) {
    for (auto i = inflight_.begin(); i != inflight_.end(); ++i)
        if (*i == operation) {
            inflight_.erase(i);
            return;
        }
}

void ValidatedDomains::process(DNS::Operation const* operation, DNS::Response const& response) {
    DNS::Request request(operation);
    DNS::Question question(request, 0);
    std::size_t count = response.records(ns_s_an);
    // One handler serves both stages, and the question type tells them apart. Forward queries join
    // inflight_ here, before onResolved tests it for empty, so finish() cannot come between the
    // stages.
    if (question.type() == ns_t_ptr) {
        DNS::Context* dns = context_->dns();
        ns_type type = client_->version() == 4 ? ns_t_a : ns_t_aaaa;
        std::size_t names = 0;
        for (std::size_t i = 0; i < count && names < limit; ++i) {
            DNS::Answer answer(response, i);
            if (answer.type() != ns_t_ptr) continue;
            DNS::PTR ptr(response, answer);
            ++names;
            context_->count();
            if (DNS::Operation* forward = dns->query(ptr.target(), type, dns->bits(), this))
                inflight_.push_back(forward);
        }
        return;
    }
    unsigned short type = client_->version() == 4 ? ns_t_a : ns_t_aaaa;
    for (std::size_t i = 0; i < count && i < limit; ++i) {
        DNS::Answer answer(response, i);
        if (answer.type() != type) continue;
        if (DNS::extract(answer) == *client_) {
            // The name asked for is kept, once, however many of its records equal the client.
            names_.push_back(question.name());
            return;
        }
    }
}

void ValidatedDomains::onResolved(DNS::Operation const* operation, DNS::Response const& response) {
    remove(operation);
    try {
        process(operation, response);
    } catch (...) {
        // an answer that cannot be read validates nothing, like a failed query
    }
    if (inflight_.empty()) finish();
}

void ValidatedDomains::onFailure(DNS::Operation const* operation, int) {
    remove(operation);
    if (inflight_.empty()) finish();
}

void ValidatedDomains::finish() {
    // a callback may end the check and with it this object: only locals below
    std::vector<Callback> waiting;
    waiting.swap(waiting_);
    // The copy has empty inflight_ and waiting_ lists, so destroying it cancels nothing.
    ValidatedDomains copy(*this);
    for (Callback const& callback : waiting) callback(copy);
}

// --- Context

Context::Context(DNS::Context* dns, Tavolen::Event::Loop* loop, char const* host, DNS::Ip const& client,
                 char const* helo, char const* sender)
    : dns_(dns), loop_(loop), host_(host ? host : ""), client_(client), helo_(helo ? helo : ""),
      sender_(sender && *sender ? sender : "postmaster@" + helo_) {}

Context::~Context() = default;

void Context::tick(std::function<void()> function) { new Tick(loop_, std::move(function)); }

void Context::report(Procedure* procedure, char const* result) {
    tick([procedure, result] { procedure->report(result); });
}

void Context::domains(ValidatedDomains::Callback callback) {
    // Later calls reuse the first lookup, so repeated ptr terms and p macros start no further
    // queries.
    if (!validated_) {
        validated_.emplace(this, &client_);
        validated_->start();
    }
    if (validated_->complete()) {
        ValidatedDomains copy(*validated_);
        tick([copy, callback = std::move(callback)] { callback(copy); });
    } else {
        validated_->wait(std::move(callback));
    }
}

} // namespace Tavolen::Dns::Spf2
