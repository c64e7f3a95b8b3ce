/*
 * Schedules all lookups of a resolver on a single loop timer. add() puts a lookup in one of three
 * queues: attempts still to make, waiting for a free slot, or final, with no attempts left.
 * expire() then delivers received answers, runs due lookups and starts waiting ones, within a
 * budget for the first two, and sets the timer again from delay(). inflight_ counts the occupied
 * slots, so whatever ends a started lookup must release its slot exactly once.
 */
#include "dns/core/core.h"
#include <sstream>
#include <stdexcept>
#include <time.h>
#include "base/logging/global.h"
#include "dns/core/operation.h"
#include "dns/core/resolvconf.h"

namespace DNS {

Now::Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    value_ = double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

Core::Core(Loop* loop, bool system) : Core(loop, system ? resolvconf : nullptr, system ? hostsfile : nullptr) {}

Core::Core(Loop* loop, char const* resolvconfPath, char const* hostsPath)
    : loop_(loop), ipv4_(loop, this), ipv6_(loop, this) {
    if (resolvconfPath) configure(ResolvConf(resolvconfPath, false));
    if (hostsPath && !hosts_.load(hostsPath)) throw std::runtime_error(std::string("failed to load ") + hostsPath);
}

Core::Core(Loop* loop, ResolvConf const& config) : loop_(loop), ipv4_(loop, this), ipv6_(loop, this) {
    configure(config);
}

void Core::configure(ResolvConf const& config) {
    for (std::size_t i = 0; i < config.nameservers(); ++i) nameservers_.push_back(config.nameserver(i));
    // One configured value sets both durations: a timeout of 5 replaces the defaults of 60 and 2
    // with 5 and 5.
    timeout_ = interval_ = double(config.timeout());
    attempts_ = config.attempts();
    rotate_ = config.rotate();
}

Core::~Core() {
    // A timer left in the loop would call expire() on a destroyed object.
    if (timer_) loop_->cancel(timer_, this);
    timer_ = nullptr;
}

void Core::sockets(std::size_t count) {
    ipv4_.sockets(count);
    ipv6_.sockets(count);
}

// Clamps to the range the id generator can serve, so 0 becomes 1. Lowering the value stops no
// running lookup: inflight_ may stay above capacity_ until enough of them end.
void Core::setCapacity(std::size_t value) {
    if (value < 1) value = 1;
    if (value > IdGenerator::capacity()) value = IdGenerator::capacity();
    capacity_ = value;
    // a raised capacity lets waiting lookups start
    if (!waiting_.empty() && inflight_ < capacity_) timer(0);
}

void Core::setBuffersize(int size) {
    unsigned long value = size > 0 ? static_cast<unsigned long>(size) : 0;
    ipv4_.buffersize(value);
    ipv6_.buffersize(value);
}

Lookup* Core::add(Lookup* lookup) {
    std::shared_ptr<Lookup> held(lookup);
    if (lookup->exhausted()) {
        // A local lookup takes this path, and the timer makes its answer come from expire()
        // instead of from inside query(). It goes to the front because process() looks only at the
        // head, where a lookup that is not yet due would hold it back. It counts as in flight even
        // when capacity_ is reached.
        final_.push_front(held);
        ++inflight_;
        timer(0);
        return lookup;
    }
    // Without name servers a lookup waits too, but with a slot free delay() returns 0, so the next
    // expiry runs it and it can report its time-out.
    if (inflight_ >= capacity_ || nameservers_.empty()) {
        bool empty = waiting_.empty();
        waiting_.push_back(held);
        if (empty) reschedule(Now());
        return lookup;
    }
    double now = Now();
    lookup->execute(now);
    ++inflight_;
    bool empty = attempts_queue_.empty();
    // Lookups are appended just after they were executed, so the head is the one executed longest
    // ago and a later arrival needs no new timer.
    attempts_queue_.push_back(held);
    if (empty) reschedule(now);
    return lookup;
}

void Core::cancel(Lookup const* lookup) {
    // Such a lookup holds no slot. One that does gives it back here, stays in its queue, and is
    // dropped by process() once it reaches the head.
    if (lookup->scheduled()) return;
    release(1);
    if (inflight_ < capacity_ && !waiting_.empty()) timer(0);
}

Inbound* Core::datagram(Ip const& server, Query const& query) {
    if (server.version() == 4) return ipv4_.datagram(server, query);
    if (server.version() == 6) return ipv6_.datagram(server, query);
    return nullptr;
}

Connecting* Core::connect(Ip const& server, Connector* connector) {
    if (server.version() == 4) return ipv4_.connect(server, connector);
    if (server.version() == 6) return ipv6_.connect(server, connector);
    return nullptr;
}

void Core::unanswered() {
    ++unanswered_;
    double now = Now();
    // everWarned_ is needed besides the time, since a monotonic clock may still be below 60 soon
    // after boot. Example: a warning at second 100 resets the count, lookups at 110 and 150 are
    // only counted, and one at 165 writes a warning for 3.
    if (everWarned_ && now - warned_ < 60) return;
    std::ostringstream servers;
    for (std::size_t i = 0; i < nameservers_.size(); ++i) servers << (i ? ", " : "") << nameservers_[i];
    if (nameservers_.empty()) servers << "none";
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
        << "[DNS] No name server answered " << unanswered_ << (unanswered_ == 1 ? " lookup" : " lookups")
        << (everWarned_ ? " in the last minute" : "") << " (name servers: " << servers.str()
        << "); deliveries that need them wait" << std::endl;
    everWarned_ = true;
    warned_ = now;
    unanswered_ = 0;
}

// Limited like unanswered(), with its own count and time, so neither warning suppresses the other.
// The server and rcode logged are those of the call that writes the line.
void Core::failed(Ip const& server, int rcode) {
    ++failed_;
    double now = Now();
    if (everFailed_ && now - failedWarned_ < 60) return;
    char const* name = rcode == ns_r_formerr   ? "FORMERR"
                       : rcode == ns_r_servfail ? "SERVFAIL"
                       : rcode == ns_r_notimpl  ? "NOTIMP"
                       : rcode == ns_r_refused  ? "REFUSED"
                                                : "a failure";
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
        << "[DNS] Name servers answered " << failed_ << (failed_ == 1 ? " lookup" : " lookups")
        << " with a failure" << (everFailed_ ? " in the last minute" : "") << " (the last: " << server
        << " answered " << name << ", rcode " << rcode
        << "); those lookups fail for now and deliveries that need them are tried again on their schedule"
        << std::endl;
    everFailed_ = true;
    failedWarned_ = now;
    failed_ = 0;
}

void Core::expire() {
    // Cleared before any handler runs, so that a query started from a handler sets a new timer and
    // does not take the expired one for pending.
    if (timer_) loop_->cancel(timer_, this);
    timer_ = nullptr;
    immediate_ = false;
    double now = Now();
    // A handler may destroy the core, so no member may be touched after a callback until the
    // watcher has been asked.
    Watcher watcher(this);

    std::size_t budget = maxcalls_;
    std::size_t finished = ipv4_.deliver(budget);
    if (!watcher.valid()) return;
    release(finished);
    // Subtracts without wrapping below zero: with a budget of 64 and 10 answers over IPv4, 54
    // calls are left for IPv6 and the queues.
    budget -= finished < budget ? finished : budget;
    finished = ipv6_.deliver(budget);
    if (!watcher.valid()) return;
    release(finished);
    budget -= finished < budget ? finished : budget;

    for (Queue* queue : {&attempts_queue_, &final_}) {
        while (budget > 0 && !queue->empty()) {
            Step step = process(*queue, now, watcher);
            if (step == Step::gone) return;
            // Leaves only the inner loop, so the final queue still gets its turn.
            if (step == Step::notdue) break;
            --budget;
        }
    }
    proceed(now, watcher);
    if (!watcher.valid()) return;
    reschedule(now);
}

Core::Step Core::process(Queue& queue, double now, Watcher& watcher) {
    std::shared_ptr<Lookup> lookup = queue.front();
    // Ended by an answer or by cancel(), which already released the slot; releasing it again would
    // let too many lookups run.
    if (lookup->finished()) {
        queue.pop_front();
        return Step::handled;
    }
    if (lookup->delay(now) > 0) return Step::notdue;
    queue.pop_front();
    return run(lookup, now, watcher) ? Step::handled : Step::gone;
}

// The reference keeps the lookup alive while it is in no queue. When execute() returns true the
// lookup is over and its slot is released; otherwise it is queued again, for another attempt or
// for its final wait.
bool Core::run(std::shared_ptr<Lookup> const& lookup, double now, Watcher& watcher) {
    if (lookup->execute(now)) {
        if (!watcher.valid()) return false;
        release(1);
    } else if (lookup->exhausted()) {
        final_.push_back(lookup);
    } else {
        attempts_queue_.push_back(lookup);
    }
    return true;
}

void Core::proceed(double now, Watcher& watcher) {
    while (watcher.valid() && inflight_ < capacity_ && !waiting_.empty()) {
        std::shared_ptr<Lookup> lookup = waiting_.front();
        waiting_.pop_front();
        // Cancelled while waiting, it never had a slot, so the count stays as it is.
        if (lookup->finished()) continue;
        // Counted before run(), which releases the slot if the lookup ends at once.
        ++inflight_;
        if (!run(lookup, now, watcher)) return;
    }
}

// Seconds until expire() has work: 0 for at once, -1 when nothing is pending, which timer() takes
// as a request to have no timer.
double Core::delay(double now) const {
    if (ipv4_.active() || ipv6_.active()) return 0;
    // waiting lookups that may start now (a slot came free, or there are no
    // name servers and they are to report their time-out)
    if (!waiting_.empty() && inflight_ < capacity_) return 0;
    if (attempts_queue_.empty() && final_.empty()) return -1;
    if (final_.empty()) return attempts_queue_.front()->delay(now);
    if (attempts_queue_.empty()) return final_.front()->delay(now);
    double first = attempts_queue_.front()->delay(now), second = final_.front()->delay(now);
    return first < second ? first : second;
}

void Core::timer(double seconds) {
    if (seconds < 0 && !timer_) return;
    // Repeated requests for an immediate expiry share the one already set.
    if (seconds == 0 && timer_ && immediate_) return;
    if (timer_) loop_->cancel(timer_, this);
    timer_ = nullptr;
    immediate_ = false;
    if (seconds < 0) return;
    timer_ = loop_->timer(seconds, this);
    immediate_ = seconds == 0;
}

// Only asks for an expiry, so handlers are called from expire() and not from the socket's own
// event.
void Core::onActive(Sockets*) {
    if (timer_ && immediate_) return;
    timer(0);
}

} // namespace DNS
