#include "status/root/intake.h"
#include <cstring>
#include "email/message/message.h"
#include "local/suppression.h"
#include "result/error.h"
#include "result/extended.h"
#include "result/suppressed.h"
#include "status/core/clock.h"
#include "status/core/tag.h"

namespace Status {

Target target(Email::Message const& message) {
    // the message's own object (even with an empty host name) replaces the default
    auto const& smarthost = message.smarthost().hostname();
    if (!smarthost.empty()) return Target{smarthost, true};
    return Target{message.recipient().domain(), false};
}

Intake::Intake(Tree* tree, Clock const* clock)
    : tree_(tree), clock_(clock), consumed_(clock),
      forced_(clock), unassignable_(clock) {}

bool Intake::add(std::shared_ptr<Email::Message> const& message) {
    if (tree_->paused()) return false;
    auto const& document = message->document();
    // the message model writes "seen" on first sight, so a message that comes back from
    // a delay, retry or parking queue is not counted again, nor one the broker hands out
    // again (its first taking was counted)
    if (!message->seen() && !message->redelivered()) consumed_.count();
    // the results' times are dates
    double now = clock_->wall();
    if (!message->recipient().valid()) {
        auto code = document.contains("recipient") ? Result::BAD_RECIPIENT : Result::NO_RECIPIENT;
        Result::Untried result(Result::State::process, code, now, true);
        tree_->norecipient(*message);
        tree_->append(message, result);
        return true;
    }
    if (char const* reason = message->refusal()) {
        tree_->append(message, Result::Untried(Result::State::process, Result::Type::invalid, now,
                                               Result::Extended(reason, std::strlen(reason)), true));
        return true;
    }
    if (!message->rewritePending() && message->nextAttempt().state() != Email::NextAttempt::Untouched)
        return republish(message);
    if (auto const* list = tree_->suppressions()) {
        auto const& recipient = message->recipient();
        if (auto const* entry = list->find(recipient.local(), recipient.domain())) {
            tree_->append(message, Result::suppressed(*entry, now));
            return true;
        }
    }
    tree_->domain(target(*message), message, true);
    return true;
}

void Intake::proceed(std::shared_ptr<Email::Message> const& message) {
    if (tree_->rewrite(message) || message->nextAttempt().state() != Email::NextAttempt::Untouched) {
        republish(message);
        return;
    }
    Target where = target(*message);
    auto const& ips = message->ips();
    if (!ips.empty()) {
        // IPv4 first, then IPv6; the first active sending address routes it
        for (std::size_t i = 0; i < ips.size(); ++i) {
            if (tree_->active(ips[i])) {
                tree_->domain(where, message, false);
                return;
            }
        }
    } else {
        char const* pool = message->pool();
        if (pool == nullptr || tree_->pool(pool)) {
            tree_->domain(where, message, false);
            return;
        }
    }
    if (tree_->discard(message)) return;
    unassignable_.increment(Tags::of(message->document()));
    auto code = ips.empty() ? Result::NO_POOL : Result::NO_SOURCE_IP;
    // an address whose owner may yet be heard fails for now only
    bool final = !tree_->retryBindErrors(where) && !(code == Result::NO_SOURCE_IP && tree_->undecided(*message));
    Result::Untried result(Result::State::bind, code, clock_->wall(), final);
    tree_->append(message, result);
}

bool Intake::republish(std::shared_ptr<Email::Message> const& message) {
    double now = clock_->wall();
    if (message->document().get("nextattempt").type() == fjson_type_object) {
        tree_->append(message, Result::Untried(Result::State::rewrite, Result::REWRITE_DELAYED, now, false));
    } else {
        forced_.increment(Tags::of(message->document()));
        tree_->append(message, Result::Untried(Result::State::rewrite, Result::REWRITE_FAILED, now, true));
    }
    return true;
}

} // namespace Status
