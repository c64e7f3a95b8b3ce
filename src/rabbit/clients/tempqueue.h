#pragma once
// Temporary broker queues in which the delivery state parks what it may not hold in
// memory, and from which it takes the messages back at the rate it sets, and each one
// at its deadline whatever that rate (a pause sets none): the owner ends it. A queue lives
// on the thread and connection of the publisher that created it; its holder
// (`Rabbit::Temporary`) lives on the main loop.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "amqp/fields/table.h"
#include "base/event/watchers.h"
#include "email/message/message.h"
#include "mime/filter/gzip.h"
#include "mime/filter/sinks.h"
#include "rabbit/common/interfaces.h"
#include "rabbit/clients/deadlines.h"
#include "rabbit/clients/operation.h"
#include "rabbit/common/watchers.h"

namespace AMQP {
class MetaData;
class TcpChannel;
class TcpConnection;
} // namespace AMQP

namespace Rabbit {

class Connection;
class Publisher;

// The temporary queue names in use in this process.
class Locks {
public:
    static Locks& instance();
    // false when the name is in use already
    bool acquire(std::string const& name);
    void release(std::string const& name);
    bool held(std::string const& name);

private:
    std::mutex mutex_;
    std::set<std::string> names_;
};

// A candidate name: the base (cut to 255 bytes with "...") or, for the n-th retry,
// the base followed by " (n)", cut so that the whole stays within 255 bytes.
class QueueName : public std::string {
public:
    QueueName(std::string const& base, unsigned long n);
    virtual ~QueueName() = default;
};

class TempQueue : public Tavolen::Event::SyncHandler,
                  public Tavolen::Event::TimerHandler,
                  public Email::Handler,
                  public LastOperation::Parent,
                  public Watchable {
public:
    // main thread, through Publisher::temporary
    TempQueue(Publisher* publisher, Rabbit::Parent* parent, Rabbit::Handler* handler, Watchers& watchers,
              Config::Rabbit const& rabbit, Config::Email const& email, std::string name,
              AMQP::Table const& arguments, unsigned long qos);
    // publisher thread: messages never published go back to their source
    ~TempQueue() override;

    // publisher thread: declares and binds the queue on the connection
    void start(Tavolen::Event::Loop* loop, AMQP::TcpConnection* connection);

    // main thread
    void publish(std::shared_ptr<Email::Message> const& message);
    void qos(unsigned long prefetch);
    void flush();
    void handler(Rabbit::Handler* handler) { handler_.store(handler); }

    uint64_t loaded() const { return loaded_.load(); }
    uint64_t size() const { return size_.load(); }
    uint64_t stage() const { return stage_.load(); }
    // the queue can no longer end through a flush (no name was accepted, or its
    // channel failed): a stopping publisher does not wait for it
    bool abandoned() const { return abandoned_.load(); }
    std::string name();
    // messages handed to the main loop whose object still lives (each settles once, when
    // it goes, from any thread)
    uint64_t outstanding() const { return outstanding_.load(); }

    // Email::Handler
    void ack(unsigned long tag) override;
    void reject(unsigned long tag) override;
    // A message that was to wait (a retry or a put-off whose delay queue refused it) goes
    // to the outbox with its state and its due time as the timestamp, its delivery
    // acknowledged on the confirm (rejected back otherwise): rejected back into this
    // queue, it would be handed out again at once and attempted before its time, round
    // after round. The outbox consumer keeps its wait from there. Any other message is
    // rejected back, as it came.
    void handBack(Email::Message const& message) override;
    int type() const override { return 1; }
    void onJob(Threads::Worker* worker) override;
    void toOutbox(std::shared_ptr<Email::Message> const& message, bool retry, long delay) override;
    void toDeliveryStatusNotifications(Tavolen::JSON::Value const& queue,
                                       Tavolen::JSON::Value const& notification) override;
    void toFailures(std::shared_ptr<Email::Message> const& message) override;
    void toSuccess(std::shared_ptr<Email::Message> const& message) override;

    // the interval of the size polls (seconds), for tests
    static double pollInterval;
    // the longest a delivery is held back before it goes to the end of the queue
    // (seconds, checked at the polls), for tests
    static double holdMost;
    // names tried for one queue before its parked messages go back to their sources
    static unsigned long maxNames;
    // how long before its deadline a parked message is taken back from the broker (the
    // way back on a loaded machine); it is held until the deadline, then handed on
    static constexpr double deadlineLead = double(Email::Message::deadlineLead);
    // the most deliveries taken for the deadlines beyond the owner's prefetch at a time
    static uint64_t pullMost;

private:
    void onSynchronize() override;
    void onExpired() override;
    void onOutdated(Watchers& watchers) override;
    void onCompleted(Operation* operation) override;
    void onProcessed(std::shared_ptr<Email::Message const> const& message) override;
    void onProcessed(Tavolen::JSON::Value const& document) override;

    void declare(unsigned long n);
    void onDeclared(std::string const& name);
    void onNotDeclared(std::string const& candidate, unsigned long n, bool atOnce);
    void onBound();
    void send(std::shared_ptr<Email::Message> const& message);
    void onChannelError(char const* message);
    void updateConsumer();
    void release(bool flushing);
    void deliver(uint64_t tag, std::string const& body, AMQP::MetaData const& meta, uint8_t priority);
    // the message rebuilt from a delivery, counted as taken in (throws for a body that is
    // no message)
    std::shared_ptr<Email::Message> build(uint64_t tag, std::string const& body, AMQP::MetaData const& meta,
                                          uint8_t priority);
    // a delivery whose deadline comes within the lead: rebuilt and held until then
    void end(uint64_t tag, std::string const& body, AMQP::MetaData const& meta, uint8_t priority);
    // a delivery to the end of the queue (published again, acknowledged on the confirm)
    void rotate(uint64_t tag, std::string body, AMQP::MetaData const& meta, uint8_t priority);
    // the deadline timer: what is due is handed on, held deliveries due soon are rebuilt,
    // the consumer follows; then the timer is set again
    void onDeadline();
    void armDeadline();
    // parked messages whose deadline comes within the lead are still on the broker
    bool pulling();
    // deliveries to take beyond the owner's prefetch for the deadlines
    uint64_t pullExtra();
    // the whole second by which messages due now are taken back
    static int64_t horizon();
    void refuse(uint64_t tag, std::exception const& error);
    void cycle();
    void onCycled(uint64_t tag, bool confirmed);
    // after a step of the consumer or a settlement: the consumer follows, the end may come
    void settled();
    void onConsumerStarted(std::string const& tag);
    void onConsumerCancelled();
    void onHeaders(AMQP::MetaData const& meta);
    void onData(char const* data, uint64_t size);
    void onMessage(uint64_t tag);
    bool shutdown();
    void lower();
    void giveBack(std::vector<std::shared_ptr<Email::Message>>& messages);

    // the retry of declarations refused before anything was sent (and the report of a
    // channel that could not be opened, the end of an ended queue)
    class Retry : public Tavolen::Event::TimerHandler {
    public:
        explicit Retry(TempQueue* queue) : queue_(queue) {}
        void onExpired() override;

    private:
        TempQueue* queue_;
    };

    class Ender : public Tavolen::Event::TimerHandler {
    public:
        explicit Ender(TempQueue* queue) : queue_(queue) {}
        void onExpired() override { queue_->onDeadline(); }

    private:
        TempQueue* queue_;
    };

    Publisher* publisher_;
    uint8_t priority_ = 0;
    bool gzip_ = false;
    std::string body_;
    Tavolen::Filter::String sink_{&body_};
    std::unique_ptr<Tavolen::Filter::Gunzip> gunzip_;
    Rabbit::Parent* parent_;
    std::atomic<Rabbit::Handler*> handler_;
    Config::Rabbit const& rabbit_;
    Config::Email const& email_;
    AMQP::Table const& arguments_;
    std::mutex mutex_;
    std::string name_;
    bool declared_ = false;
    std::atomic<uint64_t> loaded_{0};
    std::atomic<uint64_t> outstanding_{0};
    std::vector<std::pair<uint64_t, bool>> settle_;
    std::vector<std::shared_ptr<Email::Message>> waiting_;
    std::atomic<uint64_t> wanted_;
    // the prefetch of the consumer, and what is reserved of the outbox consumers' budget
    uint64_t applied_ = 0;
    uint64_t reserved_ = 0;
    // deliveries of the keeping consumer (the owner wanted none) as they were read,
    // publisher thread only; since: on the monotonic clock; ends: the deadline on the
    // tree's clock (0: none); cycling: on its way to the end of the queue
    struct Held {
        uint64_t tag;
        std::string body;
        AMQP::MetaData meta;
        uint8_t priority;
        double since;
        double ends;
        bool cycling;
    };
    std::vector<Held> held_;
    // the deadlines of what this queue parked on the broker (under the mutex: a park adds
    // from the owner's thread)
    Deadlines deadlines_;
    // messages taken back for their deadline, held until it (publisher thread)
    struct Ending {
        double at;
        std::shared_ptr<Email::Message> message;
    };
    std::vector<Ending> ending_;
    // deliveries moved to the end of the queue since the deadlines began to be taken back
    uint64_t rotated_ = 0;
    Ender ender_{this};
    Tavolen::Event::TimerWatcher deadlineTimer_;
    AMQP::MetaData meta_;
    std::atomic<uint64_t> stage_{0};
    // held by flush() from its step to the last stage until its wake-up is sent, and
    // taken by the destructor first: the step lets this thread end the queue, so the
    // queue would otherwise go while flush() still wakes it
    std::mutex flushing_;
    std::atomic<uint64_t> pending_{0};
    std::atomic<uint64_t> size_{0};
    Tavolen::Event::Loop* loop_ = nullptr;
    AMQP::TcpConnection* connection_ = nullptr;
    Tavolen::Event::SyncWatcher wakeup_;
    Tavolen::Event::TimerWatcher poll_;
    Retry retry_{this};
    Tavolen::Event::TimerWatcher retryTimer_;
    unsigned long retryAt_ = 0;
    unsigned retries_ = 0;
    // checks of the ended queue for messages still held on other threads
    unsigned endWaits_ = 0;
    bool declaring_ = false;
    std::unique_ptr<AMQP::TcpChannel> channel_;
    // why start() could not open the channel, until the loop reports it
    std::string unopened_;
    std::string tag_;
    bool consumerStarting_ = false;
    bool cancelling_ = false;
    bool ended_ = false;
    bool failed_ = false;
    std::atomic<bool> abandoned_{false};
    void abandon();
    Watchers& watchers_;
    std::unique_ptr<Monitor> monitor_;
    // what late channel answers see: null once the queue has gone
    std::shared_ptr<TempQueue*> self_;
};

// The base of a parking place: its first parked message creates a temporary queue on
// the next publisher, its destruction flushes that queue back to the outbox.
class Parking : public Email::Parking {
public:
    Parking(Connection* connection, Handler* handler, std::string name);
    Parking(Parking const&) = delete;
    Parking& operator=(Parking const&) = delete;
    // flushes the queue; messages of this place still waiting for the main loop go
    // back to the outbox
    virtual ~Parking();

    // reached through Email::Message::park: the message is marked processed already
    bool add(std::shared_ptr<Email::Message> const& message) override;

protected:
    TempQueue* queue_ = nullptr;
    Connection* connection_;
    Handler* handler_;
    uint64_t qos_ = 0;
    std::string name_;
    // the queues this place made, to recognise their messages
    std::set<Email::Handler const*> made_;
};

// What an owner of the delivery state holds (main thread only).
class Temporary : public Parking {
public:
    Temporary(Connection* connection, Handler* handler, std::string name)
        : Parking(connection, handler, std::move(name)) {}

    // parks the message (Email::Message::park); always true
    bool park(std::shared_ptr<Email::Message> const& message);
    bool exists() const { return queue_ != nullptr; }
    uint64_t loaded() const { return queue_ ? queue_->loaded() : 0; }
    uint64_t ready() const { return loaded(); }
    uint64_t size() const { return queue_ ? queue_->size() : 0; }
    bool used() const { return queue_ && (queue_->loaded() != 0 || queue_->size() != 0); }
    bool empty() const { return !queue_ || queue_->size() == 0; }
    void qos(unsigned long n);
    void flush();
    bool assign(Temporary& other);
};

} // namespace Rabbit
