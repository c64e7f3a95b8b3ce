// Recording attempt outcomes and deciding what follows: a retry after the delay, the
// success side or the failure side, through a notification job when one is due.
#include <algorithm>
#include <cmath>
#include "base/logging/global.h"
#include "email/message/message.h"
#include "email/notify/reporter.h"
#include "result/error.h"
#include "result/success.h"

namespace Email {

using Tavolen::JSON::Value;

namespace {

bool unspecified(Tavolen::Dns::IpAddress const& address) {
    for (std::size_t i = 0; i < address.size(); ++i)
        if (address.data()[i] != 0) return false;
    return true;
}

void warnTwice(char const* what, Value const& results) {
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning) << what;
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning) << results.str();
}

} // namespace

void Message::cancelNextAttempt() {
    if (nextAttempt_.value().type() != fjson_type_object) {
        if (nextAttempt_.state() != NextAttempt::Locked) nextAttempt_.state(NextAttempt::Changed);
        return;
    }
    nextAttempt_.clear(false);
    value_.unset("nextattempt");
}

std::size_t Message::append(std::shared_ptr<Status::MtaInfo> const& mta, Result::Success const& result) {
    results_.keep(result);
    results_.succeeded(result.dsn());
    if (trace_) trace_->add(Trace::Success(result.time()));
    processed_ = true;
    if ((dsn_.bits() & Dsn::Success) && !result.dsn())
        handler_->onJob(new DeliveryReporter(shared_from_this(), mta, result));
    else handler_->toSuccess(cleanup());
    return results_.value().size();
}

std::size_t Message::append(std::shared_ptr<Status::MtaInfo> const& mta, Result::Failure const& result) {
    results_.add(result);
    results_.attempts().add(result.from(), result.to());
    if (nextAttempt_.state() != NextAttempt::Locked) {
        if (result.fatal()) {
            cancelNextAttempt();
        } else if (result.greylisted(result.flags())) {
            if (!unspecified(result.to())) nextAttempt_.set("to", Result::address(result.to()), false);
            if (!unspecified(result.from())) nextAttempt_.set("from", Result::address(result.from()), false);
        }
    }
    if (result.fallback()) {
        if (trace_) trace_->add(Trace::Transient(result.time()));
        return 0;
    }
    return republish(mta, result);
}

std::size_t Message::append(std::shared_ptr<Status::MtaInfo> const& mta, Result::Untried const& result) {
    results_.add(result);
    if (nextAttempt_.state() != NextAttempt::Locked && result.fatal()) cancelNextAttempt();
    return republish(mta, result);
}

void Message::fail(std::shared_ptr<Status::MtaInfo> const& mta, Value const& result) {
    if (dsn_.bits() & Dsn::Failure) handler_->onJob(new DeliveryReporter(shared_from_this(), mta, result));
    else handler_->toFailures(cleanup());
}

std::int64_t Message::holdAtDeadline(std::int64_t delay, std::int64_t remaining) {
    // A wait that ends at the deadline ends the message there: its last seconds are
    // counted in memory by the outbox consumer, which has it back from the broker that
    // much earlier, whatever the way back through the delay queues and the outbox costs.
    heldWait_ = delay > 0 && delay >= remaining ? std::min(delay, deadlineLead) : 0;
    return heldWait_;
}

std::size_t Message::republish(std::shared_ptr<Status::MtaInfo> const& mta, Result::Error const& error) {
    if (processed_) {
        warnTwice("error was appended to a mail that was already processed", results_.value());
        return results_.value().size();
    }
    processed_ = true;
    double time = error.time();
    if (nextAttempt_.value().type() == fjson_type_object) {
        // a null "maxattempts" leaves the configured maximum
        Value given = value_.get("maxattempts");
        std::int64_t maximum = given.type() != fjson_type_null ? given.numeric() : defaultMaxAttempts_;
        if (maximum == 0 || std::int64_t(results_.attempt()) < maximum) {
            // the retry waits no longer than the deadline, counted from now (the
            // attempt may have taken most of the time since the message was taken)
            std::int64_t remaining = std::max<std::int64_t>(std::int64_t(std::ceil(deadline_ - std::max(taken_, time))), 0);
            std::int64_t delay = std::min(interval_.delay(results_.attempt()), remaining);
            if (trace_) trace_->add(Trace::Transient(time));
            prepare(long(std::floor(std::max(taken_, time))) + long(delay));
            handler_->toOutbox(shared_from_this(), true, long(delay - holdAtDeadline(delay, remaining)));
            return results_.value().size();
        }
        if (trace_) trace_->add(Trace::Transient(time));
        Result::Untried exhausted(Result::State::process, Result::ATTEMPTS_EXHAUSTED, time, true);
        results_.add(exhausted);
        fail(mta, exhausted);
        return results_.value().size();
    }
    if (trace_) trace_->add(Trace::Failure(time));
    fail(mta, error);
    return results_.value().size();
}

bool Message::republish() {
    if (processed_) {
        warnTwice("mail was republished that was already processed", results_.value());
        return true;
    }
    processed_ = true;
    bool appended = results_.appended() > 0;
    std::int64_t delay = appended ? interval_.delay(results_.attempt()) : 60;
    // counted from now: a message put off after it waited in memory (for a route, a
    // lookup, a parking queue) would otherwise come back that much past its deadline
    double now = current();
    std::int64_t remaining = std::max<std::int64_t>(std::int64_t(std::ceil(deadline_ - now)), 0);
    delay = std::min(delay, remaining);
    prepare(long(std::floor(now)) + long(delay));
    handler_->toOutbox(shared_from_this(), appended, long(delay - holdAtDeadline(delay, remaining)));
    return true;
}

} // namespace Email
