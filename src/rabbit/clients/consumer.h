#pragma once
// One outbox consumer: a "consumer" thread with its own connection that consumes the
// outbox with manual acknowledgement and a prefetch window, decodes each body (plain
// or gzip) into a message and hands it to the main loop. The delivery is settled when
// the message goes: acknowledged when it was handed on; handed back otherwise, as a
// copy of its document with its state, published and confirmed before the delivery is
// acknowledged (see handBack). A message that came back from a delay queue too early is
// not decoded but published again, raw, into the next delay queue; a wait that no delay
// queue takes is kept here instead. A message that goes on another thread is destroyed
// on this one, where its document was parsed, so that its blocks go back to the thread
// that allocates the next ones.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "amqp/fields/table.h"
#include "email/message/message.h"
#include "events/message.h"
#include "mime/filter/gzip.h"
#include "mime/filter/sinks.h"
#include "rabbit/common/base.h"
#include "rabbit/clients/operation.h"
#include "rabbit/clients/settlements.h"
#include "rabbit/common/watchers.h"

namespace AMQP {
class MetaData;
}

namespace Rewrites {
class Settings;
}

namespace Rabbit {

class Publishers;

class Consumer : public Base, public Email::Handler, public Watchable, public Tavolen::Event::TimerHandler {
public:
    // what the application wants
    enum OuterState : int32_t { running = 0, paused = 1, stopping = 2, closing = 3 };
    // what the channel does
    enum State : int32_t { starting = 0, consuming = 1, cancelling = 2, idle = 3 };

    // main thread; starts the thread, paused
    Consumer(Rabbit::Parent* parent, Rabbit::Handler* handler, Publishers& publishers, Watchers& watchers,
             Config::Rabbit const& rabbit, Config::Email const& email,
             std::shared_ptr<Rewrites::Settings const> rewrites);
    // closes without waiting for unsettled deliveries (the broker requeues them) and
    // joins the thread; messages of this consumer must have been released before (those
    // still waiting to be destroyed on its thread are destroyed here)
    ~Consumer() override;

    // main thread: closes (as the destructor does) and joins the thread; the object
    // still takes settlements, which no longer reach the broker (it requeues them)
    void join();

    // any thread
    void change(OuterState state);
    // main thread: the prefetch wanted (kept within 1..65535)
    void qos(unsigned long prefetch);
    unsigned long wanted() const { return wanted_.load(); }
    uint64_t loaded() const { return loaded_.load(); }
    void rewrites(std::shared_ptr<Rewrites::Settings const> settings);

    // Email::Handler
    void ack(unsigned long tag) override;
    void reject(unsigned long tag) override;
    // A message that goes back unprocessed keeps its life: a copy of its document (its
    // first "seen", its "maxdelivertime", results and trace, "message-id"), with the
    // properties of the server's own publishes ("x-deadline", "x-clock", timestamp,
    // priority), goes to the outbox, and the delivery is acknowledged once the broker
    // confirmed the copy; one whose copy is refused or lost is rejected back into the
    // queue as the broker handed it out. A message that was to wait (a retry or a put-off
    // whose delay queue returned or refused its publish) keeps its wait here instead (see
    // Kept). Only on this consumer's thread while its channel is open (a message released
    // elsewhere, after the thread ended or once the channel closes, is rejected: the
    // broker has it back in any case).
    void handBack(Email::Message const& message) override;
    int type() const override { return 0; }
    void onJob(Threads::Worker* worker) override;
    void toOutbox(std::shared_ptr<Email::Message> const& message, bool retry, long delay) override;
    void toDeliveryStatusNotifications(Tavolen::JSON::Value const& queue,
                                       Tavolen::JSON::Value const& notification) override;
    void toFailures(std::shared_ptr<Email::Message> const& message) override;
    void toSuccess(std::shared_ptr<Email::Message> const& message) override;

    // the remaining wait of a message due that many seconds ahead, rounded up to a
    // delay step when below 32 (3 → 4, 5..7 → 8, 31 → 32)
    static uint64_t rounded(uint64_t remaining);

    // the seconds an acknowledgement waits behind an unsettled delivery before it goes
    // alone: about two rounds of a busy consumer, a small part of a message's time in
    // the prefetch window
    static constexpr double acknowledgementHold = 0.01;

private:
    void onError(AMQP::TcpConnection* connection, char const* message) override;
    void onClosed(AMQP::TcpConnection* connection) override;
    void onSynchronize() override;
    void onOutdated(Watchers& watchers) override;

    void consume();
    void cancel();
    void close(bool forced);
    void reset();
    void onHeaders(AMQP::MetaData const& meta);
    // a delivery whose counted wait is over and that has seconds held in memory left
    // ("x-lead") is held for them, up to its deadline ("x-deadline")
    void holdToDeadline(AMQP::MetaData const& meta);
    void onData(char const* data, uint64_t size);
    void onComplete(uint64_t tag, bool redelivered);
    void republish(uint64_t tag);
    // the wait's last seconds ("x-lead") are counted here: the delivery is kept raw until
    // they have passed, then read as it would have been then
    void hold(uint64_t tag);
    // consumer thread: reads the held deliveries whose time has come (all of them: let
    // them go back to the queue instead), and sets the timer for the next
    void releaseHeld();
    void dropHeld(bool requeue);
    // a message read from a plain or gzip body, handed on (or rescheduled when too large)
    void deliver(uint64_t tag, std::string body, bool gzip, uint8_t priority, std::string const& clock,
                 std::shared_ptr<Email::Origin const> const& origin, bool oversized = false, double since = 0);
    // (consumed: the trace tells of the taking; else of a message routed again in memory)
    void handOn(std::shared_ptr<Email::Message> message, double taken, bool oversized, bool consumed = true);
    // consumer thread: a message that a change of the tree let go unattempted is read again
    // from its document and handed on, its delivery still unsettled; false when it cannot be
    bool reroute(Email::Message const& message);

    // A delivery whose wait no delay queue took (its publish returned for want of the
    // queue, or refused): kept here, unacknowledged (one of the prefetch), its body and
    // properties as they would be published. While more than a second of the broker's
    // part of the wait is left (the wait less its "x-lead"), it is offered to its delay
    // queue again after a back-off (1 s, doubled up to keptMost) and acknowledged once
    // one takes it; when its time comes it is read as a message, as if it had come back
    // from the delay queue. One whose body the broker turned out to refuse for its size
    // is read at once, as a too large one is (its outcome a final 5.3.4 failure). At an
    // orderly stop what is kept goes to the outbox with its state (and its due time as
    // the timestamp), at a forced one back into the queue.
    struct Kept {
        std::string body;
        // the properties (the sender's among them), the headers without "x-wait"
        AMQP::MetaData meta;
        std::shared_ptr<Email::Origin const> origin;
        bool gzip = false;
        uint8_t priority = 0;
        std::string clock;
        // on the tree's clock (Status::Clock::steady): when it is read; the seconds held
        // in memory at the end of the wait; the next offer to a delay queue
        double due = 0;
        double lead = 0;
        double next = 0;
        double backoff = 1;
        // (monotonic clock) since when the delivery is unacknowledged; whether it went to
        // the outbox
        double since = 0;
        bool outboxed = false;
        // an offer under way, and its withdrawal while unwritten
        bool trying = false;
        Withdrawal withdrawal;
    };
    static constexpr double keptMost = 30;
    // the longest a delivery is kept before it goes to the outbox with its due time
    // (acknowledged on the confirm), well below any broker consumer_timeout of a minute
    static constexpr double keptHold = 30;
    // Kept deliveries do not take the window of the other mail: the prefetch is raised by
    // what is kept (by powers of two), by keptRaise at most; past that they take slots of
    // it again. Each is in memory (its body), so this bounds that memory with the prefetch.
    static constexpr uint64_t keptRaise = 1024;
    // the prefetch wanted with the raise for what is kept now
    unsigned long raise();
    uint64_t raise_ = 0;
    void keep(uint64_t tag, Kept kept);
    // consumer thread: reads the kept deliveries that are due, offers the others whose
    // time for it has come, and sets the timer for the next
    void runKept();
    void offer(uint64_t tag, Kept& kept);
    // the publisher's answer to an offer (any thread)
    void offered(uint64_t tag, bool confirmed);
    // consumer thread, at an orderly stop: what is kept goes to the outbox
    void releaseKept();
    // the channel goes: what is kept (and not under way) goes back into the queue
    void dropKept(bool requeue);
    // the channel goes: the copies and offers not yet written are never written (the
    // broker hands their deliveries out again)
    void withdrawCopies();
    // a copy of the message's document with the properties of the server's publishes
    Kept copy(Email::Message const& message) const;
    // the copy to the outbox, the delivery acknowledged on its confirm (rejected back into
    // the queue otherwise)
    void handOver(uint64_t tag, std::string body, AMQP::MetaData meta);
    // the delay-queue records of the statistics for a publish with these headers
    void record(AMQP::Table const& headers, double due);
    void undecodable(uint64_t tag, std::string const& reason);
    // sends the acknowledgements gathered in the settlements that are due (all of them
    // before the channel closes), and sets the timer for the next that waits
    void acknowledge(bool all = false);
    // an acknowledgement that waited behind a gap is due
    void onExpired() override;
    // any thread: the last owner let go of a message; it is destroyed on this
    // consumer's thread, or at once once the thread has ended
    void dispose(Email::Message* message);
    // consumer thread: destroys the released messages (each settles its delivery)
    void destroyReleased();
    // the shared message with the deleter that hands it back to dispose()
    std::shared_ptr<Email::Message> made(Email::Message* message);

    Rabbit::Handler* handler_;
    Publishers& publishers_;
    uint8_t priority_ = 0;
    bool gzip_ = false;
    std::string body_;
    Tavolen::Filter::String sink_{&body_};
    std::unique_ptr<Tavolen::Filter::Gunzip> gunzip_;
    // the announced body size; a plain body that comes in one piece is read where it
    // lies, into the document (or the reason it is none), without a copy into body_
    uint64_t size_ = 0;
    bool read_ = false;
    Tavolen::JSON::Value document_;
    std::string unreadable_;
    // the republisher's part: due time, remaining wait, headers, raw body
    uint64_t target_ = 0;
    uint64_t remaining_ = 0;
    // the message's wait was counted by its delay queues ("x-wait"), not by the clock
    bool counted_ = false;
    // the mark of the wall clock the message's dates are on ("x-clock"; empty: none)
    std::string clock_;
    // the properties its sender set beyond the server's own (null: none), kept for its
    // copies (Consumer::copy, the republish)
    std::shared_ptr<Email::Origin const> origin_;
    bool hasHeaders_ = false;
    AMQP::Table headers_;
    // the seconds of the wait held in memory at its end ("x-lead", at most
    // Email::Message::deadlineLead), and whether this delivery is held now, for how long
    uint64_t lead_ = 0;
    bool hold_ = false;
    double holdFor_ = 0;
    // the held deliveries by the instant (monotonic clock) they are read: unacknowledged
    // deliveries, so never more than the prefetch, each for deadlineLead at most
    struct Held {
        uint64_t tag;
        std::string body;
        bool gzip;
        uint8_t priority;
        std::string clock;
        std::shared_ptr<Email::Origin const> origin;
    };
    std::multimap<double, Held> held_;
    Tavolen::Event::TimerWatcher heldTimer_{this, 0.0};
    // consumer thread: the kept deliveries by delivery tag, and the timer of the next
    std::map<uint64_t, Kept> kept_;
    Tavolen::Event::TimerWatcher keptTimer_{this, 0.0};
    // the publishers' answers to offers, under the lock
    std::vector<std::pair<uint64_t, bool>> answers_;
    // consumer thread: copies handed over to the outbox and not yet settled, which a
    // forced close withdraws while they wait unwritten (their deliveries go back)
    std::map<uint64_t, Withdrawal> handing_;
    // a forced close waits this long for copies written and not yet confirmed, until
    // then (monotonic clock; 0: not waiting), on its timer
    static constexpr double copyWait = 2;
    double copiesUntil_ = 0;
    Tavolen::Event::TimerWatcher closeTimer_{this, 0.0};
    // refused copies and offers so far (logged at the first and every 1000th)
    std::atomic<uint64_t> refusedCopies_{0};
    uint64_t refusedOffers_ = 0;
    std::string tag_;
    std::atomic<uint64_t> loaded_{0};
    std::atomic<unsigned long> wanted_;
    unsigned long applied_;
    State state_ = idle;
    OuterState outer_ = paused;
    bool closeRequested_ = false;
    bool resubscribe_ = false;
    std::vector<uint64_t> acks_, rejects_;
    // released messages waiting for this thread; after the thread has ended, a released
    // message is destroyed where it was released
    std::vector<Email::Message*> released_;
    bool ended_ = false;
    // consumer thread: what is settled of the channel's deliveries; an acknowledgement
    // behind an unsettled delivery waits a little for a later one to cover it
    Settlements settlements_{acknowledgementHold};
    Tavolen::Event::TimerWatcher holdTimer_{this, 0.0};
    std::vector<Settlements::Acknowledgement> sending_;
    std::unique_ptr<Monitor> monitor_;
    std::thread thread_;
    std::shared_ptr<Rewrites::Settings const> rewrites_;
};

} // namespace Rabbit

namespace Events {

// "consumer": the local address of the broker connection, the consumer tag, the queue
// and the deliveries taken and not yet settled
class Consumer : public Message {
public:
    Consumer(std::string const& address, std::string const& tag, std::string const& queue, uint64_t loaded);
};

} // namespace Events
