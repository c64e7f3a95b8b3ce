#include "rabbit/clients/consumer.h"
#include "rewrites/settings.h"
#include "base/event/disposal.h"
#include <strings.h>
#include <chrono>
#include <cmath>
#include <ctime>
#include "amqp/fields/array.h"
#include "amqp/deferred/deferredcancel.h"
#include "amqp/deferred/deferredconsumer.h"
#include "amqp/fields/envelope.h"
#include "amqp/core/flags.h"
#include "amqp/fields/message.h"
#include "amqp/fields/metadata.h"
#include "amqp/confirms/reliable.h"
#include "amqp/confirms/throttle.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "base/toolbox/datetime.h"
#include "base/toolbox/threadproperties.h"
#include "config/sections/rabbit.h"
#include "dns/names/hostname.h"
#include "email/message/clockmark.h"
#include "rabbit/clients/body.h"
#include "rabbit/clients/operation.h"
#include "rabbit/clients/publishers.h"
#include "rabbit/common/initialize.h"
#include "status/core/clock.h"
#include "status/core/tag.h"

namespace Rabbit {

namespace Logging = Tavolen::Logging;

namespace {

// a prefetch count on the wire: 16 bits, and 0 would mean no limit at all
uint16_t prefetch(uint64_t count) { return uint16_t(std::clamp<uint64_t>(count, 1, 65535)); }

// the consumer whose released messages this thread destroys now: their settlements
// are taken up in the same round, without waking the loop again
thread_local Consumer const* destroying = nullptr;

// the headers the server writes on its own publishes, and those the broker adds when it
// dead-letters (from a delay queue): a copy gets the server's anew, never the sender's
char const* const ownHeaders[] = {"x-wait", "x-lead", "x-deadline", "x-clock", "domain", "tags", "x-death",
                                  "x-first-death-exchange", "x-first-death-queue", "x-first-death-reason",
                                  "x-last-death-exchange", "x-last-death-queue", "x-last-death-reason"};

bool ownHeader(std::string const& key) {
    for (char const* name : ownHeaders)
        if (key == name) return true;
    return false;
}

// The properties a sender set on a queue message that the server's own publishes do not
// set: correlation id, reply-to, message id, type, application and cluster id, a content
// type other than the server's, and headers other than the server's. The user id goes
// (the broker holds it against the publishing connection's user), and so does an
// expiration (in a delay queue it would end the wait early, round after round).
struct SenderProperties final : Email::Origin {
    AMQP::MetaData meta;
};

std::shared_ptr<Email::Origin const> senderProperties(AMQP::MetaData const& meta) {
    bool foreign = meta.hasCorrelationID() || meta.hasReplyTo() || meta.hasMessageID() ||
                   meta.hasTypeName() || meta.hasAppID() || meta.hasClusterID() ||
                   (meta.hasContentType() && meta.contentType() != "application/json");
    if (!foreign && meta.hasHeaders()) {
        // (most deliveries carry only the server's headers: counted without a copy)
        std::size_t own = 0;
        for (char const* name : ownHeaders) own += meta.headers().contains(name);
        foreign = meta.headers().count() > own;
    }
    if (!foreign) return nullptr;
    auto kept = std::make_shared<SenderProperties>();
    AMQP::MetaData& out = kept->meta;
    if (meta.hasCorrelationID()) out.setCorrelationID(meta.correlationID());
    if (meta.hasReplyTo()) out.setReplyTo(meta.replyTo());
    if (meta.hasMessageID()) out.setMessageID(meta.messageID());
    if (meta.hasTypeName()) out.setTypeName(meta.typeName());
    if (meta.hasAppID()) out.setAppID(meta.appID());
    if (meta.hasClusterID()) out.setClusterID(meta.clusterID());
    if (meta.hasContentType() && meta.contentType() != "application/json") out.setContentType(meta.contentType());
    if (meta.hasHeaders()) {
        AMQP::Table headers;
        for (auto const& key : meta.headers().keys())
            if (!ownHeader(key)) headers.set(key, meta.headers().get(key));
        if (headers.count() > 0) out.setHeaders(headers);
    }
    return kept;
}

// the sender's properties on a copy with the server's own (the server's headers win)
void withSender(AMQP::MetaData& meta, std::shared_ptr<Email::Origin const> const& origin) {
    auto const* sender = dynamic_cast<SenderProperties const*>(origin.get());
    if (!sender) return;
    AMQP::MetaData const& from = sender->meta;
    if (from.hasCorrelationID()) meta.setCorrelationID(from.correlationID());
    if (from.hasReplyTo()) meta.setReplyTo(from.replyTo());
    if (from.hasMessageID()) meta.setMessageID(from.messageID());
    if (from.hasTypeName()) meta.setTypeName(from.typeName());
    if (from.hasAppID()) meta.setAppID(from.appID());
    if (from.hasClusterID()) meta.setClusterID(from.clusterID());
    if (from.hasContentType()) meta.setContentType(from.contentType());
    if (from.hasHeaders()) {
        AMQP::Table headers = from.headers();
        if (meta.hasHeaders())
            for (auto const& key : meta.headers().keys()) headers.set(key, meta.headers().get(key));
        meta.setHeaders(headers);
    }
}

} // namespace

Consumer::Consumer(Rabbit::Parent* parent, Rabbit::Handler* handler, Publishers& publishers, Watchers& watchers,
                   Config::Rabbit const& rabbit, Config::Email const& email,
                   std::shared_ptr<Rewrites::Settings const> rewrites)
    : Base(parent, rabbit, &email),
      handler_(handler),
      publishers_(publishers),
      wanted_(prefetch(rabbit.qos())),
      applied_(prefetch(rabbit.qos())),
      rewrites_(std::move(rewrites)) {
    monitor_ = std::make_unique<Monitor>(this, watchers, &loop_);
    reliable_.onError([this](char const* message) {
        if (!closeRequested_) {
            closeRequested_ = true;
            connection_.close(false);
        }
        state_ = idle;
        parent_->report(message);
    });
    channel_.setQos(uint16_t(applied_), false);
    thread_ = std::thread([this]() { run(); });
    Tavolen::Toolbox::ThreadProperties(thread_).setName("consumer");
}

Consumer::~Consumer() {
    join();
    monitor_.reset();
    std::atomic_store(&rewrites_, std::shared_ptr<Rewrites::Settings const>());
}

void Consumer::join() {
    change(closing);
    if (thread_.joinable()) thread_.join();
    std::vector<Email::Message*> released;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ended_ = true;
        released.swap(released_);
    }
    for (Email::Message* message : released) delete message;
}

void Consumer::dispose(Email::Message* message) {
    // A message whose mail a worker loaded goes on that worker, where most of its
    // blocks came from: given back there they cost no arena lock that the worker waits
    // for meanwhile. Its verdict goes to the broker from here, as its deletion would.
    // Once that worker has ended, the message goes the way of any other, and so does one
    // that goes back unprocessed: its hand-back runs on this consumer's thread.
    std::shared_ptr<Tavolen::Event::Disposal> home = message->isProcessed() ? message->home() : nullptr;
    // let go unattempted by a change of the tree: routed again from this thread (see handBack)
    if (!message->isProcessed() && Email::Reroute::active()) message->reroute();
    if (home) {
        message->settle();
        if (home->take(message, [](void* released) { delete static_cast<Email::Message*>(released); })) return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!ended_) {
            released_.push_back(message);
            message = nullptr;
        }
    }
    if (message) delete message;
    else wakeup_.synchronizeLater();
}

void Consumer::destroyReleased() {
    std::vector<Email::Message*> released;
    {
        std::lock_guard<std::mutex> guard(lock_);
        released.swap(released_);
    }
    destroying = this;
    for (Email::Message* message : released) delete message;
    destroying = nullptr;
}

std::shared_ptr<Email::Message> Consumer::made(Email::Message* message) {
    return std::shared_ptr<Email::Message>(message, [this](Email::Message* released) { dispose(released); });
}

void Consumer::change(OuterState state) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (outer_ == state) return;
        outer_ = state;
    }
    wakeup_.synchronize();
}

void Consumer::qos(unsigned long count) {
    wanted_.store(prefetch(count));
    wakeup_.synchronize();
}

void Consumer::rewrites(std::shared_ptr<Rewrites::Settings const> settings) {
    auto previous = std::atomic_exchange(&rewrites_, std::move(settings));
    previous.reset();
}

void Consumer::ack(unsigned long tag) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        acks_.push_back(tag);
    }
    if (destroying != this) wakeup_.synchronizeLater();
}

void Consumer::reject(unsigned long tag) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        rejects_.push_back(tag);
    }
    if (destroying != this) wakeup_.synchronizeLater();
}

void Consumer::onJob(Threads::Worker* worker) { parent_->emit(worker); }

void Consumer::toOutbox(std::shared_ptr<Email::Message> const& message, bool retry, long delay) {
    publishers_.next().toOutbox(message, retry, delay > 0 ? (unsigned long)delay : 0);
}

void Consumer::toDeliveryStatusNotifications(Tavolen::JSON::Value const& queue,
                                             Tavolen::JSON::Value const& notification) {
    publishers_.next().toDeliveryStatusNotifications(queue, notification);
}

void Consumer::toFailures(std::shared_ptr<Email::Message> const& message) { publishers_.next().toFailures(message); }

void Consumer::toSuccess(std::shared_ptr<Email::Message> const& message) { publishers_.next().toSuccess(message); }

void Consumer::withdrawCopies() {
    for (auto& [tag, withdrawal] : handing_) withdrawal->withdraw();
    for (auto& [tag, kept] : kept_)
        if (kept.withdrawal) kept.withdrawal->withdraw();
}

void Consumer::onError(AMQP::TcpConnection* connection, char const* message) {
    state_ = idle;
    // the broker hands out again what was not acknowledged: a copy of it not yet written
    // (waiting out an alarm of the broker) never is
    withdrawCopies();
    holdTimer_.stop();
    closeTimer_.stop();
    dropHeld(false);
    dropKept(false);
    // a close that the consumer began and the broker did not answer in time is no failure
    if (closeRequested_ && !connection_.usable()) wakeup_.stop();
    else Base::onError(connection, message);
    parent_->finish();
}

void Consumer::onClosed(AMQP::TcpConnection*) {
    state_ = idle;
    withdrawCopies();
    holdTimer_.stop();
    closeTimer_.stop();
    dropHeld(false);
    dropKept(false);
    wakeup_.stop();
    OuterState outer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        outer = outer_;
    }
    if (outer == stopping) parent_->finish();
}

unsigned long Consumer::raise() {
    // by powers of two, lowered only once what is kept fell to a quarter: a change costs a
    // new start of the consumer
    uint64_t const kept = kept_.size();
    if (kept > raise_ || (raise_ > 0 && kept * 4 <= raise_)) {
        uint64_t step = 0;
        if (kept > 0)
            for (step = 1; step < kept && step < keptRaise;) step *= 2;
        raise_ = std::min<uint64_t>(step, keptRaise);
    }
    return prefetch(wanted_.load() + raise_);
}

void Consumer::onSynchronize() {
    unsigned long wanted = raise();
    if (wanted != applied_) {
        channel_.setQos(prefetch(wanted), false);
        applied_ = wanted;
        // the broker gives a consumer the prefetch of the channel when it starts:
        // a running consumer is started again to take the new one
        resubscribe_ = true;
    }
    // their settlements join this round
    destroyReleased();
    std::vector<uint64_t> acks, rejects;
    std::vector<std::pair<uint64_t, bool>> answers;
    OuterState outer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        acks.swap(acks_);
        rejects.swap(rejects_);
        answers.swap(answers_);
        outer = outer_;
    }
    // a kept delivery that a delay queue took is done; a refused offer waits its back-off
    // (at a stop, it goes to the outbox)
    for (auto [tag, confirmed] : answers) {
        auto found = kept_.find(tag);
        if (found == kept_.end()) continue;
        Kept& kept = found->second;
        kept.trying = false;
        if (confirmed) {
            kept_.erase(found);
            acks.push_back(tag);
            continue;
        }
        if (++refusedOffers_ == 1 || refusedOffers_ % 1000 == 0)
            Logging::Proxy(Global::log, Logging::warning)
                << "the delay queues refused " << refusedOffers_ << " publishes of waiting messages; each waits here"
                << " (unacknowledged) and is offered again, read when its wait is over" << std::endl;
        kept.next = Status::Clock::steady() + kept.backoff;
        kept.backoff = std::min(kept.backoff * 2, keptMost);
    }
    if (!answers.empty()) runKept();
    for (uint64_t tag : acks) handing_.erase(tag);
    for (uint64_t tag : rejects) handing_.erase(tag);
    {
        // rejections first: what they settle no longer holds up an acknowledgement of
        // the deliveries before and after it
        AMQP::Corked corked(connection_);
        for (uint64_t tag : rejects) {
            if (settlements_.live(tag)) channel_.reject(tag, AMQP::requeue);
            settlements_.settled(tag);
        }
        // held acknowledgements count on the monotonic clock: a wall clock set back
        // would hold them for as long as the step
        double now = Tavolen::Event::Loop::monotonic();
        for (uint64_t tag : acks) settlements_.acknowledge(tag, now);
        acknowledge();
    }
    loaded_ -= acks.size() + rejects.size();
    // a stop does not wait for held deliveries: the queue has them again; what is kept
    // goes to the outbox with its state (a forced close: back into the queue, and the
    // copies still unwritten are withdrawn)
    if (outer == stopping || outer == closing) dropHeld(true);
    if (outer == stopping) releaseKept();
    if (outer == closing) {
        withdrawCopies();
        dropKept(true);
    }
    switch (outer) {
    case running:
        if (resubscribe_ && state_ == consuming) cancel();
        else if (state_ == idle) resubscribe_ = false;
        consume();
        break;
    case paused: cancel(); break;
    case stopping: close(false); break;
    case closing: close(true); break;
    }
}

void Consumer::acknowledge(bool all) {
    sending_.clear();
    double now = Tavolen::Event::Loop::monotonic();
    settlements_.take(sending_, now, all);
    for (auto const& [tag, multiple] : sending_) channel_.ack(tag, multiple ? AMQP::multiple : 0);
    double due = settlements_.due();
    if (due <= 0) {
        holdTimer_.stop();
        return;
    }
    // the timer stands for the oldest one waiting
    if (holdTimer_.active() && holdTimer_.remaining() <= due - now) return;
    holdTimer_.set(std::max(0.0, due - now));
    holdTimer_.start(&loop_);
}

void Consumer::onExpired() {
    // (every timer: acknowledgements held behind a gap, deliveries held to their time,
    // deliveries kept for their wait)
    AMQP::Corked corked(connection_);
    releaseHeld();
    runKept();
    acknowledge();
    // a forced close that waited for copies to be confirmed
    if (copiesUntil_ > 0 && !closeRequested_ && state_ == idle) close(true);
}

void Consumer::hold(uint64_t tag) {
    ++loaded_;
    held_.emplace(Tavolen::Event::Loop::monotonic() + holdFor_,
                  Held{tag, std::move(body_), gzip_, priority_, clock_, std::move(origin_)});
    body_ = std::string();
    releaseHeld();
}

void Consumer::releaseHeld() {
    double now = Tavolen::Event::Loop::monotonic();
    while (!held_.empty() && held_.begin()->first <= now) {
        auto node = held_.extract(held_.begin());
        Held& held = node.mapped();
        deliver(held.tag, std::move(held.body), held.gzip, held.priority, held.clock, held.origin);
    }
    if (held_.empty()) {
        heldTimer_.stop();
        return;
    }
    // a little past the instant, so that the loop's time is past it too
    heldTimer_.set(std::max(0.0, held_.begin()->first - now) + 0.005);
    heldTimer_.start(&loop_);
}

void Consumer::dropHeld(bool requeue) {
    heldTimer_.stop();
    if (held_.empty()) return;
    if (requeue)
        for (auto const& [instant, held] : held_) {
            channel_.reject(held.tag, AMQP::requeue);
            settlements_.settled(held.tag);
        }
    loaded_ -= held_.size();
    held_.clear();
}

void Consumer::consume() {
    if (state_ != idle || closeRequested_) return;
    state_ = starting;
    channel_.consume(rabbit_.outbox(), "", 0)
        .onBegin([this](std::string const&, std::string const&) { reset(); })
        .onSize([this](uint64_t size) {
            size_ = size;
            prepareBody(body_, size);
        })
        .onHeaders([this](AMQP::MetaData const& meta) { onHeaders(meta); })
        .onData([this](char const* data, uint64_t size) { onData(data, size); })
        .onComplete([this](uint64_t tag, bool redelivered) { onComplete(tag, redelivered); })
        .onSuccess([this](std::string const& tag) {
            tag_ = tag;
            state_ = consuming;
            onSynchronize();
        })
        .onError([this](char const* message) {
            // (before the broker's answer an error is the channel's, which ends it)
            if (state_ != consuming) return;
            // The broker ended the consumer: its queue went (deleted, perhaps declared
            // again). The outbox is declared as at the start (where the server declares
            // its queues) and consumed again; a queue that is not there then fails the
            // channel, and the server ends, to be started again.
            Logging::Proxy(Global::log, Logging::warning)
                << "The broker ended the consumer of " << rabbit_.outbox() << " (" << message
                << "): consuming it again" << std::endl;
            state_ = idle;
            // What it still held went with its queue: acknowledged at once, before a new
            // queue of that name is consumed on this channel (the broker would apply a
            // later acknowledgement or rejection of them to that queue's messages), and
            // never settled on the channel again.
            dropHeld(false);
            if (uint64_t last = settlements_.end()) channel_.ack(last, AMQP::multiple);
            if (rabbit_.declare())
                Initialize(rabbit_).regular(channel_, rabbit_.outbox().c_str(), rabbit_.maxPriority());
            onSynchronize();
        });
}

void Consumer::cancel() {
    if (state_ != consuming) return;
    state_ = cancelling;
    channel_.cancel(tag_).onFinalize([this]() {
        state_ = idle;
        onSynchronize();
    });
}

void Consumer::close(bool forced) {
    cancel();
    if (state_ != idle || closeRequested_) return;
    if (!forced && loaded_.load() != 0) return;
    // copies handed over to the broker and not yet confirmed have their deliveries
    // acknowledged when they are, for up to copyWait: closed before, the channel would
    // have the broker hand those deliveries out again beside their copies
    auto written = [](auto const& entry) { return !entry.second->withdrawn(); };
    auto offered = [](auto const& entry) {
        return entry.second.trying && entry.second.withdrawal && !entry.second.withdrawal->withdrawn();
    };
    if (forced && (std::any_of(handing_.begin(), handing_.end(), written) ||
                   std::any_of(kept_.begin(), kept_.end(), offered))) {
        double now = Tavolen::Event::Loop::monotonic();
        if (copiesUntil_ == 0) copiesUntil_ = now + copyWait;
        if (now < copiesUntil_) {
            closeTimer_.set(copiesUntil_ - now + 0.005);
            closeTimer_.start(&loop_);
            return;
        }
    }
    closeTimer_.stop();
    closeRequested_ = true;
    // what waits behind a gap goes before the channel does: the broker would hand
    // those deliveries out again
    acknowledge(true);
    holdTimer_.stop();
    connection_.close(false);
    adapter_.bound(&connection_, closeLimit);
}

void Consumer::reset() {
    gzip_ = false;
    size_ = 0;
    read_ = false;
    document_ = Tavolen::JSON::Value();
    unreadable_.clear();
    releaseBody(body_);
    gunzip_.reset();
    remaining_ = 0;
    target_ = 0;
    counted_ = false;
    clock_.clear();
    hasHeaders_ = false;
    headers_ = AMQP::Table();
    lead_ = 0;
    hold_ = false;
    holdFor_ = 0;
    origin_.reset();
}

namespace {

// A message that its delay queues held for its whole wait is due now, whatever time its
// document names: a wall clock set back meanwhile makes that time lie ahead for as long
// again, and the message would be put off once more. Its deadline, a date of the clock
// before the step as well, moves back by as much: the time it has left stays its own.
void dueNow(Tavolen::JSON::Value const& document, double taken) {
    using Tavolen::Toolbox::DateTime;
    Tavolen::JSON::Value next = document.get("nextattempt");
    if (next.type() != fjson_type_object || !next.contains("time")) return;
    Tavolen::JSON::Value time = next.get("time");
    if (time.type() != fjson_type_string) return;
    double due = DateTime(time.c_str()).seconds(), now = std::floor(taken);
    if (!(due > taken)) return;
    next.set("time", Tavolen::JSON::Value(DateTime(now).sql()));
    // less than a second ahead is the whole seconds of the dates (a wait counted in memory
    // ends on the tree's clock, a moment before the date on the wall clock), no step
    if (due - taken < 1) return;
    Tavolen::JSON::Value deadline = document.get("maxdelivertime");
    if (deadline.type() != fjson_type_string || !DateTime::readable(deadline.c_str())) return;
    double moved = DateTime(deadline.c_str()).seconds() - (due - now);
    Tavolen::JSON::Value(document).set("maxdelivertime", Tavolen::JSON::Value(DateTime(moved).sql()));
}

} // namespace

uint64_t Consumer::rounded(uint64_t remaining) {
    if (remaining < 1 || remaining > 31) return remaining;
    uint64_t d = 1;
    while (remaining >= 2 * d) d *= 2;
    return remaining == d ? d : 2 * d;
}

void Consumer::holdToDeadline(AMQP::MetaData const& meta) {
    if (lead_ == 0) return;
    // the last seconds of the wait, but not past the deadline (a date of the wall clock
    // then, moved by a step of it since)
    double hold = double(lead_);
    if (AMQP::Field const& deadline = meta.headers().get("x-deadline"); deadline.isInteger()) {
        double until = double(int64_t(deadline)) + std::round(Email::ClockMark::step(clock_));
        hold = std::min(hold, until - Email::ClockMark::wall());
    }
    if (!(hold > 0)) return;
    hold_ = true;
    holdFor_ = hold;
}

void Consumer::onHeaders(AMQP::MetaData const& meta) {
    priority_ = meta.hasPriority() ? meta.priority() : 0;
    origin_ = senderProperties(meta);
    std::string const& encoding = meta.hasContentEncoding() ? meta.contentEncoding() : std::string();
    gzip_ = strcasecmp(encoding.c_str(), "gzip") == 0;
    // the decompressed size is bounded like a body on the wire
    if (gzip_) gunzip_ = std::make_unique<Tavolen::Filter::Gunzip>(false, &sink_, AMQP::Message::maxBodySize());
    target_ = 0;
    remaining_ = 0;
    hasHeaders_ = false;
    headers_ = AMQP::Table();
    clock_.clear();
    if (AMQP::Field const& mark = meta.headers().get("x-clock"); mark.isString())
        clock_ = static_cast<std::string const&>(mark);
    lead_ = 0;
    hold_ = false;
    if (AMQP::Field const& lead = meta.headers().get("x-lead"); lead.isInteger() && int64_t(lead) > 0)
        lead_ = std::min<uint64_t>(uint64_t(int64_t(lead)), uint64_t(Email::Message::deadlineLead));
    if (!meta.hasTimestamp()) return;
    target_ = meta.timestamp();
    uint64_t now = uint64_t(std::time(nullptr));
    // A wait of the server's own ("x-wait": the seconds a delay queue was chosen for)
    // goes on by the delay of that queue, which the broker counted: the wall clock set
    // back or forward meanwhile moves neither the rest of the wait nor the due time.
    AMQP::Field const& wait = meta.headers().get("x-wait");
    if (wait.isInteger() && int64_t(wait) >= 0) {
        counted_ = true;
        uint64_t whole = uint64_t(int64_t(wait));
        uint64_t held = publishers_.outboxes().delay(Outboxes::select(whole));
        if (whole <= held) return holdToDeadline(meta);
        target_ = now + (whole - held);
    }
    // the message's deadline (a date of the wall clock then, moved by a step of it
    // since) less the part of the wait held in memory before it (0: none)
    uint64_t until = 0;
    if (AMQP::Field const& deadline = meta.headers().get("x-deadline"); deadline.isInteger()) {
        int64_t at = int64_t(deadline) + int64_t(std::llround(Email::ClockMark::step(clock_)));
        until = at > int64_t(lead_) ? uint64_t(at - int64_t(lead_)) : 0;
    }
    // A wait that ends at the deadline ends there: the time each round through a delay
    // queue and the outbox takes beside the queue's delay is not added up round after
    // round (under load it came to seconds past the deadline).
    if (lead_ > 0 && until > 0 && until < target_) target_ = until;
    if (target_ <= now) return holdToDeadline(meta);
    remaining_ = rounded(target_ - now);
    // the wait rounded up to a delay queue's ends no later than the message's deadline
    // (it is then ended at once, on time), nor than the part held in memory before it
    if (until > now && now + remaining_ > until) remaining_ = std::max(until, target_) - now;
    if (meta.hasHeaders()) {
        headers_ = meta.headers();
        hasHeaders_ = true;
    }
}

void Consumer::onData(char const* data, uint64_t size) {
    if (state_ == cancelling || state_ == idle || size == 0) return;
    // a body published again or held stays as it came
    bool raw = remaining_ > 0 || hold_;
    if (!raw && gzip_ && gunzip_) {
        gunzip_->process(data, size_t(size), false);
    } else if (!raw && !gzip_ && !read_ && body_.empty() && size == size_) {
        // the whole body in one frame: read in place
        read_ = true;
        try {
            document_ = Tavolen::JSON::Parsed(data, size_t(size)).value();
        } catch (std::exception const& error) {
            unreadable_ = *error.what() ? error.what() : "not JSON";
        }
    } else {
        body_.append(data, size_t(size));
    }
}

void Consumer::undecodable(uint64_t tag, std::string const& reason) {
    // not requeued: a body that cannot become a message would come back for ever (a
    // dead-letter policy on the outbox catches it)
    Logging::Proxy(Global::log, Logging::warning)
        << "Failed to construct message from consumer queue: " << reason << " (delivery tag " << tag << ")"
        << std::endl;
    channel_.reject(tag, 0);
    settlements_.settled(tag);
}

void Consumer::onComplete(uint64_t tag, bool redelivered) {
    settlements_.delivered(tag);
    if (state_ == cancelling || state_ == idle) {
        channel_.reject(tag, AMQP::requeue);
        settlements_.settled(tag);
        reset();
        return;
    }
    if (hold_) {
        hold(tag);
        reset();
        return;
    }
    bool oversized = false;
    if (remaining_ > 0) {
        if (body_.size() <= maximum(rabbit_)) {
            republish(tag);
            reset();
            return;
        }
        // Above the broker's limit it would be refused (and end the channel): read as a
        // message, its outcome becomes a final failure without its content (5.3.4),
        // published by the publisher, and the delivery is acknowledged then.
        oversized = true;
        if (gzip_ && gunzip_) {
            std::string raw;
            raw.swap(body_);
            gunzip_->process(raw.data(), raw.size(), false);
        }
    }
    try {
        if (gzip_ && gunzip_) {
            gunzip_->flush();
            if (gunzip_->exceeded()) throw std::runtime_error("decompressed body too large");
        }
        // (read as the step of the clock is: see Email::ClockMark::wall)
        double taken = Email::ClockMark::wall();
        std::shared_ptr<Email::Message> message;
        if (read_) {
            if (!unreadable_.empty()) throw std::runtime_error(unreadable_);
            // the message owns the document alone before it is handed over: this
            // thread lets go of the parsed value here, not while a worker reads it
            Tavolen::JSON::Value document = std::move(document_);
            // dates written before the wall clock was set are moved by the step first
            Email::Message::restamp(document, Email::ClockMark::step(clock_));
            if (counted_) dueNow(document, taken);
            message = made(new Email::Message(this, rabbit_, *email_, taken, document, tag, priority_));
        } else {
            Tavolen::JSON::Parsed parsed(body_);
            Email::Message::restamp(parsed.value(), Email::ClockMark::step(clock_));
            if (counted_) dueNow(parsed.value(), taken);
            message = made(new Email::Message(this, rabbit_, *email_, taken, parsed.value(), tag, priority_));
        }
        message->redelivered(redelivered);
        message->origin(origin_);
        ++loaded_;
        handOn(std::move(message), taken, oversized);
    } catch (std::exception const& error) {
        undecodable(tag, error.what());
    }
    reset();
}

void Consumer::handOn(std::shared_ptr<Email::Message> message, double taken, bool oversized, bool consumed) {
    message->read(Status::Clock::steady());
    if (auto* trace = message->trace()) {
        if (consumed) trace->add(Email::Trace::Consumed(taken, rabbit_.outbox().c_str(), message->redelivered()));
        else trace->add(Email::Trace::Rerouted(taken));
    }
    if (auto rewrites = std::atomic_load(&rewrites_)) rewrites->simple(message);
    if (oversized) message->reschedule();
    else parent_->emit(handler_, std::move(message));
}

void Consumer::deliver(uint64_t tag, std::string body, bool gzip, uint8_t priority, std::string const& clock,
                       std::shared_ptr<Email::Origin const> const& origin, bool oversized, double since) {
    try {
        if (gzip) {
            std::string plain;
            Tavolen::Filter::String sink(&plain);
            Tavolen::Filter::Gunzip gunzip(false, &sink, AMQP::Message::maxBodySize());
            gunzip.process(body.data(), body.size(), false);
            gunzip.flush();
            if (gunzip.exceeded()) throw std::runtime_error("decompressed body too large");
            body.swap(plain);
        }
        // (read as the step of the clock is: see Email::ClockMark::wall)
        double taken = Email::ClockMark::wall();
        Tavolen::JSON::Parsed parsed(body);
        body = std::string();
        Email::Message::restamp(parsed.value(), Email::ClockMark::step(clock));
        // its whole wait was counted, by the delay queues and here (one read early for its
        // size goes back with its wait, which its outcome then ends)
        if (!oversized) dueNow(parsed.value(), taken);
        // (counted among the loaded since it was held)
        auto message = made(new Email::Message(this, rabbit_, *email_, taken, parsed.value(), tag, priority));
        message->origin(origin);
        // (unacknowledged since the delivery came, however long it was kept)
        if (since > 0) message->delivered(since);
        handOn(std::move(message), taken, oversized);
    } catch (std::exception const& error) {
        --loaded_;
        undecodable(tag, error.what());
    }
}

namespace {

// the headers without the one of that name
AMQP::Table without(AMQP::Table const& headers, char const* name) {
    AMQP::Table out;
    for (auto const& key : headers.keys())
        if (key != name) out.set(key, headers.get(key));
    return out;
}

} // namespace

void Consumer::record(AMQP::Table const& headers, double due) {
    // the statistics learn of it when it names its domain and tags
    if (!headers.get("domain").isString() || !headers.get("tags").isArray()) return;
    try {
        Tavolen::Dns::Hostname domain(static_cast<std::string const&>(headers.get("domain")).c_str(), false);
        Status::Tags tags(static_cast<AMQP::Array const&>(headers.get("tags")));
        publishers_.statistics().add(domain, tags, due);
    } catch (std::exception const&) {
    }
}

void Consumer::republish(uint64_t tag) {
    ++loaded_;
    Kept kept;
    AMQP::MetaData& envelope = kept.meta;
    envelope.setContentType("application/json");
    envelope.setContentEncoding(gzip_ ? "gzip" : "identity");
    if (rabbit_.persistent()) envelope.setDeliveryMode(2);
    envelope.setTimestamp(target_);
    envelope.setPriority(priority_);
    envelope.setHeaders(without(headers_, "x-wait"));
    withSender(envelope, origin_);
    kept.origin = std::move(origin_);
    kept.gzip = gzip_;
    kept.priority = priority_;
    kept.clock = clock_;
    // read when the wait the delay queues are offered has passed, and its last seconds
    kept.lead = double(lead_);
    kept.since = Tavolen::Event::Loop::monotonic();
    kept.due = Status::Clock::steady() + double(remaining_) + double(lead_);
    // Through a publisher, whose channel a refusal of one publish does not end: the
    // delivery is acknowledged on the confirm (the limit a refusal taught then sends it
    // the way of the too large above). A delay queue that returns or refuses it does not
    // have it handed out again at once (it would come back as fast as the broker hands
    // it out): it is kept here for its wait.
    kept.body = std::move(body_);
    body_ = std::string();
    kept.trying = true;
    auto [entry, fresh] = kept_.insert_or_assign(tag, std::move(kept));
    offer(tag, entry->second);
}

void Consumer::offer(uint64_t tag, Kept& kept) {
    double now = Status::Clock::steady();
    // the broker's part of the rest of the wait, in whole seconds (the nearest: a wait
    // offered at once is the one its delay queue was chosen for)
    int64_t const left = std::llround(kept.due - kept.lead - now);
    if (left < 1) {
        kept.trying = false;
        kept.next = kept.due;
        return;
    }
    uint64_t const wait = uint64_t(left);
    // (withdrawn, unwritten, when the channel goes: the broker has the delivery back)
    kept.trying = true;
    kept.withdrawal = std::make_shared<Withdrawable>();
    if (Tavolen::Event::Loop::monotonic() - kept.since >= keptHold) {
        // Kept for keptHold: it goes to the outbox with its due time as the timestamp, as
        // at a stop, and is acknowledged on the confirm (a refusal: kept, offered again after
        // its back-off), so that no delivery waits here unacknowledged for long (a broker's
        // consumer_timeout would close the channel). Taken again, it is offered to its delay
        // queue as any early message is, and kept again if none takes it.
        AMQP::MetaData meta = kept.meta;
        meta.setTimestamp(uint64_t(std::ceil(Email::ClockMark::wall() + double(wait))));
        kept.outboxed = true;
        publishers_.next().toDelay(rabbit_.outbox(), kept.body, meta,
                                   [this, tag](bool confirmed) { offered(tag, confirmed); }, kept.withdrawal);
        return;
    }
    AMQP::MetaData envelope = kept.meta;
    // the wait the delay queue is chosen for: the next consumer counts on from there
    AMQP::Table headers = envelope.headers();
    headers.set("x-wait", AMQP::ULongLong(wait));
    envelope.setHeaders(headers);
    uint64_t const until = uint64_t(std::time(nullptr)) + wait;
    envelope.setTimestamp(until);
    Outboxes const& outboxes = publishers_.outboxes();
    size_t index = Outboxes::select(wait);
    record(headers, double(until - wait + outboxes.delay(index)));
    publishers_.next().toDelay(outboxes.name(index), kept.body, envelope,
                               [this, tag](bool confirmed) { offered(tag, confirmed); }, kept.withdrawal);
}

void Consumer::offered(uint64_t tag, bool confirmed) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        answers_.emplace_back(tag, confirmed);
    }
    wakeup_.synchronizeLater();
}

void Consumer::keep(uint64_t tag, Kept kept) {
    kept_.insert_or_assign(tag, std::move(kept));
    runKept();
}

void Consumer::runKept() {
    double now = Status::Clock::steady();
    double soonest = 0;
    for (auto it = kept_.begin(); it != kept_.end();) {
        Kept& kept = it->second;
        if (kept.trying) {
            ++it;
            continue;
        }
        // its wait is over: read as it would be from its delay queue (still counted among
        // the loaded); one that no delay queue takes for its size, at once
        bool const oversized = kept.body.size() > maximum(rabbit_);
        if (kept.due <= now || oversized) {
            uint64_t tag = it->first;
            Kept taken = std::move(kept);
            it = kept_.erase(it);
            deliver(tag, std::move(taken.body), taken.gzip, taken.priority, taken.clock, taken.origin, oversized,
                    taken.since);
            continue;
        }
        // (one kept for keptHold goes to the outbox then, whatever its back-off; one the
        // outbox refused waits its back-off)
        // (its hold ends on the monotonic clock, told on the tree's)
        double const offset = Tavolen::Event::Loop::monotonic() - now;
        auto next = [&] { return kept.outboxed ? kept.next : std::min(kept.next, kept.since - offset + keptHold); };
        if (next() <= now) offer(it->first, kept);
        if (!kept.trying) {
            double at = std::min(kept.due, std::max(next(), now));
            if (soonest == 0 || at < soonest) soonest = at;
        }
        ++it;
    }
    keptTimer_.stop();
    // what is kept raises the prefetch (applied in the next round)
    if (raise() != applied_) wakeup_.synchronizeLater();
    if (soonest == 0) return;
    // a little past the instant, so that the loop's time is past it too
    keptTimer_.set(std::max(0.0, soonest - now) + 0.005);
    keptTimer_.start(&loop_);
}

void Consumer::releaseKept() {
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->second.trying) {
            ++it;
            continue;
        }
        // due later: its timestamp says when, counted on the wall clock by the next reader
        Kept& kept = it->second;
        double wall = Email::ClockMark::wall();
        AMQP::MetaData meta = kept.meta;
        meta.setTimestamp(uint64_t(std::ceil(wall + std::max(0.0, kept.due - kept.lead - Status::Clock::steady()))));
        handOver(it->first, std::move(kept.body), meta);
        it = kept_.erase(it);
    }
    keptTimer_.stop();
}

void Consumer::dropKept(bool requeue) {
    keptTimer_.stop();
    for (auto it = kept_.begin(); it != kept_.end();) {
        // (one under way settles with its answer)
        if (it->second.trying) {
            ++it;
            continue;
        }
        // (one whose queue went with its consumer is settled on the channel no more)
        if (requeue && settlements_.live(it->first)) channel_.reject(it->first, AMQP::requeue);
        if (requeue) settlements_.settled(it->first);
        --loaded_;
        it = kept_.erase(it);
    }
}

Consumer::Kept Consumer::copy(Email::Message const& message) const {
    Kept kept;
    kept.gzip = rabbit_.encoding().gzip();
    kept.body = PublishOperation::body(message.document(), kept.gzip);
    PublishOperation::properties(kept.meta, rabbit_, &message);
    withSender(kept.meta, message.origin());
    kept.origin = message.origin();
    kept.priority = uint8_t(message.priority() & 0xff);
    kept.clock = message.clockMark();
    kept.lead = double(message.heldWait());
    return kept;
}

void Consumer::handOver(uint64_t tag, std::string body, AMQP::MetaData meta) {
    auto withdrawal = std::make_shared<Withdrawable>();
    handing_[tag] = withdrawal;
    publishers_.next().toDelay(
        rabbit_.outbox(), std::move(body), meta,
        [this, tag](bool confirmed) {
            if (confirmed) return ack(tag);
            uint64_t refused = ++refusedCopies_;
            if (refused == 1 || refused % 1000 == 0)
                Logging::Proxy(Global::log, Logging::warning)
                    << "the broker refused " << refused << " copies of messages going back to " << rabbit_.outbox()
                    << " with their state; each goes back as the queue had it (its life begins again when it is"
                    << " taken)" << std::endl;
            reject(tag);
        },
        withdrawal);
}

bool Consumer::reroute(Email::Message const& message) {
    try {
        // A new message of the same delivery, read from the document as its copy would be
        // (its dates moved by a step of the wall clock since it was read), not counted
        // again among the loaded, with "rerouted" in its trace instead of "consumed".
        double taken = Email::ClockMark::wall();
        Tavolen::JSON::Parsed parsed(message.document().str());
        Email::Message::restamp(parsed.value(), Email::ClockMark::step(message.clockMark()));
        auto again = made(new Email::Message(this, rabbit_, *email_, taken, parsed.value(), message.tag(),
                                             message.brokerPriority()));
        again->origin(message.origin());
        again->redelivered(message.redelivered());
        again->delivered(message.delivered());
        handOn(std::move(again), taken, false, false);
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

void Consumer::handBack(Email::Message const& message) {
    uint64_t const tag = message.tag();
    bool open, flowing;
    {
        std::lock_guard<std::mutex> guard(lock_);
        open = !ended_ && outer_ != closing;
        flowing = outer_ == running;
    }
    // Elsewhere, or once the channel goes, the delivery can no longer be acknowledged
    // after a copy: the broker has it back as it handed it out.
    if (destroying != this || !open || closeRequested_ || !connection_.usable()) return reject(tag);
    // Let go unattempted by a change of the tree (its rules, pauses, a domain's group)
    // while this consumer runs: it stays here, unacknowledged, and goes to the tree again
    // at once, never through the broker (no copy to wait for, none to be left twice by a
    // kill, no backlog of the outbox to queue behind).
    if (message.rerouted() && flowing && reroute(message)) return;
    Kept kept = copy(message);
    // a copy the broker would not take (its state made it too large) goes back as it came
    if (kept.body.size() > maximum(rabbit_)) return reject(tag);
    double const wall = Email::ClockMark::wall(), now = Status::Clock::steady();
    double const wait = message.nextAttemptTime() - wall;
    if (wait >= 1) {
        // It was to wait, and its delay queue did not take it (a retry or a put-off whose
        // publish the broker returned or refused): it waits here, never past its deadline,
        // and is offered to the delay queues again after a while.
        double due = now + wait;
        if (message.expires() > 0) due = std::min(due, std::max(now, message.expires()));
        kept.due = due;
        // (the delivery's age counts, not the time kept: it has been unacknowledged since)
        kept.since = message.delivered() > 0 ? message.delivered() : Tavolen::Event::Loop::monotonic();
        kept.next = now + kept.backoff;
        kept.backoff = std::min(kept.backoff * 2, keptMost);
        return keep(tag, std::move(kept));
    }
    // due now: back to the outbox with its state, read at once (no part of a wait held)
    AMQP::MetaData meta = kept.meta;
    if (meta.hasHeaders()) meta.setHeaders(without(meta.headers(), "x-lead"));
    handOver(tag, std::move(kept.body), meta);
}

void Consumer::onOutdated(Watchers& watchers) {
    try {
        watchers.append(std::make_shared<Events::Consumer>(localAddress(), tag_, rabbit_.outbox(), loaded_.load()));
    } catch (std::exception const&) {
    }
}

} // namespace Rabbit

namespace Events {

Consumer::Consumer(std::string const& address, std::string const& tag, std::string const& queue, uint64_t loaded)
    : Message("consumer") {
    set("address", Tavolen::JSON::Value(address));
    set("tag", Tavolen::JSON::Value(tag));
    set("queue", Tavolen::JSON::Value(queue));
    set("loaded", Tavolen::JSON::Value(static_cast<unsigned long long>(loaded)));
}

} // namespace Events
