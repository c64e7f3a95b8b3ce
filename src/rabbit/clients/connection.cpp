#include "rabbit/clients/connection.h"
#include <algorithm>
#include <cmath>
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "config/sections/rabbit.h"
#include "email/message/message.h"

namespace Rabbit {

namespace Logging = Tavolen::Logging;

Connection::Connection(Tavolen::Event::Loop* loop, ExtendedHandler* handler, Workers* workers,
                       Storage::Connection* storage, Config::Rabbit const& rabbit, Config::Email const& email,
                       Email::AttemptLog* attempts, ReceivedLog* received,
                       std::shared_ptr<Rewrites::Settings const> rewrites, QueueRecord* record)
    : handler_(handler),
      rabbit_(rabbit),
      attempts_(attempts),
      received_(received),
      watchers_(loop),
      clock_(loop),
      consumed_(&clock_),
      rescheduled_(&clock_),
      wakeup_(this),
      workers_(workers) {
    publishers_ =
        std::make_unique<Publishers>(this, watchers_, storage, attempts_, received_, rabbit, email, rewrites, record);
    wakeup_.start(loop);
    uint64_t count = std::max<uint64_t>(1, rabbit.consumers());
    for (uint64_t i = 0; i < count; ++i) {
        consumers_.emplace_back(this, handler_, *publishers_, watchers_, rabbit, email, rewrites);
        ++live_;
    }
}

Connection::~Connection() {
    if (state_ != 2) {
        state_ = 2;
        for (auto& consumer : consumers_) consumer.change(Consumer::stopping);
    }
    // what still waits here refers to the consumers: released while they exist
    std::vector<Consumed> left;
    {
        std::lock_guard<std::mutex> guard(lock_);
        left.swap(handover_);
    }
    left.clear();
    // the consumer threads end first; messages that publishers still hold settle with
    // consumer objects that still exist; then the publishers, then the consumers
    for (auto& consumer : consumers_) consumer.join();
    // a consumer may have handed a message over between the first release and its end
    {
        std::lock_guard<std::mutex> guard(lock_);
        left.swap(handover_);
    }
    left.clear();
    publishers_.reset();
    if (settle_) settle_();
    consumers_.clear();
    wakeup_.stop();
}

void Connection::reserve(int count) {
    reserved_ += count;
    wakeup_.synchronize();
}

void Connection::emit(Threads::Worker* worker) {
    if (workers_) workers_->run(worker);
}

void Connection::emit(Rabbit::Handler* handler, std::shared_ptr<Email::Message>&& message) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        handover_.emplace_back(handler, std::move(message));
    }
    wakeup_.synchronizeLater();
}

void Connection::report(char const* message) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        error_ = message;
    }
    wakeup_.synchronize();
}

void Connection::finish() {
    bool last;
    {
        std::lock_guard<std::mutex> guard(lock_);
        last = --live_ == 0;
    }
    if (last) wakeup_.synchronize();
}

void Connection::withhold(std::string const& queue, int count) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        int64_t& held = withheld_[queue];
        held += count;
        if (held <= 0) withheld_.erase(queue);
    }
    wakeup_.synchronize();
}

bool Connection::holds(Email::Message const& message) const {
    if (named_.empty()) return false;
    auto const& queues = message.queues();
    for (char const* queue : {queues.results(), queues.success(), queues.failure(), queues.retry()})
        if (queue && named_.count(queue) != 0) return true;
    return false;
}

int64_t Connection::share(uint64_t consumers, uint64_t qos, int64_t reserved) {
    int64_t n = int64_t(std::max<uint64_t>(1, consumers));
    return (n * int64_t(qos) - reserved) / n;
}

void Connection::updateQos() {
    if (consumers_.empty()) return;
    int64_t share = Connection::share(consumers_.size(), rabbit_.qos(), reserved_.load());
    int64_t minimum = int64_t(rabbit_.minqos());
    // what the consumers can apply: 1..65535
    int64_t wanted = std::clamp<int64_t>(std::max(share, minimum), 1, 65535);
    int64_t current = int64_t(consumers_.front().wanted());
    if (wanted == current) return;
    if (current != std::clamp<int64_t>(minimum, 1, 65535) && share < minimum)
        Logging::Proxy(Global::log, Logging::warning)
            << "[Memory] Possibly exceeding message limit, try reducing tempqueue memory limit or raising outbox qos."
            << std::endl;
    for (auto& consumer : consumers_) consumer.qos((unsigned long)wanted);
}

void Connection::onSynchronize() {
    updateQos();
    // while outcomes wait for a queue of every message's outcomes, the outbox waits too:
    // each message taken meanwhile would be attempted once more and held as well; while
    // they wait only for queues that messages name, those messages are put off
    bool holding = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        named_.clear();
        for (auto const& [queue, count] : withheld_) {
            if (Publisher::shared(rabbit_, publishers_->outboxes(), queue)) holding = true;
            else named_.insert(queue);
        }
    }
    if (holding != holding_) {
        holding_ = holding;
        // (the publishers say so in the log, at most once a minute)
        if (state_ == 1)
            for (auto& consumer : consumers_) consumer.change(holding ? Consumer::paused : Consumer::running);
        handler_->onHolding(this, holding);
    }
    // the emptied list goes back to the hand-over with its room, so that the consumers
    // hand messages over without growing it again
    std::vector<Consumed> taken = std::move(spare_);
    int64_t live;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!error_.empty()) {
            handler_->onError(this, error_.c_str());
            return;
        }
        taken.swap(handover_);
        live = live_.load();
    }
    for (auto& entry : taken) onConsumed(entry);
    taken.clear();
    if (taken.capacity() <= spareKept) spare_ = std::move(taken);
    if (live == 0 && !closed_) {
        closed_ = true;
        wakeup_.stop();
        handler_->onClosed(this);
    }
}

void Connection::onConsumed(Consumed& consumed) {
    consumed_.increment();
    if (state_ != 1) return;
    auto& message = consumed.message;
    if (message->recipient().valid() && std::floor(message->nextAttemptTime() - message->taken()) >= 1) {
        message->reschedule();
        rescheduled_.increment();
        return;
    }
    if (holds(*message)) {
        // its outcome could not be published now: it waits, unattempted, in a delay queue
        // and is looked at again then (the other messages go on)
        message->processed();
        message->handler()->toOutbox(message, false, putOff);
        ++putOffs_;
        auto now = std::chrono::steady_clock::now();
        if (!warnedOnce_ || now - warned_ >= std::chrono::minutes(1)) {
            std::string names;
            for (auto const& name : named_) names += (names.empty() ? "" : ", ") + name;
            Logging::Proxy(Global::log, Logging::warning)
                << putOffs_ << " messages put off for " << putOff << " s, unattempted: their outcomes would go to "
                << "queues that refuse publishes (" << names << "; said at most once a minute)" << std::endl;
            warned_ = now;
            warnedOnce_ = true;
            putOffs_ = 0;
        }
        return;
    }
    consumed.handler->onReceived(this, message);
}

void Connection::remove(Rabbit::Handler* handler) { remove(handler, {}); }

void Connection::remove(Rabbit::Handler* handler, std::set<Email::Handler const*> const& sources) {
    auto keep = [&](Consumed const& entry) {
        if (entry.handler != handler) return true;
        return !sources.empty() && !sources.count(entry.message->handler());
    };
    std::vector<Consumed> removed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = std::stable_partition(handover_.begin(), handover_.end(), keep);
        std::move(it, handover_.end(), std::back_inserter(removed));
        handover_.erase(it, handover_.end());
    }
    for (auto& entry : removed) entry.message->reschedule();
}

void Connection::resume() {
    if (state_ != 0) return;
    state_ = 1;
    if (holding_) return;
    for (auto& consumer : consumers_) consumer.change(Consumer::running);
}

void Connection::pause() {
    if (state_ != 1) return;
    state_ = 0;
    for (auto& consumer : consumers_) consumer.change(Consumer::paused);
}

void Connection::stop() {
    if (state_ == 2) return;
    state_ = 2;
    // the consumers wait for their messages to settle: outcomes that the broker refused
    // are let go, or they never would
    publishers_->release();
    for (auto& consumer : consumers_) consumer.change(Consumer::stopping);
}

} // namespace Rabbit
