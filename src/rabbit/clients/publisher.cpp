#include "rabbit/clients/publisher.h"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>
#include "amqp/confirms/reliable.h"
#include "amqp/confirms/throttle.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "base/toolbox/threadproperties.h"
#include "config/sections/rabbit.h"
#include "email/message/message.h"
#include "amqp/tcp/tcpchannel.h"
#include "amqp/core/flags.h"
#include "amqp/deferred/deferredqueue.h"
#include "rabbit/common/initialize.h"
#include "rabbit/common/outboxes.h"
#include "rabbit/clients/heldqueue.h"
#include "rabbit/clients/record.h"
#include "rabbit/clients/statistics.h"
#include "rabbit/clients/tempqueue.h"
#include "status/core/tag.h"
#include "storage/client.h"
#include "storage/connection.h"

namespace Rabbit {

using Tavolen::JSON::Value;
namespace Logging = Tavolen::Logging;

double Publisher::flushInterval = 5.0;
double Publisher::flushRetry = 30.0;
double Publisher::stopDeadline = 8.0;
double Publisher::settleDeadline = 5.0;

namespace {

// a queue given as a JSON value: its string, another value's JSON text, none for null
PublishOperation::Target target(Value const& queue) {
    if (queue.type() == fjson_type_null) return std::nullopt;
    return std::string(queue.c_str());
}

PublishOperation::Target target(char const* queue) {
    if (!queue) return std::nullopt;
    return std::string(queue);
}

// the text of a store key: its string, another value's JSON text
std::string text(Value const& value) { return value.c_str(); }

// 0 (or less) sets no bound on unconfirmed publishes
uint64_t bound(int64_t throttle) {
    return throttle <= 0 ? std::numeric_limits<uint64_t>::max() : uint64_t(throttle);
}

} // namespace

// The publishing channel's confirms: a refusal of one publish is known (and the limit
// it names learned) before the publishes it loses are reported, so that their callers
// and the outcomes that go again see it. Answers make room in the windows of their
// queues (the lane keeps one a queue: the channel itself sets no bound), for the
// publishes that wait in the lane.
class Publisher::Confirms : public AMQP::Reliable<AMQP::Throttle> {
public:
    Confirms(Publisher* publisher, AMQP::Channel& channel, uint64_t limit, bool large)
        : AMQP::Reliable<AMQP::Throttle>(channel, limit), publisher_(publisher), large_(large) {}
    // the channel of the large bodies (see Lane::large)
    bool large() const { return large_; }

protected:
    void reportError(char const* message) override {
        bool const refused = !publisher_->failed_ && !publisher_->closing_ && refusal(message);
        publisher_->renewing_ = refused;
        // the losses first (outcomes are retained while renewing), then the error callback
        AMQP::Reliable<AMQP::Throttle>::reportError(message);
    }
    void onAck(uint64_t tag, bool multiple) override {
        AMQP::Monitor monitor(this);
        if (inUse()) publisher_->lane_.confirmed();
        AMQP::Reliable<AMQP::Throttle>::onAck(tag, multiple);
        if (monitor.valid()) resume();
    }
    void onNack(uint64_t tag, bool multiple) override {
        AMQP::Monitor monitor(this);
        AMQP::Reliable<AMQP::Throttle>::onNack(tag, multiple);
        if (monitor.valid()) resume();
    }

private:
    // (a replaced channel's confirms make no room on the one in use)
    bool inUse() const { return publisher_->lane_.channel() == this || publisher_->lane_.large() == this; }
    void resume() {
        if (inUse()) publisher_->lane_.resume();
    }

    Publisher* publisher_;
    bool large_;
};

Publisher::Publisher(Rabbit::Parent* parent, Outboxes const& outboxes, Statistics* statistics, Watchers& watchers,
                     Storage::Connection* storage, Email::AttemptLog* attempts, ReceivedLog* received,
                     Config::Rabbit const& rabbit, Config::Email const& email,
                     std::shared_ptr<Rewrites::Settings const> rewrites, QueueRecord* record)
    : Base(parent, rabbit, &email),
      lane_(&loop_, bound(rabbit.throttle())),
      outboxes_(outboxes),
      statistics_(statistics),
      watchers_(watchers),
      storage_(storage ? std::make_unique<Storage::SafeClient>(&loop_, storage) : nullptr),
      properties_(TempQueueProperties(rabbit)),
      record_(record),
      attempts_(attempts),
      received_(received),
      rewrites_(std::move(rewrites)) {
    // the base's channel carries no publishes: its failure is the connection's
    reliable_.onError([this](char const* message) { onChannelError(message, false); });
    open(false);
    open(true);
    monitor_ = std::make_unique<Monitor>(this, watchers_, &loop_);
    thread_ = std::thread([this]() { run(); });
    Tavolen::Toolbox::ThreadProperties(thread_).setName("publisher");
}

void Publisher::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stop_) return;
        stop_ = true;
    }
    wakeup_.synchronize();
}

void Publisher::release() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (release_) return;
        release_ = true;
    }
    wakeup_.synchronize();
}

Publisher::~Publisher() {
    stop();
    if (thread_.joinable()) thread_.join();
    // the thread has ended: the queues that go below have nobody left to wake
    stopping_ = false;
    monitor_.reset();
    // what was handed over after the thread ended is never published, nor what waits
    // for another try or its turn
    drain();
    dropHeld();
    dropParked();
    lane_.drop();
    // queues that never ended (the connection failed) give their parked messages back
    std::vector<TempQueue*> queues;
    {
        std::lock_guard<std::mutex> guard(lock_);
        queues.swap(queues_);
    }
    queues.insert(queues.end(), live_.begin(), live_.end());
    // Messages taken from a queue that never ended (its connection failed) settle with
    // it when they go, and the logs may still hold some of them: the queue waits for
    // them (bounded) rather than leave them a dangling handler.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(settleDeadline);
    for (auto* queue : queues) {
        while (queue->outstanding() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (queue->outstanding() != 0)
            Logging::Proxy(Global::log, Logging::critical)
                << "temporary queue " << queue->name() << " ends with " << queue->outstanding()
                << " of its messages still held" << std::endl;
        delete queue;
    }
    // left queues never taken up stay in the record for the next run
    for (auto const& name : takeUps_) Locks::instance().release(name);
    storage_.reset();
    std::atomic_store(&rewrites_, std::shared_ptr<Rewrites::Settings const>());
}

bool Publisher::open(bool large) {
    std::string error;
    std::unique_ptr<AMQP::TcpChannel> channel = openChannel(&connection_, error);
    std::unique_ptr<Confirms> confirms;
    if (channel) {
        try {
            confirms = std::make_unique<Confirms>(this, *channel, bound(0), large);
        } catch (std::exception const& failure) {
            error = failure.what();
        }
    }
    if (!confirms) {
        onChannelError(error.c_str(), false, large);
        return false;
    }
    auto& publishing = large ? publishingLarge_ : publishing_;
    auto& current = large ? confirmsLarge_ : confirms_;
    if (publishing) {
        retired_.emplace_back(std::move(publishing), std::move(current));
        retireTimer_.set(0.0, 0.0);
        retireTimer_.start(&loop_);
    }
    publishing = std::move(channel);
    current = std::move(confirms);
    // mandatory publishes that no queue takes come back as failures
    current->trackReturns();
    // a failed channel refuses every later publish at once (each is reported lost)
    current->onError([this, large](char const* message) { onChannelError(message, renewing_, large); });
    // what waits for room goes on the new channel
    if (large) lane_.large(current.get());
    else lane_.channel(current.get());
    return true;
}

void Publisher::Retire::onExpired() {
    publisher_->retired_.clear();
    publisher_->answered_.clear();
}

void Publisher::onChannelError(char const* message, bool refused, bool large) {
    renewing_ = false;
    if (failed_) return;
    if (refused && !closing_) {
        // one publish's fault: its callers heard (a received message is refused for its
        // size), the outcomes go again on a new channel, the server goes on
        Logging::Proxy(Global::log, Logging::warning)
            << "publisher channel" << (large ? " of large bodies" : "")
            << " closed by the broker's refusal of one publish: " << message << "; the broker's limit is taken as "
            << maximum(rabbit_) << " bytes, a new channel takes over" << std::endl;
        open(large);
        return;
    }
    // any other failure ends the server as a connection failure does (told once)
    if (reported_.exchange(true)) return;
    Logging::Proxy(Global::log, Logging::critical) << "publisher channel failure: " << message << std::endl;
    parent_->report(message);
}

void Publisher::drain() {
    std::vector<ExtOperation*> operations;
    {
        std::lock_guard<std::mutex> guard(lock_);
        operations.swap(operations_);
    }
    for (auto* operation : operations) operation->drop();
}

void Publisher::rewrites(std::shared_ptr<Rewrites::Settings const> settings) {
    auto previous = std::atomic_exchange(&rewrites_, std::move(settings));
    previous.reset();
}

std::shared_ptr<Rewrites::Settings const> Publisher::rewrites() const { return std::atomic_load(&rewrites_); }

bool Publisher::hasRefused() const { return !rabbit_.refused().empty(); }

bool Publisher::hasNotifications() const {
    auto queue = target(rabbit_.dsn());
    return queue && !queue->empty();
}

void Publisher::schedule(ExtOperation* operation) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!broken_) {
            operations_.push_back(operation);
            operation = nullptr;
        }
    }
    // the connection has failed and the thread takes nothing more: the operation is
    // lost now, and its sender (a session waiting to answer its client) hears so at
    // once rather than when the publisher goes
    if (operation) operation->drop();
    else wakeup_.synchronizeLater();
}

void Publisher::received(char const* queue, Value json, Completion completion, Withdrawal withdrawal) {
    received(target(queue), std::move(json), std::move(completion), std::move(withdrawal));
}

void Publisher::nowhere(Completion completion) {
    // a document that no queue is set for is not published, and never confirmed: its
    // sender hears so (the first time, the log too)
    if (!warnedNowhere_.exchange(true))
        Logging::Proxy(Global::log, Logging::critical)
            << "received document not published: no queue is set for it (rabbitmq-inbox or rabbitmq-local empty)"
            << std::endl;
    if (completion) completion(false);
}

void Publisher::received(PublishOperation::Target queue, Value json, Completion completion, Withdrawal withdrawal,
                         bool persist) {
    if (!queue || queue->empty()) return nowhere(std::move(completion));
    ++inflight_;
    Value mime;
    if (storage_ && storage_->connection()->settings().inbound() && json.type() == fjson_type_object)
        mime = json.get("mime");
    // the operation owns the document from here: this thread lets go of every part of it
    // before the publisher thread or the storage's answer may read it
    auto* operation = new PublishOperation(this, &lane_, rabbit_, nullptr, std::move(json), std::move(queue),
                                           std::nullopt, std::move(completion));
    if (withdrawal) operation->withdrawal(std::move(withdrawal));
    if (persist) operation->persist();
    if (mime.type() != fjson_type_null &&
        operation->store(storage_.get(), std::move(mime), storage_->connection()->settings().ttl()))
        return;
    operation->prepare();
    schedule(operation);
}

void Publisher::toInbox(Value json, Completion completion, Withdrawal withdrawal) {
    received(rabbit_.inbox().c_str(), std::move(json), std::move(completion), std::move(withdrawal));
}

void Publisher::toRefused(Value json, Completion completion, Withdrawal withdrawal) {
    received(rabbit_.refused().c_str(), std::move(json), std::move(completion), std::move(withdrawal));
}

void Publisher::toReports(Value json, Completion completion, Withdrawal withdrawal) {
    received(rabbit_.reports().c_str(), std::move(json), std::move(completion), std::move(withdrawal));
}

void Publisher::toLocal(Value queue, Value json, Completion completion, Withdrawal withdrawal) {
    if (queue.type() == fjson_type_null) queue = rabbit_.local();
    received(target(queue), std::move(json), std::move(completion), std::move(withdrawal));
}

void Publisher::toDeliveryStatusNotifications(Value queue, Value json, Completion completion) {
    // a notification of a message's outcome goes again when the broker refuses it
    received(target(queue), std::move(json), std::move(completion), {}, true);
}

void Publisher::toDeliveryStatusNotifications(Value json, Completion completion) {
    received(target(rabbit_.dsn()), std::move(json), std::move(completion));
}

void Publisher::toFailures(std::shared_ptr<Email::Message> const& message, Completion completion) {
    result(message, message->queues().failure(), std::move(completion));
}

void Publisher::toSuccess(std::shared_ptr<Email::Message> const& message, Completion completion) {
    result(message, message->queues().success(), std::move(completion));
}

void Publisher::result(std::shared_ptr<Email::Message> const& message, char const* queue, Completion completion) {
    bool keep = message->keepmime();
    Value key = message->document().get("key");
    if (!keep && key.type() != fjson_type_null && storage_) storage_->remove(text(key));
    char const* results = message->queues().results();
    if (!results && !queue) return;
    // a final document: no secrets, no next attempt, no body unless kept
    message->cleanup();
    if (!keep) {
        message->patched().remove("body");
        message->patched().remove("mime");
        message->patched().remove("key");
    }
    ++inflight_;
    // read by the sending application only: without the headers of a document read again
    auto* operation = new PublishOperation(this, &lane_, rabbit_, message, message->document(), target(results),
                                           target(queue), std::move(completion), false);
    operation->final();
    operation->outcome();
    if (keep && storage_) {
        Value content = message->document().contains("mime") ? message->document().get("mime")
                                                             : message->document().get("body");
        if (content.type() != fjson_type_null) {
            int64_t ttl = int64_t(message->deadline() - message->taken()) + storage_->connection()->settings().ttl();
            if (operation->store(storage_.get(), content, ttl)) return;
        }
    }
    operation->prepare();
    schedule(operation);
}

void Publisher::toOutbox(std::shared_ptr<Email::Message> const& message, bool retry, unsigned long delay,
                         Completion completion) {
    size_t index = Outboxes::select(delay);
    if (statistics_ && message->recipient().valid()) {
        // due times by the realtime clock, whichever thread calls
        double now = std::floor(double(std::time(nullptr)));
        statistics_->add(message->recipient().domain(), Status::Tags::of(message->document()),
                         now + double(outboxes_.delay(index)));
    }
    ++inflight_;
    auto* operation =
        new PublishOperation(this, &lane_, rabbit_, message, message->document(), outboxes_.name(index),
                             retry ? target(message->queues().retry()) : std::nullopt, std::move(completion));
    operation->outcome();
    // a wait: a refusal of its delay queue sends the message back to its source, which
    // keeps the wait (the outbox itself, for a message due now, is waited for as before)
    if (delay > 0) operation->delayed();
    operation->fallback(target(message->queues().results()), target(message->queues().failure()));
    operation->wait(delay);
    if (storage_ && storage_->connection()->settings().outbound()) {
        Value content = message->content();
        if (content.type() != fjson_type_null) {
            int64_t ttl = int64_t(message->deadline() - message->taken()) + storage_->connection()->settings().ttl();
            if (operation->store(storage_.get(), content, ttl)) return;
        }
    }
    operation->prepare();
    schedule(operation);
}

void Publisher::toDelay(std::string queue, std::string body, AMQP::MetaData const& properties,
                        Completion completion, Withdrawal withdrawal) {
    ++inflight_;
    auto* operation = new PublishOperation(this, &lane_, rabbit_, nullptr, Value(), std::move(queue),
                                           std::nullopt, std::move(completion));
    operation->raw(std::move(body), properties);
    if (withdrawal) operation->withdrawal(std::move(withdrawal));
    schedule(operation);
}

TempQueue* Publisher::temporary(std::string const& name, Rabbit::Handler* handler, unsigned long qos) {
    auto* queue = new TempQueue(this, parent_, handler, watchers_, rabbit_, *email_, name, properties_, qos);
    {
        std::lock_guard<std::mutex> guard(lock_);
        queues_.push_back(queue);
    }
    wakeup_.synchronize();
    return queue;
}

void Publisher::onTempQueueRemoved(TempQueue* queue) {
    started_.erase(queue);
    bool last = live_.erase(queue) != 0 && live_.empty();
    if (last && stopping_) onSynchronize();
}

void Publisher::onTempQueueAbandoned() {
    if (stopping_) onSynchronize();
}

void Publisher::onConnectionLost(char const* message) {
    if (closing_) return;
    if (!reported_.exchange(true)) parent_->report(message);
}

void Publisher::Deadline::onExpired() {
    publisher_->overdue_ = true;
    publisher_->onSynchronize();
}

void Publisher::close() {
    closing_ = true;
    declaring_.reset();
    deadlineTimer_.stop();
    reflushTimer_.stop();
    // what is handed over from now on is lost at once on its sender's thread (a session
    // then answers now, not at its bound), and so is what came since the last round
    {
        std::lock_guard<std::mutex> guard(lock_);
        broken_ = true;
    }
    drain();
    // what still waits for its turn (the broker blocks publishes past the stop's bound)
    // is never written: lost, and its senders hear so
    lane_.drop();
    reportReturned();
    reportWithdrawn();
    wakeup_.stop();
    if (failed_) return;
    // a broker that blocks publishers answers no close: it ends without the answer then
    connection_.close(false);
    adapter_.bound(&connection_, closeLimit);
}

void Publisher::flush(std::string const& name, bool takeUp) {
    // (a held queue is drained into the targets its copies name, never the outbox)
    if (HeldQueue::is(name)) return startDrain(name);
    ++inflight_;
    ++flushes_;
    new FlushOperation(this, &loop_, &connection_, rabbit_, properties_, name, flushInterval, takeUp);
}

void Publisher::takeUp(std::string const& name) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        takeUps_.push_back(name);
    }
    wakeup_.synchronize();
}

void Publisher::onTempQueueDeclared(std::string const& name) {
    if (record_) record_->add(name);
}

void Publisher::onFlushed(std::string const& name, bool settled) {
    --flushes_;
    if (HeldQueue::is(name)) {
        drains_.erase(name);
        // deleted: the next outcome for it declares it again
        if (settled) parked_[name].declared = false;
    }
    // out of the record before the name is free for another queue of this run
    if (settled && record_) record_->remove(name);
    Locks::instance().release(name);
    // its messages are still in it (a node that is down holds it): tried again later,
    // unless the publisher ends (the record keeps it for the next run)
    if (settled || failed_ || stopping_ || closing_) return;
    if (std::find(unflushed_.begin(), unflushed_.end(), name) == unflushed_.end()) unflushed_.push_back(name);
    if (!reflushTimer_.active()) {
        reflushTimer_.set(flushRetry);
        reflushTimer_.start(&loop_);
    }
}

void Publisher::reflush() {
    std::vector<std::string> names;
    names.swap(unflushed_);
    if (failed_ || stopping_ || closing_) return;
    for (auto const& name : names) {
        // a queue of this run that declared the name again holds the same queue, and
        // flushes it when it ends
        if (!Locks::instance().acquire(name)) continue;
        flush(name, true);
    }
}

void Publisher::onCompleted(Operation*) {
    if (--inflight_ != 0) return;
    // an operation dropped on the thread that handed it over (the connection had failed)
    // ends there: what follows its end runs on this publisher's own thread
    if (std::this_thread::get_id() == thread_.get_id()) onSynchronize();
    else wakeup_.synchronizeLater();
}

bool Publisher::shared(Config::Rabbit const& rabbit, Outboxes const& outboxes, std::string const& queue) {
    (void)outboxes;
    for (auto const* name : {&rabbit.results(), &rabbit.success(), &rabbit.failure(), &rabbit.retry()})
        if (!name->empty() && queue == *name) return true;
    return false;
}

PublishOperation::Parent::Kept Publisher::retain(PublishOperation* operation, std::string const& queue) {
    // a publisher whose connection failed or closes lets the outcome go: its message is
    // attempted again from its source (at least once)
    // (while the channel reports its losses over a refusal, a new one is about to open)
    if (failed_ || closing_ || (!renewing_ && !publishing_->usable())) return Kept::lost;
    bool const outcome = operation->isOutcome();
    bool const first = !operation->retained();
    std::string refused = queue;
    if (outcome && operation->parked()) {
        // its held queue refused it, or had gone (deleted empty by its drain)
        bool const gone = operation->heldGone();
        for (int index : {0, 1}) {
            auto const* target = operation->target(index);
            if (!target || !operation->refused(index)) continue;
            if (gone) parked_[*target].declared = false;
            if (refused == *target) refused = operation->heldFor(index);
        }
        if (gone && operation->parkings() < 3) return Kept::parked;
        operation->unpark();
        operation->parkRefused(true);
        Logging::Proxy(Global::log, Logging::warning)
            << "held queue " << queue << " refused an outcome: it waits in memory for " << refused << std::endl;
    } else if (outcome && (!operation->parkRefused() || stopping_ || released_)) {
        // An outcome waits on the broker, in the held queues of the targets that refused it,
        // unless a queue of every message's outcomes refused it (then every message would be
        // held so: the outbox pauses instead, and resumes when it takes them). At a stop
        // every one goes there: held in memory, its delivered message would be delivered
        // again after the restart.
        bool pausing = false;
        for (int index : {0, 1}) {
            auto const* target = operation->target(index);
            if (target && operation->refused(index) && shared(rabbit_, outboxes_, *target)) pausing = true;
        }
        if (!pausing || stopping_ || released_) {
            if (first) ++retained_;
            return Kept::parked;
        }
    }
    // a stopping publisher holds nothing more in memory: its message is attempted again
    // from its source (at least once)
    if (stopping_ || released_) return Kept::lost;
    return hold(operation, refused, first);
}

PublishOperation::Parent::Kept Publisher::hold(PublishOperation* operation, std::string const& queue, bool first) {
    bool const outcome = operation->isOutcome();
    // an outcome whose refused targets are all queues that messages name (their own
    // results queue, say) holds only messages that name them: those are put off meanwhile
    // (Connection::holds)
    bool named = outcome;
    for (int index : {0, 1}) {
        auto const* target = operation->target(index);
        if (target && operation->refused(index) && shared(rabbit_, outboxes_, *target)) named = false;
    }
    bool const wasNamed = operation->counted() && operation->named();
    if (named && !wasNamed) ++named_;
    if (wasNamed && !named) --named_;
    // a notification (or copy) past its bound is lost, as before
    if (!outcome && first && copies_ >= copiesMost) return Kept::lost;
    // filed under the queue that refused it; the one that went alone is first again
    std::string const previous = operation->heldOn();
    bool const wasCounted = operation->counted();
    auto& group = held_[queue];
    if (group.probe == operation) {
        group.probe = nullptr;
        group.waiting.push_front(operation);
    } else {
        group.waiting.push_back(operation);
    }
    if (!previous.empty() && previous != queue) {
        auto found = held_.find(previous);
        if (found != held_.end() && found->second.probe == operation) found->second.probe = nullptr;
    }
    if (first) ++retained_;
    if (outcome && !wasCounted) ++outcomes_;
    if (!outcome && first) ++copies_;
    if (outcome && (previous != queue || !wasCounted)) {
        if (wasCounted && !previous.empty() && parent_) parent_->withhold(previous, -1);
        if (parent_) parent_->withhold(queue, 1);
    }
    operation->file(queue, outcome, named);
    if (outcome) {
        ++refusals_;
        refusedState_ = true;
    } else {
        ++copyRefusals_;
        copiesState_ = true;
    }
    // the warning waits for the first retry: by then the refusals of the same moment are
    // all held, and it tells how many
    if (!retryTimer_.active()) {
        retryTimer_.set(1.0, 1.0);
        retryTimer_.start(&loop_);
    }
    return Kept::kept;
}

void Publisher::park(PublishOperation* operation) {
    // an outcome held in memory before holds nothing back any more
    if (operation->counted()) {
        std::string const previous = operation->heldOn();
        auto found = held_.find(previous);
        if (found != held_.end() && found->second.probe == operation) found->second.probe = nullptr;
        if (parent_) parent_->withhold(previous, -1);
        --outcomes_;
        if (operation->named() && named_ > 0) --named_;
        if (outcomes_ == 0 && refusedState_) refusedState_ = warnedOnce_ = false;
    }
    operation->fileParked();
    for (int index : {0, 1}) {
        auto const* target = operation->target(index);
        if (!target || operation->heldFor(index).empty()) continue;
        Parked& place = parked_[*target];
        if (place.declared) continue;
        // it goes once every held queue of it is there
        place.waiting.push_back(operation);
        declareHeld(*target);
        return;
    }
    parkReady_.push_back(operation);
    if (!parkTimer_.active()) {
        parkTimer_.set(0.0, 0.0);
        parkTimer_.start(&loop_);
    }
}

void Publisher::ParkRound::onExpired() {
    auto ready = std::move(publisher_->parkReady_);
    publisher_->parkReady_.clear();
    AMQP::Corked corked(publisher_->connection_);
    for (auto* operation : ready) {
        if (publisher_->failed_ || publisher_->closing_) operation->drop();
        else operation->retry();
    }
}

void Publisher::parkHeld() {
    std::vector<PublishOperation*> outcomes;
    for (auto& [queue, group] : held_)
        std::erase_if(group.waiting, [&](PublishOperation* operation) {
            if (!operation->isOutcome()) return false;
            outcomes.push_back(operation);
            return true;
        });
    std::erase_if(held_, [](auto const& entry) { return entry.second.waiting.empty() && !entry.second.probe; });
    for (auto* operation : outcomes) {
        operation->park();
        park(operation);
    }
}

void Publisher::declareHeld(std::string const& name) {
    Parked& place = parked_[name];
    if (place.declared || place.declaring) return;
    place.declaring = true;
    std::string error;
    std::unique_ptr<AMQP::TcpChannel> channel = openChannel(&connection_, error);
    if (!channel) return onHeldDeclared(name, error.c_str());
    // (a refusal closes this channel only; its answers come before it goes)
    AMQP::TcpChannel* declaring = channel.get();
    declaring->declareQueue(name, AMQP::durable, HeldQueue::arguments())
        .onSuccess([this, name, declaring](std::string const&, uint32_t, uint32_t) {
            if (rabbit_.exchange().empty()) return onHeldDeclared(name, nullptr);
            declaring->bindQueue(rabbit_.exchange(), name, name)
                .onSuccess([this, name]() { onHeldDeclared(name, nullptr); })
                .onError([this, name](char const* message) { onHeldDeclared(name, message); });
        })
        .onError([this, name](char const* message) { onHeldDeclared(name, message); });
    declarations_[name] = std::move(channel);
}

void Publisher::dropParked() {
    std::vector<PublishOperation*> operations = std::move(parkReady_);
    parkReady_.clear();
    for (auto& [name, place] : parked_) {
        for (auto* operation : place.waiting) operations.push_back(operation);
        place.waiting.clear();
        place.declaring = false;
    }
    for (auto* operation : operations) operation->drop();
}

void Publisher::onHeldDeclared(std::string const& name, char const* error) {
    Parked& place = parked_[name];
    if (!place.declaring) return;
    place.declaring = false;
    auto waiting = std::move(place.waiting);
    place.waiting.clear();
    if (auto found = declarations_.find(name); found != declarations_.end()) {
        answered_.push_back(std::move(found->second));
        declarations_.erase(found);
        retireTimer_.set(0.0, 0.0);
        retireTimer_.start(&loop_);
    }
    if (error) {
        Logging::Proxy(Global::log, Logging::warning)
            << "held queue " << name << " could not be declared (" << error
            << "): the outcomes for it wait in memory" << std::endl;
        for (auto* operation : waiting) {
            std::string queue;
            for (int index : {0, 1})
                if (operation->target(index) && *operation->target(index) == name) queue = operation->heldFor(index);
            operation->unpark();
            operation->parkRefused(true);
            if (failed_ || closing_ || stopping_ || released_ || hold(operation, queue, false) != Kept::kept)
                operation->drop();
        }
        return;
    }
    place.declared = true;
    if (record_) record_->add(name);
    if (!place.told) {
        place.told = true;
        Logging::Proxy(Global::log, Logging::warning)
            << "outcomes refused by " << HeldQueue::target(name) << " wait in held queue " << name
            << " until it takes publishes" << std::endl;
    }
    if (!failed_ && !closing_ && !stopping_ && drains_.count(name) == 0 && Locks::instance().acquire(name))
        startDrain(name);
    for (auto* operation : waiting) park(operation);
}

void Publisher::startDrain(std::string const& name) {
    ++inflight_;
    ++flushes_;
    drains_[name] = new HeldDrain(this, &loop_, &connection_, rabbit_, name, flushInterval);
}

void Publisher::onReleased(LastOperation const* operation, bool confirmed) {
    (void)confirmed;
    std::string const& queue = operation->heldOn();
    auto found = held_.find(queue);
    if (found != held_.end()) {
        if (found->second.probe == operation) found->second.probe = nullptr;
        if (found->second.waiting.empty() && !found->second.probe) held_.erase(found);
    }
    --retained_;
    if (operation->filedParked()) {
        // (it held nothing back)
    } else if (operation->counted()) {
        if (parent_) parent_->withhold(queue, -1);
        --outcomes_;
        if (operation->named() && named_ > 0) --named_;
        if (outcomes_ == 0 && refusedState_) {
            // (the next refusal is told at once)
            refusedState_ = warnedOnce_ = false;
            Logging::Proxy(Global::log, Logging::info)
                << "held outcomes published: no message waits for the broker any more" << std::endl;
        }
    } else {
        --copies_;
        if (copies_ == 0 && copiesState_) {
            copiesState_ = warnedCopiesOnce_ = false;
            Logging::Proxy(Global::log, Logging::info)
                << "held received documents published: none waits for the broker any more" << std::endl;
        }
    }
    if (held_.empty()) retryTimer_.stop();
}

void Publisher::onTaken(std::string const& queue) {
    if (held_.empty()) return;
    auto found = held_.find(queue);
    if (found == held_.end() || found->second.waiting.empty()) return;
    // what waits for the queue goes at once, not at the next second
    found->second.taken = true;
    retryTimer_.set(0.0, 1.0);
    retryTimer_.start(&loop_);
}

void Publisher::onWithdrawn(std::string const& queue) {
    ++withdrawn_[queue];
    if (withdrawnTimer_.active() || closing_) return;
    // (the withdrawals of one moment, a forced close's, go in one line)
    withdrawnTimer_.set(0.5, 0.0);
    withdrawnTimer_.start(&loop_);
}

void Publisher::reportWithdrawn() {
    withdrawnTimer_.stop();
    if (withdrawn_.empty()) return;
    uint64_t count = 0;
    std::string names;
    std::size_t shown = 0;
    for (auto const& [queue, n] : withdrawn_) {
        count += n;
        if (++shown <= 5) names += (names.empty() ? "" : ", ") + (queue.empty() ? std::string("(none)") : queue);
        else if (shown == 6) names += ", …";
    }
    withdrawn_.clear();
    Logging::Proxy(Global::log, Logging::info)
        << count << " publishes withdrawn by their senders before they were written (" << names
        << "): none of them was published" << std::endl;
}

std::string Publisher::heldQueues(bool outcomes) const {
    std::string names;
    std::size_t shown = 0;
    for (auto const& [queue, group] : held_) {
        bool counted = group.probe && group.probe->counted() == outcomes;
        for (auto const* operation : group.waiting) counted = counted || operation->counted() == outcomes;
        if (!counted) continue;
        if (++shown > 5) {
            names += ", …";
            break;
        }
        names += (names.empty() ? "" : ", ") + queue;
    }
    return names;
}

void Publisher::retryHeld() {
    auto now = std::chrono::steady_clock::now();
    if (outcomes_ > 0 && (!warnedOnce_ || now - warned_ >= std::chrono::minutes(1))) {
        Logging::Proxy(Global::log, Logging::warning)
            << "broker refused " << refusals_ << " publishes of outcomes; " << outcomes_
            << " messages held until theirs are published, tried again every second (" << heldQueues(true)
            << "); messages whose outcomes go there wait unattempted (said at most once a minute)" << std::endl;
        warned_ = now;
        warnedOnce_ = true;
        refusals_ = 0;
    }
    if (copies_ > 0 && (!warnedCopiesOnce_ || now - warnedCopies_ >= std::chrono::minutes(1))) {
        Logging::Proxy(Global::log, Logging::warning)
            << "broker refused " << copyRefusals_ << " publishes of received documents; " << copies_
            << " held and tried again every second (" << heldQueues(false)
            << "); their senders wait (said at most once a minute)" << std::endl;
        warnedCopies_ = now;
        warnedCopiesOnce_ = true;
        copyRefusals_ = 0;
    }
    // (an operation that goes again may end at once and leave its queue: the ones to go
    // are taken out first)
    std::vector<PublishOperation*> going;
    for (auto& [queue, group] : held_) {
        // withdrawn copies end now, wherever they wait
        std::erase_if(group.waiting, [&](PublishOperation* operation) {
            if (!operation->withdrawn()) return false;
            going.push_back(operation);
            return true;
        });
        if (group.taken) {
            group.taken = false;
            for (auto* operation : group.waiting) going.push_back(operation);
            group.waiting.clear();
        } else if (!group.probe && !group.waiting.empty()) {
            group.probe = group.waiting.front();
            going.push_back(group.waiting.front());
            group.waiting.pop_front();
        }
    }
    std::erase_if(held_, [](auto const& entry) { return entry.second.waiting.empty() && !entry.second.probe; });
    if (held_.empty()) retryTimer_.stop();
    else retryTimer_.set(1.0, 1.0);
    AMQP::Corked corked(connection_);
    for (auto* operation : going) {
        if (failed_) operation->drop();
        else operation->retry();
    }
}

void Publisher::dropHeld() {
    retryTimer_.stop();
    std::vector<PublishOperation*> operations;
    for (auto& [queue, group] : held_)
        for (auto* operation : group.waiting) operations.push_back(operation);
    held_.clear();
    for (auto* operation : operations) operation->drop();
}

void Publisher::onProcessed(std::shared_ptr<Email::Message const> const& message) { toLog(message); }

void Publisher::onProcessed(Value const& document) {
    // a body published as it came is no received document
    if (document.type() != fjson_type_null) toLog(document);
}

void Publisher::onReturned(std::string const& queue, std::string const& reason) {
    if (parent_) parent_->returned(queue, reason);
    // a delay queue gone (deleted by an operator or a policy, lost with its node): the
    // delay queues are declared again for the waits that follow (the message returned
    // waits at its source meanwhile)
    for (std::size_t index = 1; index < Outboxes::count; ++index)
        if (queue == outboxes_.name(index)) return redeclare();
}

void Publisher::redeclare() {
    if (!rabbit_.declare() || failed_ || closing_) return;
    auto now = std::chrono::steady_clock::now();
    if (declared_ != std::chrono::steady_clock::time_point() && now - declared_ < std::chrono::seconds(5)) return;
    declared_ = now;
    std::string error;
    // a channel of its own: a refusal of a declaration closes that one only
    std::unique_ptr<AMQP::TcpChannel> channel = openChannel(&connection_, error);
    if (!channel) return;
    Logging::Proxy(Global::log, Logging::warning)
        << "a delay queue of " << rabbit_.outbox() << " is missing: the delay queues are declared again" << std::endl;
    channel->onError([](char const* message) {
        Logging::Proxy(Global::log, Logging::warning) << "delay queues not declared again: " << message << std::endl;
    });
    Initialize initialize(rabbit_);
    initialize.delays(*channel, rabbit_.outbox().c_str());
    // the one before goes (its answers have come long since)
    declaring_ = std::move(channel);
}

void Publisher::logReturned(std::string const& queue, std::string const& reason, std::string const& id) {
    auto [entry, first] = returned_.try_emplace(queue, reason, 0);
    if (!first) {
        entry->second.first = reason;
        ++entry->second.second;
        return;
    }
    Logging::Proxy(Global::log, Logging::critical)
        << "publish to queue " << queue << " returned by the broker (" << reason
        << "): no queue of that name, message-id " << id << " (more to this queue are counted and logged once a"
        << " minute)" << std::endl;
    if (!returnsTimer_.active() && !closing_) {
        returnsTimer_.set(60.0);
        returnsTimer_.start(&loop_);
    }
}

void Publisher::reportReturned() {
    returnsTimer_.stop();
    bool more = false;
    for (auto it = returned_.begin(); it != returned_.end();) {
        auto const& [reason, count] = it->second;
        if (count == 0) {
            // a minute without one: the next is logged at once again
            it = returned_.erase(it);
            continue;
        }
        Logging::Proxy(Global::log, Logging::critical)
            << count << " more publishes to queue " << it->first << " returned by the broker (" << reason
            << "): no queue of that name" << std::endl;
        it->second.second = 0;
        more = true;
        ++it;
    }
    if (more && !closing_) {
        returnsTimer_.set(60.0);
        returnsTimer_.start(&loop_);
    }
}

void Publisher::toLog(std::shared_ptr<Email::Message const> const& message) {
    if (attempts_) message->log(attempts_);
}

void Publisher::toLog(Value const& document) {
    if (received_) received_->append(document);
}

void Publisher::onSynchronize() {
    // the emptied list goes back to the hand-over with its room (a call made inside this
    // one, as an operation ends, takes a list of its own)
    std::vector<ExtOperation*> operations = std::move(spare_);
    spare_.clear();
    std::vector<TempQueue*> queues;
    std::vector<std::string> takeUps;
    bool stop, release;
    {
        std::lock_guard<std::mutex> guard(lock_);
        operations.swap(operations_);
        queues.swap(queues_);
        takeUps.swap(takeUps_);
        stop = stop_;
        release = release_;
    }
    if (stop) stopping_ = true;
    if (release && !released_) {
        // the server stops: the outcomes the broker refused go to their held queues, the
        // rest as lost
        released_ = true;
        parkHeld();
        dropHeld();
    }
    for (auto const& name : takeUps) {
        if (failed_) Locks::instance().release(name);
        else flush(name, true);
    }
    for (auto* queue : queues) {
        live_.insert(queue);
        if (failed_) continue;
        started_.insert(queue);
        queue->start(&loop_, &connection_);
    }
    {
        // the results of one wake-up leave in one write
        AMQP::Corked corked(connection_);
        for (auto* operation : operations) {
            if (failed_) operation->drop();
            else operation->execute();
        }
    }
    operations.clear();
    if (operations.capacity() <= spareKept) spare_ = std::move(operations);
    if (!stop || closing_) return;
    // held outcomes go to their held queues; copies get one last try, and end as lost
    // if it fails
    parkHeld();
    if (!held_.empty()) retryHeld();
    // the drains of held queues end (what they hold stays there for the next run)
    for (auto& [name, drain] : drains_) drain->stop();
    // every started queue drains back into the outbox before the connection closes
    if (!started_.empty()) {
        auto flushing = std::move(started_);
        started_.clear();
        for (auto* queue : flushing) queue->flush();
    }
    if (!deadlineTimer_.active() && !overdue_) {
        deadlineTimer_.set(stopDeadline);
        deadlineTimer_.start(&loop_);
    }
    bool waiting = std::any_of(live_.begin(), live_.end(), [](TempQueue* queue) { return !queue->abandoned(); });
    if ((inflight_.load() == 0 && !waiting) || overdue_) close();
}

void Publisher::onError(AMQP::TcpConnection*, char const* message) {
    failed_ = true;
    wakeup_.stop();
    // the connection ended during the close that the publisher began (the broker did
    // not answer it within closeLimit, say): no failure of the broker to report
    if (closing_)
        Logging::Proxy(Global::log, Logging::warning)
            << "publisher connection ended during its close: " << message << std::endl;
    else if (!reported_.exchange(true)) parent_->report(message);
    // nothing handed over from now on is published
    {
        std::lock_guard<std::mutex> guard(lock_);
        broken_ = true;
    }
    drain();
    dropHeld();
    dropParked();
    lane_.drop();
}

void Publisher::onBlocked(AMQP::TcpConnection*, char const* reason) {
    Logging::Proxy(Global::log, Logging::warning)
        << "broker blocks publishing (" << reason << "): received documents wait unwritten, and their senders may"
        << " take them back" << std::endl;
    lane_.blocked(true);
}

void Publisher::onUnblocked(AMQP::TcpConnection*) {
    Logging::Proxy(Global::log, Logging::info) << "broker takes publishes again: " << lane_.waiting()
                                               << " waiting publishes go" << std::endl;
    lane_.blocked(false);
}

void Publisher::onOutdated(Watchers& watchers) {
    try {
        uint64_t publish, storage;
        {
            std::lock_guard<std::mutex> guard(lock_);
            publish = operations_.size() + lane_.waiting();
            uint64_t busy = inflight_.load();
            uint64_t flushes = flushes_.load() + retained_.load();
            storage = busy > publish + flushes ? busy - publish - flushes : 0;
        }
        watchers.append(std::make_shared<Events::Publisher>(localAddress(), publish, storage));
    } catch (std::exception const&) {
        // this second's event is skipped
    }
}

} // namespace Rabbit

namespace Events {

Publisher::Publisher(std::string const& address, uint64_t publish, uint64_t storage) : Message("publisher") {
    set("address", Tavolen::JSON::Value(address));
    set("publish", Tavolen::JSON::Value(static_cast<unsigned long long>(publish)));
    set("storage", Tavolen::JSON::Value(static_cast<unsigned long long>(storage)));
}

} // namespace Events
