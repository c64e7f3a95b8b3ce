#pragma once
// One publishing worker: a "publisher" thread with its own loop, broker connection
// and confirming channel. Any thread calls a to* operation; it decides the target
// queues, makes a publish operation (perhaps after the body store) and hands it to the
// publisher thread, which publishes with confirms, writes the log and calls the
// caller's completion.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "base/json/value.h"
#include "events/message.h"
#include "rabbit/common/base.h"
#include "rabbit/clients/operation.h"
#include "rabbit/common/watchers.h"

namespace Email {
class AttemptLog;
class Message;
} // namespace Email
namespace Storage {
class Connection;
class SafeClient;
} // namespace Storage

namespace Rewrites {
class Settings;
}

namespace Rabbit {

class HeldDrain;
class Outboxes;
class QueueRecord;
class Statistics;
class TempQueue;

// The log of received documents (inbox, refused, reports, local, notifications).
class ReceivedLog {
public:
    // any thread
    virtual void append(Tavolen::JSON::Value const& document) = 0;

protected:
    ~ReceivedLog() = default;
};

class Publisher : public Base, public FlushOperation::Parent, public LastOperation::Parent, public Watchable {
public:
    // starts the thread; statistics, storage, both logs and the record of temporary
    // queues may be null
    Publisher(Rabbit::Parent* parent, Outboxes const& outboxes, Statistics* statistics, Watchers& watchers,
              Storage::Connection* storage, Email::AttemptLog* attempts, ReceivedLog* received,
              Config::Rabbit const& rabbit, Config::Email const& email,
              std::shared_ptr<Rewrites::Settings const> rewrites = nullptr, QueueRecord* record = nullptr);
    // publishes what was handed over, flushes the temporary queues, waits (bounded by
    // the broker's answers) for every confirm, then closes and joins the thread
    ~Publisher() override;

    // Any thread; none blocks and none fails: the completion (optional) hears on the
    // publisher thread whether the broker confirmed (false at once, on the calling
    // thread, for a received document whose queue is not set). A document is handed over: the
    // caller moves it in and keeps no part of it (JSON values are never shared between
    // threads).
    // A received document's publish may be withdrawn by its sender until it is written
    // (withdrawal, optional).
    void toInbox(Tavolen::JSON::Value json, Completion completion = {}, Withdrawal withdrawal = {});
    void toRefused(Tavolen::JSON::Value json, Completion completion = {}, Withdrawal withdrawal = {});
    void toReports(Tavolen::JSON::Value json, Completion completion = {}, Withdrawal withdrawal = {});
    void toLocal(Tavolen::JSON::Value queue, Tavolen::JSON::Value json, Completion completion = {},
                 Withdrawal withdrawal = {});
    // (a notification of a message's outcome: one the broker refuses goes again, as an
    // outcome does, but holds nothing back)
    void toDeliveryStatusNotifications(Tavolen::JSON::Value queue, Tavolen::JSON::Value json,
                                       Completion completion = {});
    void toDeliveryStatusNotifications(Tavolen::JSON::Value json, Completion completion = {});
    void toFailures(std::shared_ptr<Email::Message> const& message, Completion completion = {});
    void toSuccess(std::shared_ptr<Email::Message> const& message, Completion completion = {});
    void toOutbox(std::shared_ptr<Email::Message> const& message, bool retry, unsigned long delay,
                  Completion completion = {});

    // A body as it came (a message that waits on into the next delay queue), to the
    // queue with the properties; its size is the caller's to check (Rabbit::maximum). A
    // publish that no queue took (returned) counts as lost. Its sender may withdraw it
    // until it is written (withdrawal, optional).
    void toDelay(std::string queue, std::string body, AMQP::MetaData const& properties, Completion completion,
                 Withdrawal withdrawal = {});

    bool hasRefused() const;
    // whether the queue takes the results of messages that do not name their own: the
    // results, success, failure and retry queues of the settings (a refusal there holds
    // every message's attempt). The outbox and its delay queues are not: an outcome they
    // refuse waits in its held queue (see HeldQueue), and the outbox consumers go on,
    // which makes room in the outbox.
    static bool shared(Config::Rabbit const& rabbit, Outboxes const& outboxes, std::string const& queue);
    // whether the notifications queue is set (rabbitmq-dsn)
    bool hasNotifications() const;

    // any thread: the server stops. Outcomes that the broker refused go to their held
    // queues now (see HeldQueue: they wait on the broker, and their messages settle) and
    // no more are held in memory, so that the stopping consumers' messages settle; one
    // that no held queue takes either is let go (its message is attempted again from its
    // source after the restart: at least once). The publisher goes on publishing until it
    // ends.
    void release();
    // any thread: the destructor's request to end, made beforehand, so that several
    // publishers wind up side by side
    void stop();

    // any thread: a new temporary queue, started on the publisher thread
    TempQueue* temporary(std::string const& name, Rabbit::Handler* handler, unsigned long qos);
    // any thread: an operation for the publisher thread
    void schedule(ExtOperation* operation);
    // publisher thread: empties the temporary queue into the outbox and deletes it
    void flush(std::string const& name, bool takeUp = false);
    // any thread: flushes a temporary queue that an earlier run left, whose name the
    // caller holds in Rabbit::Locks (released when the flush ends)
    void takeUp(std::string const& name);
    // publisher thread: the broker declared a temporary queue under this name
    void onTempQueueDeclared(std::string const& name);
    // publisher thread: a temporary queue has gone, or can no longer end by itself
    void onTempQueueRemoved(TempQueue* queue);
    void onTempQueueAbandoned();
    // publisher thread: the connection was found lost (a channel could not be opened on
    // it); reported to the parent as the connection's failure, once, unless the
    // publisher closed it itself
    void onConnectionLost(char const* message) override;

    void toLog(std::shared_ptr<Email::Message const> const& message);
    void toLog(Tavolen::JSON::Value const& document);

    // the rewrite settings (atomic access)
    void rewrites(std::shared_ptr<Rewrites::Settings const> settings);
    std::shared_ptr<Rewrites::Settings const> rewrites() const;

    Outboxes const& outboxes() const { return outboxes_; }
    Storage::SafeClient* storage() const { return storage_.get(); }
    AMQP::Table const& properties() const { return properties_; }
    Config::Rabbit const& rabbit() const { return rabbit_; }
    Config::Email const& email() const { return *email_; }
    Rabbit::Parent* parent() const { return parent_; }
    Watchers& watchers() const { return watchers_; }
    Tavolen::Event::Loop* loop() { return &loop_; }
    AMQP::TcpConnection* connection() { return &connection_; }
    // the publishing channel as publishes reach it (publisher thread; see PublishOperation)
    Lane* channel() { return &lane_; }

    // operations not yet completed (flushes included), and flushes alone
    uint64_t inflight() const { return inflight_.load(); }
    uint64_t flushes() const { return flushes_.load(); }

    // the interval of the checks of a flush (seconds), for tests
    static double flushInterval;
    // how long a stopping publisher waits for its temporary queues (seconds)
    static double stopDeadline;
    // a flush of a temporary queue that failed (its broker node may be down) is tried
    // again after this many seconds, for as long as the publisher runs (seconds)
    static double flushRetry;
    // how long a publisher that ends waits for the messages still held from its queues
    // that never ended (seconds)
    static double settleDeadline;

private:
    void onError(AMQP::TcpConnection* connection, char const* message) override;
    // the broker blocks the connection's publishes (an alarm), and takes them again
    void onBlocked(AMQP::TcpConnection* connection, char const* reason) override;
    void onUnblocked(AMQP::TcpConnection* connection) override;
    void onSynchronize() override;
    void onOutdated(Watchers& watchers) override;
    void onCompleted(Operation* operation) override;
    void onFlushed(std::string const& name, bool settled) override;
    void onProcessed(std::shared_ptr<Email::Message const> const& message) override;
    void onProcessed(Tavolen::JSON::Value const& document) override;
    void onReturned(std::string const& queue, std::string const& reason) override;
    // the outbox's delay queues declared again (on a channel of their own), at most once
    // in 5 seconds, when the settings declare queues
    void redeclare();
    std::unique_ptr<AMQP::TcpChannel> declaring_;
    std::chrono::steady_clock::time_point declared_{};
    void logReturned(std::string const& queue, std::string const& reason, std::string const& id) override;
    Kept retain(PublishOperation* operation, std::string const& queue) override;
    // an outcome held in memory (a queue of the settings refused it, or its held queue did)
    Kept hold(PublishOperation* operation, std::string const& queue, bool first);
    void park(PublishOperation* operation) override;
    // the held outcomes in memory go to their held queues (the server stops)
    void parkHeld();
    // Held queues this publisher declared (their outcomes wait for the declaration), and
    // the operations whose held queues are declared, going at the next loop round.
    struct Parked {
        bool declared = false;
        bool declaring = false;
        bool told = false;
        std::vector<PublishOperation*> waiting;
    };
    std::map<std::string, Parked> parked_;
    std::vector<PublishOperation*> parkReady_;
    void declareHeld(std::string const& name);
    void onHeldDeclared(std::string const& name, char const* error);
    class ParkRound : public Tavolen::Event::TimerHandler {
    public:
        explicit ParkRound(Publisher* publisher) : publisher_(publisher) {}
        void onExpired() override;

    private:
        Publisher* publisher_;
    };
    ParkRound parkRound_{this};
    Tavolen::Event::TimerWatcher parkTimer_{&parkRound_, 0.0};
    // the channels of declarations under way, and of those answered (gone at the next
    // retirement)
    std::map<std::string, std::unique_ptr<AMQP::TcpChannel>> declarations_;
    std::vector<std::unique_ptr<AMQP::TcpChannel>> answered_;
    // what waits to be parked is lost (the publisher ends, or its connection failed)
    void dropParked();
    // the drains of held queues running on this publisher, by name
    std::map<std::string, HeldDrain*> drains_;
    void startDrain(std::string const& name);
    void onReleased(LastOperation const* operation, bool confirmed) override;
    void onTaken(std::string const& queue) override;
    void onWithdrawn(std::string const& queue) override;
    // the withdrawn publishes since the last line, by queue, told at the next round (and
    // at the close)
    std::map<std::string, uint64_t> withdrawn_;
    void reportWithdrawn();
    class Withdrawals : public Tavolen::Event::TimerHandler {
    public:
        explicit Withdrawals(Publisher* publisher) : publisher_(publisher) {}
        void onExpired() override { publisher_->reportWithdrawn(); }

    private:
        Publisher* publisher_;
    };
    Withdrawals withdrawals_{this};
    Tavolen::Event::TimerWatcher withdrawnTimer_{&withdrawals_, 0.0};
    bool renewing() const override { return renewing_; }
    // a publishing channel (large: the one of the large bodies): a new one with confirms,
    // returns tracked, its failures here
    bool open(bool large);
    // a publishing channel failed; refused: over one publish (see Rabbit::refusal)
    void onChannelError(char const* message, bool refused, bool large = false);
    // publishes the retained publishes again: one a queue (a probe), or all of a queue
    // that took a publish since
    void retryHeld();
    // gives up the retained outcomes: their messages count as not handed on
    void dropHeld();

    // a received document to the queue; to no queue (none set, or empty) it is not
    // published and its completion hears false at once
    void received(char const* queue, Tavolen::JSON::Value json, Completion completion, Withdrawal withdrawal = {});
    void nowhere(Completion completion);
    std::atomic<bool> warnedNowhere_{false};
    // persist: a refused publish goes again (see PublishOperation::persist)
    void received(PublishOperation::Target queue, Tavolen::JSON::Value json, Completion completion,
                  Withdrawal withdrawal = {}, bool persist = false);
    void result(std::shared_ptr<Email::Message> const& message, char const* queue, Completion completion);
    void fail(char const* message);
    void drain();

    // The publishing channel. The broker closes it when it refuses one publish (a body
    // above its limit): the publishes it lost go as their callers hear, the outcomes
    // again, and a new channel takes over; the server goes on. Channels replaced go at
    // the next loop round (their own callbacks may still be running).
    // A second channel takes the large bodies only (see Lane::large): a body above the
    // broker's real limit, which it closes its channel over, then costs the publishes in
    // flight on that one alone, not every other session's copy and result.
    class Confirms;
    std::unique_ptr<AMQP::TcpChannel> publishing_, publishingLarge_;
    std::unique_ptr<Confirms> confirms_, confirmsLarge_;
    // the publishes in their order: those that may be withdrawn wait there while the
    // broker blocks the connection or the window is full
    Lane lane_;
    std::vector<std::pair<std::unique_ptr<AMQP::TcpChannel>, std::unique_ptr<Confirms>>> retired_;
    class Retire : public Tavolen::Event::TimerHandler {
    public:
        explicit Retire(Publisher* publisher) : publisher_(publisher) {}
        void onExpired() override;

    private:
        Publisher* publisher_;
    };
    Retire retire_{this};
    Tavolen::Event::TimerWatcher retireTimer_{&retire_, 0.0};
    // the channel is reporting its losses over a refusal of one publish
    bool renewing_ = false;
    Outboxes const& outboxes_;
    Statistics* statistics_;
    Watchers& watchers_;
    std::unique_ptr<Storage::SafeClient> storage_;
    AMQP::Table properties_;
    std::vector<ExtOperation*> operations_;
    // publisher thread: an emptied list of operations, kept for the next hand-over (up
    // to a size)
    std::vector<ExtOperation*> spare_;
    static constexpr size_t spareKept = 4096;
    std::vector<TempQueue*> queues_;
    std::vector<std::string> takeUps_;
    QueueRecord* record_;
    std::set<TempQueue*> started_;
    // every queue started and not yet gone (the publisher closes only after them)
    std::set<TempQueue*> live_;
    // a bound on the wait for the temporary queues at stop
    class Deadline : public Tavolen::Event::TimerHandler {
    public:
        explicit Deadline(Publisher* publisher) : publisher_(publisher) {}
        void onExpired() override;

    private:
        Publisher* publisher_;
    };
    Deadline deadline_{this};
    Tavolen::Event::TimerWatcher deadlineTimer_{&deadline_, 60.0};
    bool overdue_ = false;
    // the temporary queues whose flush failed, flushed again from the timer
    class Reflush : public Tavolen::Event::TimerHandler {
    public:
        explicit Reflush(Publisher* publisher) : publisher_(publisher) {}
        void onExpired() override { publisher_->reflush(); }

    private:
        Publisher* publisher_;
    };
    Reflush reflush_{this};
    Tavolen::Event::TimerWatcher reflushTimer_{&reflush_, 30.0};
    std::vector<std::string> unflushed_;
    void reflush();
    // Publishes that the broker refused and that go again, with their messages (outcomes,
    // received copies that insist, notifications), by the queue that refused them: every
    // second the first of each queue goes again alone, and once a queue has taken a
    // publish (that one, or any other) all of it go. The source deliveries of held
    // outcomes stay unacknowledged meanwhile, and the parent hears which queues hold how
    // many (Parent::withhold), so that no message whose outcome would go there is
    // attempted. Received copies and notifications hold no message back.
    class Retry : public Tavolen::Event::TimerHandler {
    public:
        explicit Retry(Publisher* publisher) : publisher_(publisher) {}
        void onExpired() override { publisher_->retryHeld(); }

    private:
        Publisher* publisher_;
    };
    Retry retry_{this};
    Tavolen::Event::TimerWatcher retryTimer_{&retry_, 1.0, 1.0};
    struct Held {
        std::deque<PublishOperation*> waiting;
        // the one gone again alone, not answered yet
        LastOperation const* probe = nullptr;
        // the queue took a publish since the last round
        bool taken = false;
    };
    std::map<std::string, Held> held_;
    // retained operations not yet ended (those waiting for their retry, and those in it),
    // outcomes among them, outcomes held for queues that messages name (bounded: see
    // retain), and received copies or notifications
    std::atomic<uint64_t> retained_{0};
    uint64_t outcomes_ = 0;
    uint64_t named_ = 0;
    uint64_t copies_ = 0;
    // the most copies held
    static constexpr uint64_t copiesMost = 10000;
    // the warnings about refused publishes, at most once a minute each: when last
    // written, the refusals since, and whether the end of the state is still to be told
    std::chrono::steady_clock::time_point warned_{}, warnedCopies_{};
    uint64_t refusals_ = 0, copyRefusals_ = 0;
    bool warnedOnce_ = false, warnedCopiesOnce_ = false;
    bool refusedState_ = false, copiesState_ = false;
    // the queue names of the held outcomes and copies, for the warnings
    std::string heldQueues(bool outcomes) const;
    // Publishes that no queue took (a result queue deleted): the first to a queue is
    // logged at once, the next ones counted and logged with their count once a minute
    // (and at the close); the server does not stall on a missing queue.
    class Returns : public Tavolen::Event::TimerHandler {
    public:
        explicit Returns(Publisher* publisher) : publisher_(publisher) {}
        void onExpired() override { publisher_->reportReturned(); }

    private:
        Publisher* publisher_;
    };
    void reportReturned();
    Returns returns_{this};
    Tavolen::Event::TimerWatcher returnsTimer_{&returns_, 60.0};
    // by queue: the reason, and the returned publishes not yet logged
    std::map<std::string, std::pair<std::string, uint64_t>> returned_;
    void close();
    std::atomic<uint64_t> inflight_{0};
    std::atomic<uint64_t> flushes_{0};
    // the connection has failed or is closing (under the lock): what is handed over is
    // lost at once
    bool broken_ = false;
    // the destructor's request to stop (under the lock), and what the publisher thread
    // has taken of it (its own: the queues that end on the thread read it)
    bool stop_ = false;
    bool stopping_ = false;
    // release's request (under the lock), and what the publisher thread has taken of it
    bool release_ = false;
    bool released_ = false;
    bool failed_ = false;
    bool closing_ = false;
    std::atomic<bool> reported_{false};
    Email::AttemptLog* attempts_;
    ReceivedLog* received_;
    std::shared_ptr<Rewrites::Settings const> rewrites_;
    std::thread thread_;
    std::unique_ptr<Monitor> monitor_;
};

} // namespace Rabbit

namespace Events {

// "publisher": the local address of the broker connection, operations waiting to be
// published and operations waiting for the body store
class Publisher : public Message {
public:
    Publisher(std::string const& address, uint64_t publish, uint64_t storage);
};

} // namespace Events
