#include "rabbit/clients/tempqueue.h"
#include "rewrites/settings.h"
#include <strings.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include "amqp/deferred/deferredcancel.h"
#include "amqp/deferred/deferredconsumer.h"
#include "amqp/deferred/deferredqueue.h"
#include "amqp/core/flags.h"
#include "amqp/fields/message.h"
#include "amqp/fields/metadata.h"
#include "amqp/tcp/tcpchannel.h"
#include "amqp/tcp/tcpconnection.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "config/sections/rabbit.h"
#include "email/message/clockmark.h"
#include "email/message/message.h"
#include "rabbit/clients/connection.h"
#include "rabbit/clients/body.h"
#include "rabbit/clients/publisher.h"
#include "status/core/clock.h"
#include "storage/client.h"
#include "storage/connection.h"

namespace Rabbit {

namespace Logging = Tavolen::Logging;
using Tavolen::JSON::Value;

double TempQueue::pollInterval = 10.0;
double TempQueue::holdMost = 300.0;
unsigned long TempQueue::maxNames = 256;
uint64_t TempQueue::pullMost = 256;

namespace {

// declarations refused before anything was sent: retried from the loop at this pace,
// at most this often
constexpr double retryDelay = 1.0;
constexpr unsigned maxRetries = 30;


uint16_t prefetch(uint64_t count) { return uint16_t(std::clamp<uint64_t>(count, 1, 65535)); }

// A date written on the wall clock that the mark names, as an instant of the delivery
// tree's clock: moved by the step of the wall clock since the mark, then less the wall
// clock's lead over the tree's now.
double instant(double date, std::string const& mark) {
    return date + std::round(Email::ClockMark::step(mark)) - (Email::ClockMark::wall() - Status::Clock::steady());
}

// the deadline of a parked message from the headers it was published with (its date
// rounded up, and the mark of the wall clock that date is on): an instant of the tree's
// clock up to a second after the message's own; 0 without one
double deadlineOf(AMQP::MetaData const& meta) {
    if (!meta.hasHeaders()) return 0;
    AMQP::Field const& deadline = meta.headers().get("x-deadline");
    if (!deadline.isInteger() || int64_t(deadline) <= 0) return 0;
    std::string mark;
    if (AMQP::Field const& clock = meta.headers().get("x-clock"); clock.isString())
        mark = static_cast<std::string const&>(clock);
    return instant(double(int64_t(deadline)), mark);
}

// the seconds the broker keeps a message in a temporary queue (0: no limit)
int64_t timeToLive(AMQP::Table const& arguments) {
    AMQP::Field const& ttl = arguments.get("x-message-ttl");
    return ttl.isInteger() && int64_t(ttl) > 0 ? int64_t(ttl) / 1000 : 0;
}

int64_t second(double instant) { return int64_t(std::floor(instant)); }

} // namespace

// ---- names

Locks& Locks::instance() {
    static Locks* locks = new Locks();
    return *locks;
}

bool Locks::acquire(std::string const& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    return names_.insert(name).second;
}

void Locks::release(std::string const& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    names_.erase(name);
}

bool Locks::held(std::string const& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    return names_.count(name) != 0;
}

QueueName::QueueName(std::string const& base, unsigned long n) {
    if (n == 0) {
        assign(base.size() > 255 ? base.substr(0, 252) + "..." : base);
        return;
    }
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), " (%lu)", n);
    size_t room = n / 10 + 4;
    if (base.size() + room <= 255) assign(base + suffix);
    else assign(base.substr(0, 252 - std::min<size_t>(room, 252)) + "..." + suffix);
}

// ---- the queue

TempQueue::TempQueue(Publisher* publisher, Rabbit::Parent* parent, Rabbit::Handler* handler, Watchers& watchers,
                     Config::Rabbit const& rabbit, Config::Email const& email, std::string name,
                     AMQP::Table const& arguments, unsigned long qos)
    : publisher_(publisher),
      parent_(parent),
      handler_(handler),
      rabbit_(rabbit),
      email_(email),
      arguments_(arguments),
      name_(std::move(name)),
      wanted_(std::min<uint64_t>(qos, rabbit.qos())),
      deadlines_(timeToLive(arguments)),
      deadlineTimer_(&ender_, 0.0),
      wakeup_(this),
      poll_(this, pollInterval, pollInterval),
      retryTimer_(&retry_, retryDelay),
      watchers_(watchers),
      self_(std::make_shared<TempQueue*>(this)) {}

TempQueue::~TempQueue() {
    // a flush() from the owner's thread has finished with the queue
    { std::lock_guard<std::mutex> flushed(flushing_); }
    // (settled as they go: before anything they settle with)
    ending_.clear();
    deadlineTimer_.stop();
    held_.clear();
    *self_ = nullptr;
    publisher_->onTempQueueRemoved(this);
    monitor_.reset();
    channel_.reset();
    poll_.stop();
    retryTimer_.stop();
    wakeup_.stop();
    // parked but never published: their sources take them back
    std::vector<std::shared_ptr<Email::Message>> left;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        left.swap(waiting_);
    }
    giveBack(left);
    // a name whose declaration was under way and never answered is released as well
    if (!declared_ && declaring_) Locks::instance().release(name_);
}

void TempQueue::abandon() {
    if (abandoned_.exchange(true)) return;
    publisher_->onTempQueueAbandoned();
}

void TempQueue::giveBack(std::vector<std::shared_ptr<Email::Message>>& messages) {
    for (auto& message : messages) message->revoke();
    messages.clear();
}

std::string TempQueue::name() {
    std::lock_guard<std::mutex> guard(mutex_);
    return name_;
}

void TempQueue::start(Tavolen::Event::Loop* loop, AMQP::TcpConnection* connection) {
    loop_ = loop;
    connection_ = connection;
    monitor_ = std::make_unique<Monitor>(this, watchers_, loop);
    std::string unopened;
    bool lost = false;
    channel_ = openChannel(connection, unopened, &lost);
    if (lost) publisher_->onConnectionLost(unopened.c_str());
    if (!channel_) {
        // a failure of the channel, told from the loop as the channel's own would be
        // (not from within the publisher's hand-over)
        unopened_ = unopened;
        retryTimer_.set(0.0);
        retryTimer_.start(loop_);
        return;
    }
    auto self = self_;
    channel_->onError([self](char const* message) {
        if (*self) (*self)->onChannelError(message);
    });
    declare(0);
}

void TempQueue::declare(unsigned long n) {
    std::string base = name();
    std::string candidate;
    for (;; ++n) {
        candidate = QueueName(base, n);
        if (Locks::instance().acquire(candidate)) break;
    }
    auto self = self_;
    // a short-lived channel: a refused declaration closes only it
    std::string unopened;
    bool lost = false;
    auto channel = openChannel(connection_, unopened, &lost);
    if (lost) publisher_->onConnectionLost(unopened.c_str());
    declaring_ = true;
    if (!channel) {
        // refused before anything was sent
        onNotDeclared(candidate, n, true);
        return;
    }
    // whether the answer comes from within this call (refused before anything was sent)
    auto inside = std::make_shared<bool>(true);
    channel->declareQueue(candidate, rabbit_.temporaryDurable() ? AMQP::durable : 0, arguments_)
        .onSuccess([self](std::string const& name, uint32_t, uint32_t) {
            if (*self) (*self)->onDeclared(name);
        })
        .onError([self, candidate, n, inside](char const*) {
            if (*self) (*self)->onNotDeclared(candidate, n, *inside);
        });
    *inside = false;
}

void TempQueue::onNotDeclared(std::string const& candidate, unsigned long n, bool atOnce) {
    Locks::instance().release(candidate);
    declaring_ = false;
    if (!connection_ || !connection_->usable() || connection_->closed()) return;
    if (!atOnce && n + 1 < maxNames) {
        declare(n + 1);
        return;
    }
    if (!atOnce) {
        Logging::Proxy(Global::log, Logging::critical)
            << "temporary queue " << name() << ": no name accepted; its messages go back" << std::endl;
        std::vector<std::shared_ptr<Email::Message>> left;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            left.swap(waiting_);
        }
        giveBack(left);
        abandon();
        return;
    }
    // refused before anything was sent (no channel to be had, for one): not again from
    // within the failing call, but from the loop, a bounded number of times
    if (++retries_ > maxRetries) {
        Logging::Proxy(Global::log, Logging::critical)
            << "temporary queue " << candidate << " could not be declared; its messages go back" << std::endl;
        std::vector<std::shared_ptr<Email::Message>> left;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            left.swap(waiting_);
        }
        giveBack(left);
        abandon();
        return;
    }
    if (retries_ == 1)
        Logging::Proxy(Global::log, Logging::critical)
            << "temporary queue " << candidate << " refused by the connection, trying again" << std::endl;
    retryAt_ = n + 1;
    retryTimer_.stop();
    retryTimer_.set(retryDelay);
    retryTimer_.start(loop_);
}

void TempQueue::Retry::onExpired() {
    if (!queue_->unopened_.empty()) {
        std::string message = std::move(queue_->unopened_);
        queue_->unopened_.clear();
        queue_->onChannelError(message.c_str());
        return;
    }
    if (queue_->ended_) {
        // A message taken from this queue settles from whichever thread lets it go last
        // (the send log's, for one) and touches the queue until its settling returns:
        // the queue goes only once none is held (checked every 10 ms, for at most 10 s).
        if (queue_->outstanding() != 0 && ++queue_->endWaits_ < 1000) {
            queue_->retryTimer_.set(0.01);
            queue_->retryTimer_.start(queue_->loop_);
            return;
        }
        if (queue_->outstanding() != 0)
            Logging::Proxy(Global::log, Logging::critical)
                << "temporary queue " << queue_->name() << " ends with " << queue_->outstanding()
                << " of its messages still held" << std::endl;
        // one last event after the close, then the end
        if (queue_->watchers_.count() != 0) queue_->onOutdated(queue_->watchers_);
        delete queue_;
        return;
    }
    queue_->declare(queue_->retryAt_);
}

void TempQueue::onDeclared(std::string const& name) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        name_ = name;
    }
    declared_ = true;
    declaring_ = false;
    retries_ = 0;
    // recorded before anything is parked in it: a run that ends without flushing it
    // leaves it to the next one
    publisher_->onTempQueueDeclared(name);
    if (rabbit_.exchange().empty()) {
        onBound();
        return;
    }
    auto self = self_;
    channel_->bindQueue(rabbit_.exchange(), name, name).onSuccess([self]() {
        if (*self) (*self)->onBound();
    });
}

void TempQueue::onBound() {
    wakeup_.start(loop_);
    poll_.start(loop_);
    ++stage_;
    std::vector<std::shared_ptr<Email::Message>> taken;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        taken.swap(waiting_);
    }
    for (auto const& message : taken) send(message);
    settled();
}

void TempQueue::publish(std::shared_ptr<Email::Message> const& message) {
    ++size_;
    if (stage_.load() == 0) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            waiting_.push_back(message);
        }
        if (stage_.load() == 0) return;
        std::vector<std::shared_ptr<Email::Message>> taken;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            taken.swap(waiting_);
        }
        for (auto const& left : taken) send(left);
        return;
    }
    send(message);
}

void TempQueue::send(std::shared_ptr<Email::Message> const& message) {
    ++pending_;
    // its deadline as the headers carry it (read back the same way when it comes)
    if (message->deadline() > 0) {
        double ends = instant(std::ceil(message->deadline()), message->clockMark());
        std::lock_guard<std::mutex> guard(mutex_);
        deadlines_.add(second(ends), second(Status::Clock::steady()));
    }
    auto* operation = new PublishOperation(this, publisher_->channel(), rabbit_, message, message->document(),
                                           name(), std::nullopt, {});
    Storage::SafeClient* storage = publisher_->storage();
    if (storage && storage->connection()->settings().outbound()) {
        Value content = message->content();
        if (content.type() != fjson_type_null) {
            int64_t ttl = int64_t(message->deadline() - message->taken()) + storage->connection()->settings().ttl();
            if (operation->store(storage, content, ttl)) return;
        }
    }
    publisher_->schedule(operation);
}

void TempQueue::qos(unsigned long n) {
    wanted_.store(std::min<uint64_t>(n, rabbit_.qos()));
    wakeup_.synchronize();
}

void TempQueue::flush() {
    std::lock_guard<std::mutex> guard(flushing_);
    wanted_.store(0);
    ++stage_;
    wakeup_.synchronize();
}

void TempQueue::ack(unsigned long tag) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        settle_.emplace_back(tag, true);
    }
    wakeup_.synchronizeLater();
    --outstanding_;
}

void TempQueue::reject(unsigned long tag) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        settle_.emplace_back(tag, false);
    }
    wakeup_.synchronizeLater();
    --outstanding_;
}

void TempQueue::handBack(Email::Message const& message) {
    unsigned long const tag = message.tag();
    if (message.nextAttemptTime() - Email::ClockMark::wall() < 1) return reject(tag);
    AMQP::MetaData meta;
    PublishOperation::properties(meta, rabbit_, &message);
    publisher_->toDelay(rabbit_.outbox(), PublishOperation::body(message.document(), rabbit_.encoding().gzip()), meta,
                        [this, tag](bool confirmed) { confirmed ? ack(tag) : reject(tag); });
}

void TempQueue::onJob(Threads::Worker* worker) { parent_->emit(worker); }

void TempQueue::toOutbox(std::shared_ptr<Email::Message> const& message, bool retry, long delay) {
    publisher_->toOutbox(message, retry, delay > 0 ? (unsigned long)delay : 0);
}

void TempQueue::toDeliveryStatusNotifications(Value const& queue, Value const& notification) {
    publisher_->toDeliveryStatusNotifications(queue, notification);
}

void TempQueue::toFailures(std::shared_ptr<Email::Message> const& message) { publisher_->toFailures(message); }

void TempQueue::toSuccess(std::shared_ptr<Email::Message> const& message) { publisher_->toSuccess(message); }

void TempQueue::onProcessed(std::shared_ptr<Email::Message const> const& message) { publisher_->toLog(message); }

void TempQueue::onProcessed(Value const& document) { publisher_->toLog(document); }

void TempQueue::onCompleted(Operation*) {
    // a parked message is on the broker: its deadline may be the next one
    if (!ended_ && !failed_ && stage_.load() < 2) armDeadline();
    lower();
}

// one operation less on the broker; the end may follow
void TempQueue::lower() {
    if (--pending_ == 0 && stage_.load() >= 2 && !ended_) shutdown();
}

void TempQueue::onExpired() {
    poll_.stop();
    {
        // what the broker's time-to-live took back to the outbox is no longer there
        std::lock_guard<std::mutex> guard(mutex_);
        deadlines_.age(second(Status::Clock::steady()));
    }
    ++pending_;
    auto self = self_;
    channel_->declareQueue(name(), rabbit_.temporaryDurable() ? AMQP::durable : 0, arguments_)
        .onSuccess([self](std::string const&, uint32_t count, uint32_t) {
            if (!*self) return;
            TempQueue* queue = *self;
            queue->size_.store(count + queue->held_.size());
            if (!queue->held_.empty() && !queue->failed_) queue->cycle();
            if (!queue->ended_ && !queue->failed_) queue->poll_.start(queue->loop_);
            queue->lower();
        });
}

void TempQueue::onSynchronize() {
    std::vector<std::pair<uint64_t, bool>> taken;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        taken.swap(settle_);
    }
    {
        std::optional<AMQP::Corked> corked;
        if (connection_ && !taken.empty()) corked.emplace(*connection_);
        for (auto const& [tag, acknowledge] : taken) {
            if (acknowledge) {
                channel_->ack(tag);
            } else {
                channel_->reject(tag, AMQP::requeue);
                ++size_;
            }
        }
    }
    loaded_ -= taken.size();
    pending_ -= taken.size();
    settled();
}

// The consumer follows what the owner wants. A consumer keeps the prefetch it started
// with (quorum queues take no prefetch of a whole channel): a changed one is taken by a
// new consumer. While the owner wants nothing, the queue keeps a consumer of prefetch 1
// and holds back what it delivers: a queue without a consumer counts as unused, and the
// broker deletes one unused for its expiry (x-expires, or a policy's) with the parked
// mail in it. While parked messages whose deadline comes within the lead are still on
// the broker, the consumer takes more (up to pullMost beyond the owner's prefetch) until
// they are back; a smaller prefetch waits until then.
void TempQueue::updateConsumer() {
    if (failed_ || ended_) return;
    bool const flushing = stage_.load() >= 2;
    uint64_t const wanted = flushing ? 0 : wanted_.load();
    if (wanted != reserved_) {
        parent_->reserve(int32_t(int64_t(wanted) - int64_t(reserved_)));
        reserved_ = wanted;
    }
    if (wanted != 0 || flushing) release(flushing);
    uint64_t const extra = flushing ? 0 : pullExtra();
    if (extra == 0) rotated_ = 0;
    uint64_t const count = flushing ? 0 : std::max<uint64_t>(wanted, 1) + extra;
    if (consumerStarting_ || cancelling_) return;
    auto self = self_;
    if (!tag_.empty()) {
        if (applied_ == count || (extra != 0 && count < applied_)) return;
        cancelling_ = true;
        std::string tag;
        tag.swap(tag_);
        channel_->cancel(tag).onFinalize([self]() {
            if (*self) (*self)->onConsumerCancelled();
        });
        return;
    }
    if (count == 0) return;
    applied_ = count;
    consumerStarting_ = true;
    channel_->setQos(prefetch(count), false);
    channel_->consume(name(), "", 0)
        .onBegin([self](std::string const&, std::string const&) {
            if (!*self) return;
            (*self)->gzip_ = false;
            releaseBody((*self)->body_);
            (*self)->gunzip_.reset();
            ++(*self)->loaded_;
        })
        .onSize([self](uint64_t size) {
            if (*self) prepareBody((*self)->body_, size);
        })
        .onHeaders([self](AMQP::MetaData const& meta) {
            if (*self) (*self)->onHeaders(meta);
        })
        .onData([self](char const* data, uint64_t size) {
            if (*self) (*self)->onData(data, size);
        })
        .onComplete([self](uint64_t tag, bool) {
            if (*self) (*self)->onMessage(tag);
        })
        .onSuccess([self](std::string const& tag) {
            if (*self) (*self)->onConsumerStarted(tag);
        });
}

// held back while the owner wanted nothing: handed on now, or (flushing) put back into
// the queue; one on its way to the end of the queue stays until it arrives there. So
// are the messages held for their deadline: the owner files them itself (it keeps one
// that ends soon in memory), or they go back with the rest.
void TempQueue::release(bool flushing) {
    if (!ending_.empty()) {
        std::vector<Ending> ending;
        ending.swap(ending_);
        // dropped unhandled: each settles as it goes (back into the queue)
        if (flushing) ending.clear();
        for (auto& one : ending) parent_->emit(handler_.load(), std::move(one.message));
    }
    if (held_.empty()) return;
    std::vector<Held> held;
    held.swap(held_);
    for (auto& one : held) {
        if (one.cycling) {
            held_.push_back(std::move(one));
            continue;
        }
        if (flushing) {
            channel_->reject(one.tag, AMQP::requeue);
            continue;
        }
        ++loaded_;
        try {
            deliver(one.tag, one.body, one.meta, one.priority);
        } catch (std::exception const& error) {
            refuse(one.tag, error);
        }
    }
}

void TempQueue::settled() {
    updateConsumer();
    armDeadline();
    if (stage_.load() >= 2) shutdown();
}

int64_t TempQueue::horizon() { return second(Status::Clock::steady() + deadlineLead); }

bool TempQueue::pulling() {
    std::lock_guard<std::mutex> guard(mutex_);
    return deadlines_.earliest() <= horizon();
}

uint64_t TempQueue::pullExtra() {
    uint64_t due;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        due = deadlines_.due(horizon(), pullMost);
    }
    if (due == 0) return 0;
    // (those held for their deadline and on their way to the end hold their places)
    uint64_t held = ending_.size();
    for (auto const& one : held_) held += one.cycling;
    return std::min<uint64_t>(pullMost, due + held);
}

// The next time something is due: a message held for its deadline is handed on, a held
// delivery or a parked message comes within the lead of its deadline.
void TempQueue::armDeadline() {
    if (!loop_ || ended_ || failed_ || stage_.load() >= 2) {
        deadlineTimer_.stop();
        return;
    }
    double next = std::numeric_limits<double>::infinity();
    for (auto const& one : ending_) next = std::min(next, one.at);
    for (auto const& one : held_)
        if (!one.cycling && one.ends > 0) next = std::min(next, one.ends - 1 - deadlineLead);
    {
        // parked ones due now are being taken back: the next second that comes due
        std::lock_guard<std::mutex> guard(mutex_);
        int64_t coming = deadlines_.after(horizon());
        if (coming != std::numeric_limits<int64_t>::max()) next = std::min(next, double(coming) - deadlineLead);
    }
    deadlineTimer_.stop();
    if (!std::isfinite(next)) return;
    deadlineTimer_.set(std::max(0.0, next - Status::Clock::steady()));
    deadlineTimer_.start(loop_);
}

void TempQueue::onDeadline() {
    if (ended_ || failed_ || stage_.load() >= 2) return;
    double now = Status::Clock::steady();
    // at their deadline: to the owner, who ends them
    std::vector<Ending> due;
    std::erase_if(ending_, [&](Ending& one) {
        if (one.at > now) return false;
        due.push_back(std::move(one));
        return true;
    });
    for (auto& one : due) parent_->emit(handler_.load(), std::move(one.message));
    // a held delivery whose deadline comes within the lead is rebuilt and held to it
    std::vector<Held> held;
    held.swap(held_);
    for (auto& one : held) {
        if (one.cycling || one.ends <= 0 || one.ends - 1 > now + deadlineLead) {
            held_.push_back(std::move(one));
            continue;
        }
        // taken in now
        ++loaded_;
        try {
            end(one.tag, one.body, one.meta, one.priority);
        } catch (std::exception const& error) {
            refuse(one.tag, error);
        }
    }
    settled();
}

void TempQueue::onConsumerStarted(std::string const& tag) {
    tag_ = tag;
    consumerStarting_ = false;
    settled();
}

void TempQueue::onConsumerCancelled() {
    cancelling_ = false;
    applied_ = 0;
    settled();
}

void TempQueue::onHeaders(AMQP::MetaData const& meta) {
    priority_ = meta.hasPriority() ? meta.priority() : 0;
    meta_ = meta;
    gzip_ = meta.hasContentEncoding() && strcasecmp(meta.contentEncoding().c_str(), "gzip") == 0;
    if (gzip_) gunzip_ = std::make_unique<Tavolen::Filter::Gunzip>(false, &sink_, AMQP::Message::maxBodySize());
}

void TempQueue::onData(char const* data, uint64_t size) {
    if (size == 0) return;
    if (gzip_ && gunzip_) gunzip_->process(data, size_t(size), false);
    else body_.append(data, size_t(size));
}

// A delivery goes to the owner while it wants messages and has fewer than it wants;
// otherwise one whose deadline comes within the lead is held until then, one in front of
// parked messages due that soon goes to the end of the queue, and the keeping consumer
// holds one back as it was read (another goes to the end as well).
void TempQueue::onMessage(uint64_t tag) {
    if (stage_.load() >= 2) {
        channel_->reject(tag, AMQP::requeue);
        --loaded_;
        return;
    }
    try {
        if (gzip_ && gunzip_) {
            gunzip_->flush();
            if (gunzip_->exceeded()) throw std::runtime_error("decompressed body too large");
        }
        if (gzip_) meta_.setContentEncoding(std::string("identity"));
        double ends = deadlineOf(meta_);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (ends > 0) deadlines_.take(second(ends));
        }
        uint64_t wanted = wanted_.load();
        double now = Status::Clock::steady();
        if (wanted != 0 && loaded_.load() <= wanted) {
            deliver(tag, body_, meta_, priority_);
        } else if (ends > 0 && ends - 1 <= now + deadlineLead) {
            end(tag, body_, meta_, priority_);
        } else {
            // not taken: still counted in the queue
            --loaded_;
            bool pull = pulling();
            if (pull && rotated_ >= size_.load() + applied_) {
                // a whole round of the queue without them: they are not there (the broker
                // lost them, or its time-to-live took them back to the outbox)
                std::lock_guard<std::mutex> guard(mutex_);
                deadlines_.drop(horizon());
                rotated_ = 0;
                pull = false;
            }
            bool kept = std::any_of(held_.begin(), held_.end(), [](Held const& one) { return !one.cycling; });
            if (pull) ++rotated_;
            if (pull || (wanted == 0 && kept))
                rotate(tag, std::move(body_), meta_, priority_);
            else
                held_.push_back(
                    Held{tag, std::move(body_), meta_, priority_, Tavolen::Event::Loop::monotonic(), ends, false});
            body_ = std::string();
        }
    } catch (std::exception const& error) {
        refuse(tag, error);
    }
    releaseBody(body_);
    gunzip_.reset();
    armDeadline();
}

// a body that is no message: dropped, not kept in the prefetch window (the queue's
// dead-letter arguments take it to the outbox, where the outbox consumer rejects it for
// good)
void TempQueue::refuse(uint64_t tag, std::exception const& error) {
    Logging::Proxy(Global::log, Logging::warning)
        << "Failed to construct message from temporary queue: " << error.what() << std::endl;
    channel_->reject(tag, 0);
    --loaded_;
}

// the message rebuilt and handed to the main loop; throws for a body that is no message
void TempQueue::deliver(uint64_t tag, std::string const& body, AMQP::MetaData const& meta, uint8_t priority) {
    parent_->emit(handler_.load(), build(tag, body, meta, priority));
}

std::shared_ptr<Email::Message> TempQueue::build(uint64_t tag, std::string const& body, AMQP::MetaData const& meta,
                                                 uint8_t priority) {
    Tavolen::JSON::Parsed parsed(body);
    // dates written before the wall clock was set are moved by the step
    std::string clock;
    if (AMQP::Field const& mark = meta.headers().get("x-clock"); mark.isString())
        clock = static_cast<std::string const&>(mark);
    Email::Message::restamp(parsed.value(), Email::ClockMark::step(clock));
    // the wall clock as the step was read (not the loop's time of this round, which may
    // be that of before a step: the deadline would move by it)
    double taken = Email::ClockMark::wall();
    auto message = std::make_shared<Email::Message>(this, rabbit_, email_, taken, parsed.value(), tag, priority);
    message->read(Status::Clock::steady());
    ++outstanding_;
    std::string queue = name();
    if (auto* trace = message->trace()) trace->add(Email::Trace::Consumed(taken, queue.c_str()));
    ++pending_;
    uint64_t size = size_.load();
    while (size != 0 && !size_.compare_exchange_weak(size, size - 1)) {
    }
    if (auto rewrites = publisher_->rewrites()) rewrites->simple(message);
    return message;
}

void TempQueue::end(uint64_t tag, std::string const& body, AMQP::MetaData const& meta, uint8_t priority) {
    auto message = build(tag, body, meta, priority);
    double at = message->expires();
    // (its own deadline, not the rounded one of its headers; one that is not near after
    // all goes to the owner at once)
    if (at > 0 && at <= Status::Clock::steady() + deadlineLead + 1) ending_.push_back(Ending{at, std::move(message)});
    else parent_->emit(handler_.load(), std::move(message));
}

void TempQueue::rotate(uint64_t tag, std::string body, AMQP::MetaData const& meta, uint8_t priority) {
    held_.push_back(Held{tag, std::move(body), meta, priority, Tavolen::Event::Loop::monotonic(), deadlineOf(meta), true});
    Held& held = held_.back();
    if (held.ends > 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        deadlines_.add(second(held.ends), second(Status::Clock::steady()));
    }
    ++pending_;
    auto self = self_;
    publisher_->toDelay(name(), held.body, held.meta, [self, tag](bool confirmed) {
        if (*self) (*self)->onCycled(tag, confirmed);
    });
}

// A delivery held back for holdMost goes to the end of the queue (published again with a
// confirm, then acknowledged), and the keeping consumer takes the next: a broker that
// times out deliveries held unacknowledged (consumer_timeout) would close the channel,
// and the queue would be left without its consumer.
void TempQueue::cycle() {
    double now = Tavolen::Event::Loop::monotonic();
    auto self = self_;
    for (auto& held : held_) {
        if (held.cycling || now - held.since < holdMost) continue;
        held.cycling = true;
        if (held.ends > 0) {
            std::lock_guard<std::mutex> guard(mutex_);
            deadlines_.add(second(held.ends), second(Status::Clock::steady()));
        }
        ++pending_;
        uint64_t tag = held.tag;
        publisher_->toDelay(name(), held.body, held.meta, [self, tag](bool confirmed) {
            if (*self) (*self)->onCycled(tag, confirmed);
        });
    }
}

void TempQueue::onCycled(uint64_t tag, bool confirmed) {
    auto found = std::find_if(held_.begin(), held_.end(), [tag](Held const& held) { return held.tag == tag; });
    if (found != held_.end()) {
        if (confirmed || stage_.load() >= 2) {
            // the copy is in the queue (or, refused, the held one goes back for the flush)
            if (!failed_) {
                if (confirmed) channel_->ack(tag);
                else channel_->reject(tag, AMQP::requeue);
            }
            held_.erase(found);
        } else {
            // no copy at the end: the held one stays where it was
            if (found->ends > 0) {
                std::lock_guard<std::mutex> guard(mutex_);
                deadlines_.take(second(found->ends));
            }
            found->cycling = false;
            found->since = Tavolen::Event::Loop::monotonic();
        }
    }
    armDeadline();
    lower();
}

bool TempQueue::shutdown() {
    if (ended_ || consumerStarting_ || cancelling_ || !tag_.empty() || reserved_ != 0 || pending_.load() != 0)
        return false;
    ended_ = true;
    wakeup_.stop();
    poll_.stop();
    deadlineTimer_.stop();
    publisher_->flush(name());
    auto self = self_;
    // the channel's own callback may be running: the queue goes from the loop
    auto closed = [self]() {
        if (!*self) return;
        TempQueue* queue = *self;
        queue->retryTimer_.stop();
        queue->retryTimer_.set(0.0);
        queue->retryTimer_.start(queue->loop_);
    };
    if (failed_) {
        closed();
        return true;
    }
    channel_->close().onFinalize(closed);
    return true;
}

void TempQueue::onChannelError(char const* message) {
    Logging::Proxy(Global::log, Logging::critical) << "problem with temporary queue: " << message << std::endl;
    failed_ = true;
    wakeup_.stop();
    poll_.stop();
    retryTimer_.stop();
    deadlineTimer_.stop();
    monitor_.reset();
    // what the keeping consumer held goes back to the queue with the channel, and so do
    // the messages held for their deadline (their settlements are no longer sent)
    held_.clear();
    ending_.clear();
    // a queue that never got its channel gives its parked messages back
    if (!declared_) {
        std::vector<std::shared_ptr<Email::Message>> left;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            left.swap(waiting_);
        }
        giveBack(left);
    }
    abandon();
}

void TempQueue::onOutdated(Watchers& watchers) {
    try {
        auto event = std::make_shared<Events::Message>("consumer");
        event->set("address", Value(publisher_->localAddress()));
        event->set("tag", Value(tag_));
        event->set("queue", Value(name()));
        event->set("loaded", Value(static_cast<unsigned long long>(loaded_.load())));
        event->set("size", Value(static_cast<unsigned long long>(size_.load())));
        watchers.append(event);
    } catch (std::exception const&) {
    }
}

// ---- parking places

Parking::Parking(Connection* connection, Handler* handler, std::string name)
    : connection_(connection), handler_(handler), name_(std::move(name)) {}

Parking::~Parking() {
    if (queue_) queue_->flush();
    queue_ = nullptr;
    if (connection_) connection_->remove(handler_, made_);
}

bool Parking::add(std::shared_ptr<Email::Message> const& message) {
    if (!queue_) {
        queue_ = connection_->publishers().next().temporary(name_, handler_, qos_);
        made_.insert(queue_);
    }
    queue_->publish(message);
    return true;
}

bool Temporary::park(std::shared_ptr<Email::Message> const& message) {
    message->park(this);
    return true;
}

void Temporary::qos(unsigned long n) {
    if (n == qos_) return;
    qos_ = n;
    if (queue_) queue_->qos(n);
}

void Temporary::flush() {
    if (!queue_) return;
    queue_->flush();
    queue_ = nullptr;
}

bool Temporary::assign(Temporary& other) {
    if (!other.queue_) return true;
    if (queue_) return false;
    queue_ = other.queue_;
    other.queue_ = nullptr;
    made_.insert(queue_);
    queue_->qos(qos_);
    queue_->handler(handler_);
    return true;
}

} // namespace Rabbit
