#include "rabbit/clients/heldqueue.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include "amqp/confirms/reliable.h"
#include "amqp/confirms/tagger.h"
#include "amqp/core/flags.h"
#include "amqp/deferred/deferredcancel.h"
#include "amqp/deferred/deferredconsumer.h"
#include "amqp/deferred/deferreddelete.h"
#include "amqp/deferred/deferredqueue.h"
#include "amqp/fields/envelope.h"
#include "amqp/fields/message.h"
#include "amqp/fields/stringfield.h"
#include "amqp/tcp/tcpchannel.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "config/sections/rabbit.h"

namespace Rabbit {

namespace Logging = Tavolen::Logging;

namespace {

constexpr char const prefix[] = "held:";
constexpr std::size_t prefixSize = sizeof prefix - 1;
constexpr std::size_t longest = 255;

// FNV-1a of the whole name, for the cut ones
std::string digest(std::string const& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return out;
}

// a channel closed by the broker over a queue it will not delete (in use, not empty)
bool refusedDelete(char const* message) {
    for (char const* code : {"PRECONDITION_FAILED", "RESOURCE_LOCKED"})
        if (std::strncmp(message, code, std::strlen(code)) == 0) return true;
    return false;
}

} // namespace

std::string HeldQueue::name(std::string const& target) {
    std::string whole = prefix + target;
    if (whole.size() <= longest) return whole;
    // cut: the digest tells cut names apart, and the copies carry their target
    std::string const tail = "~" + digest(target);
    return whole.substr(0, longest - tail.size()) + tail;
}

bool HeldQueue::is(std::string const& name) { return name.compare(0, prefixSize, prefix) == 0; }

std::string HeldQueue::target(std::string const& name) {
    if (!is(name)) return std::string();
    std::string target = name.substr(prefixSize);
    // a cut name gives no target of its own
    return HeldQueue::name(target) == name ? target : std::string();
}

AMQP::Table const& HeldQueue::arguments() {
    static AMQP::Table const none;
    return none;
}

AMQP::MetaData HeldQueue::released(AMQP::MetaData const& meta) {
    AMQP::MetaData out = meta;
    if (!meta.hasHeaders() || !meta.headers().contains(header)) return out;
    AMQP::Table headers;
    AMQP::Table const& given = meta.headers();
    for (auto const& key : given.keys())
        if (key != header) headers.set(key, given.get(key));
    out.setHeaders(headers);
    return out;
}

HeldDrain::HeldDrain(FlushOperation::Parent* parent, Tavolen::Event::Loop* loop, AMQP::TcpConnection* connection,
                     Config::Rabbit const& rabbit, std::string name, double interval)
    : Operation(parent),
      parent_(parent),
      loop_(loop),
      connection_(connection),
      rabbit_(rabbit),
      name_(std::move(name)),
      target_(HeldQueue::target(name_)),
      interval_(interval),
      timer_(this, interval, interval),
      retryTimer_(&retry_, 1.0),
      self_(std::make_shared<HeldDrain*>(this)) {
    if (open(false)) consume();
}

HeldDrain::~HeldDrain() {
    *self_ = nullptr;
    parent_->onFlushed(name_, settled_);
    timer_.stop();
    retryTimer_.stop();
    confirms_.reset();
    channel_.reset();
    spentConfirms_.clear();
    spent_.clear();
}

bool HeldDrain::open(bool probe) {
    if (channel_) spent_.push_back(std::move(channel_));
    if (confirms_) spentConfirms_.push_back(std::move(confirms_));
    ++generation_;
    moving_.clear();
    cancelled_ = false;
    probing_ = probe;
    stage_ = Stage::opening;
    std::string unopened;
    bool lost = false;
    channel_ = openChannel(connection_, unopened, &lost);
    if (channel_) {
        try {
            confirms_ = std::make_unique<AMQP::Reliable<AMQP::Tagger>>(*channel_);
        } catch (std::runtime_error const& failure) {
            unopened = failure.what();
        }
    }
    if (!confirms_) {
        if (lost) parent_->onConnectionLost(unopened.c_str());
        fail(unopened.c_str());
        return false;
    }
    confirms_->trackReturns();
    auto self = self_;
    unsigned const generation = generation_;
    confirms_->onError([self, generation](char const* message) {
        if (*self && (*self)->generation_ == generation) (*self)->fail(message);
    });
    int64_t prefetch = probe ? 1 : rabbit_.flush();
    prefetch = std::clamp<int64_t>(prefetch, 1, 65535);
    channel_->setQos(uint16_t(prefetch), false);
    return true;
}

// (declared again first: a queue that a drain of another server deleted meanwhile is
// there again, empty)
void HeldDrain::consume() {
    auto self = self_;
    unsigned const generation = generation_;
    channel_->declareQueue(name_, AMQP::durable, HeldQueue::arguments());
    consumer_ = name_ + " drain " + std::to_string(generation);
    channel_->consume(name_, consumer_, 0)
        .onSuccess([self, generation](std::string const&) {
            if (*self && (*self)->generation_ == generation && (*self)->stage_ == Stage::opening)
                (*self)->stage_ = Stage::consuming;
        })
        .onMessage([self, generation](AMQP::Message const& message, uint64_t tag, bool) {
            if (*self && (*self)->generation_ == generation) (*self)->onMessage(message, tag);
        });
    timer_.stop();
    timer_.set(interval_, interval_);
    timer_.start(loop_);
}

void HeldDrain::onMessage(AMQP::Message const& message, uint64_t tag) {
    Moving moving;
    AMQP::MetaData const& meta = static_cast<AMQP::MetaData const&>(message);
    if (meta.hasHeaders())
        if (AMQP::Field const& target = meta.headers().get(HeldQueue::header); target.isString())
            moving.target = static_cast<std::string const&>(target);
    if (moving.target.empty()) moving.target = target_;
    if (moving.target.empty()) {
        // a copy that names no target is none of ours to move: it stays (unacknowledged
        // until the channel closes)
        if (++foreign_ == 1)
            Logging::Proxy(Global::log, Logging::critical)
                << "held queue " << name_ << " holds a message without its " << HeldQueue::header
                << " header; it stays there" << std::endl;
        moving_.emplace(tag, std::move(moving));
        return;
    }
    moving.body.assign(message.body(), std::size_t(message.bodySize()));
    moving.meta = HeldQueue::released(meta);
    moving_.emplace(tag, std::move(moving));
    // (a round that ends takes nothing more: what comes meanwhile goes back with the channel)
    if (stage_ == Stage::opening || stage_ == Stage::consuming) publish(tag);
}

void HeldDrain::publish(uint64_t tag) {
    Moving& moving = moving_[tag];
    moving.published = true;
    AMQP::Envelope envelope(moving.body.data(), moving.body.size());
    static_cast<AMQP::MetaData&>(envelope) = moving.meta;
    auto self = self_;
    unsigned const generation = generation_;
    confirms_->publish(rabbit_.exchange(), moving.target, envelope, AMQP::mandatory)
        .onAck([self, tag, generation]() {
            if (*self && (*self)->generation_ == generation) (*self)->onConfirmed(tag);
        })
        .onReturned([self, tag, generation](int16_t, std::string const&) {
            if (!*self || (*self)->generation_ != generation) return;
            auto found = (*self)->moving_.find(tag);
            if (found != (*self)->moving_.end()) found->second.returned = true;
        })
        .onLost([self, tag, generation]() {
            if (*self && (*self)->generation_ == generation) (*self)->onRefused(tag);
        });
}

void HeldDrain::onConfirmed(uint64_t tag) {
    moving_.erase(tag);
    idle_ = 0;
    rounds_ = 0;
    retryTimer_.stop();
    channel_->ack(tag);
    if (probing_ && stage_ != Stage::winding) {
        // the target takes publishes again: the whole prefetch comes back
        Logging::Proxy(Global::log, Logging::info)
            << "held queue " << name_ << ": its target takes publishes again" << std::endl;
        windDown(Next::full);
        return;
    }
    if (stage_ == Stage::winding) closeWound();
}

void HeldDrain::onRefused(uint64_t tag) {
    auto found = moving_.find(tag);
    if (found == moving_.end()) return;
    if (found->second.returned) {
        // no queue of that name: a result that no queue takes is dropped (as a result
        // returned anywhere else is), with one line, and the count every 1,000
        std::string const target = found->second.target;
        moving_.erase(found);
        channel_->ack(tag);
        if (++dropped_ == 1 || dropped_ % 1000 == 0)
            Logging::Proxy(Global::log, Logging::critical)
                << "held queue " << name_ << ": publish to queue " << target
                << " returned by the broker (no queue of that name): dropped (" << dropped_ << " so far)"
                << std::endl;
        if (stage_ == Stage::winding) closeWound();
        return;
    }
    found->second.answered = true;
    if (++refusals_ == 1 || refusals_ % 1000 == 0)
        Logging::Proxy(Global::log, Logging::warning)
            << "held queue " << name_ << ": the broker refused " << refusals_ << " publishes to "
            << found->second.target << "; they wait in the held queue, tried again every second" << std::endl;
    if (stage_ == Stage::winding) {
        if (next_ == Next::full) next_ = Next::probe;
        closeWound();
        return;
    }
    if (!probing_) {
        // the whole prefetch goes back to the queue; one goes again alone
        windDown(Next::probe);
        return;
    }
    // the probe goes again in a second; every so often its channel closes, so that no
    // delivery is held unacknowledged for long (a broker's consumer_timeout)
    if (++rounds_ >= probeRounds) {
        rounds_ = 0;
        windDown(Next::probe);
        return;
    }
    retried_ = tag;
    retryTimer_.set(1.0, 0.0);
    retryTimer_.start(loop_);
}

void HeldDrain::windDown(Next next) {
    if (stage_ == Stage::winding || stage_ == Stage::done) {
        // a stop wins over what the round was ending for
        if (next == Next::stop) next_ = next;
        return;
    }
    next_ = next;
    stage_ = Stage::winding;
    timer_.stop();
    auto self = self_;
    unsigned const generation = generation_;
    channel_->cancel(consumer_).onFinalize([self, generation]() {
        if (!*self || (*self)->generation_ != generation) return;
        (*self)->cancelled_ = true;
        (*self)->closeWound();
    });
}

// once the consumer is gone and every publish answered: the channel closes (what it still
// holds unacknowledged goes back to the queue)
void HeldDrain::closeWound() {
    if (stage_ != Stage::winding || !cancelled_) return;
    for (auto const& entry : moving_)
        if (entry.second.published && !entry.second.answered) return;
    auto self = self_;
    unsigned const generation = ++generation_;
    auto closed = [self, generation]() {
        if (!*self || (*self)->generation_ != generation || (*self)->done_) return;
        (*self)->afterClose();
    };
    // what was never published (taken after the round ended) is unanswered: it goes back too
    moving_.clear();
    confirms_->close().onSuccess(closed).onError([closed](char const*) { closed(); });
}

void HeldDrain::afterClose() {
    if (next_ == Next::stop || stopping_) return finish();
    switch (next_) {
    case Next::remove:
        remove();
        return;
    default:
        if (open(next_ == Next::probe)) consume();
        return;
    }
}

// the probe goes again
void HeldDrain::Retry::onExpired() {
    if (drain_->done_ || drain_->stopping_ || drain_->stage_ == Stage::winding) return;
    auto found = drain_->moving_.find(drain_->retried_);
    if (found == drain_->moving_.end() || !found->second.answered) return;
    found->second.answered = false;
    drain_->publish(drain_->retried_);
}

void HeldDrain::onExpired() {
    if (done_) {
        delete this;
        return;
    }
    if (stage_ != Stage::consuming || checking_ || !moving_.empty()) {
        idle_ = 0;
        return;
    }
    checking_ = true;
    auto self = self_;
    unsigned const generation = generation_;
    channel_->declareQueue(name_, AMQP::durable, HeldQueue::arguments())
        .onSuccess([self, generation](std::string const&, uint32_t messages, uint32_t) {
            if (!*self) return;
            HeldDrain* drain = *self;
            drain->checking_ = false;
            if (drain->generation_ != generation || drain->stage_ != Stage::consuming) return;
            if (messages != 0 || !drain->moving_.empty()) {
                drain->idle_ = 0;
                return;
            }
            if (++drain->idle_ >= 2) drain->windDown(Next::remove);
        })
        .onError([self](char const*) {
            if (*self) (*self)->checking_ = false;
        });
}

// Empty twice and nothing under way: deleted if empty and unused, on a channel of its own
// (a refusal closes it). A publish that came meanwhile keeps it: consumed again.
void HeldDrain::remove() {
    stage_ = Stage::removing;
    std::string unopened;
    bool lost = false;
    auto channel = openChannel(connection_, unopened, &lost);
    if (!channel) {
        if (lost) parent_->onConnectionLost(unopened.c_str());
        fail(unopened.c_str());
        return;
    }
    auto self = self_;
    unsigned const generation = ++generation_;
    channel->onError([](char const*) {});
    channel->removeQueue(name_, AMQP::ifempty | AMQP::ifunused)
        .onSuccess([self, generation](uint32_t) {
            if (!*self || (*self)->generation_ != generation) return;
            (*self)->settled_ = true;
            (*self)->finish();
        })
        .onError([self, generation](char const* message) {
            if (!*self || (*self)->generation_ != generation) return;
            HeldDrain* drain = *self;
            if (!refusedDelete(message)) return drain->fail(message);
            // in use again (a copy came, or another server drains it): drained on
            drain->idle_ = 0;
            if (drain->stopping_) return drain->finish();
            if (drain->open(false)) drain->consume();
        });
    spent_.push_back(std::move(channel));
}

void HeldDrain::stop() {
    if (done_ || stopping_) return;
    stopping_ = true;
    switch (stage_) {
    case Stage::opening:
    case Stage::consuming:
        windDown(Next::stop);
        return;
    case Stage::winding:
        next_ = Next::stop;
        return;
    default:
        // a delete under way ends it
        return;
    }
}

// the drain ends unsettled: the record keeps the name, the publisher tries again
void HeldDrain::fail(char const* message) {
    if (done_) return;
    Logging::Proxy(Global::log, Logging::warning) << "held queue " << name_ << ": " << message << std::endl;
    finish();
}

// the channel's own callback may be running: the operation goes from the timer
void HeldDrain::finish() {
    if (done_) return;
    done_ = true;
    stage_ = Stage::done;
    retryTimer_.stop();
    timer_.stop();
    timer_.set(0.0, 0.0);
    timer_.start(loop_);
}

} // namespace Rabbit
