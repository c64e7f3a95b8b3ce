#pragma once
// Units of broker work that a publisher carries out on its own thread: a publish of
// one document to one or two queues (optionally after putting the body in the
// message-body store) and the flush of a temporary queue back into the outbox. Every
// operation is made with new and deletes itself when it is finished; its destructor
// tells its parent, last.
#include <cstdint>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "amqp/fields/metadata.h"
#include "amqp/fields/table.h"
#include "base/event/watchers.h"
#include "base/json/value.h"
#include "storage/client.h"

namespace AMQP {
class Envelope;
class Message;
class MetaData;
class Tagger;
class TcpChannel;
class TcpConnection;
class Throttle;
template <typename Base>
class Reliable;
} // namespace AMQP
namespace Config {
class Rabbit;
}
namespace Email {
class Message;
}

namespace Rabbit {

class Lane;
class PublishOperation;

// Called once on the publisher thread when an operation has finished: true when every
// publish was confirmed by the broker, false when any of them was lost (nack, channel
// or connection failure, or the operation was dropped unpublished).
using Completion = std::function<void(bool confirmed)>;

// A publish its sender may take back until the publisher writes it to the broker: the
// sender's withdraw and the publisher's claim meet on one state (any threads), and
// exactly one of them wins. A withdrawn publish is never written; its completion hears
// false.
class Withdrawable {
public:
    // publisher thread, as the publish is written: true when it may go (it can then no
    // longer be withdrawn)
    bool claim() {
        int expected = Open;
        return state_.compare_exchange_strong(expected, Claimed) || expected == Claimed;
    }
    // the sender: true when the publish is withdrawn (it was not written and never will
    // be), false when it was written already
    bool withdraw() {
        int expected = Open;
        return state_.compare_exchange_strong(expected, Withdrawn) || expected == Withdrawn;
    }
    // publisher thread: whether it may still be withdrawn (neither claimed nor withdrawn),
    // and whether it was
    bool unclaimed() const { return state_.load() == Open; }
    bool withdrawn() const { return state_.load() == Withdrawn; }

    // publisher thread: the broker refused the claimed publish and it waits to go again:
    // until then it may be withdrawn
    void release() {
        int expected = Claimed;
        state_.compare_exchange_strong(expected, Open);
    }
    // The sender, before the hand-over: a publish the broker refuses goes again after a
    // back-off, as an outcome does, until it is confirmed, lost or the publisher stops
    // (a copy whose message is answered for other copies already queued).
    void insist() { insist_ = true; }
    bool insists() const { return insist_; }
    // publisher thread, before the completion: the publish was not made, or the broker
    // refused it, because its body (compressed or not) is above the broker's limit; the
    // sender reads it in its completion
    void tooLarge() { tooLarge_ = true; }
    bool refusedForSize() const { return tooLarge_.load(); }
    // publisher thread, before the completion: the publish was written and then lost
    // without the broker's answer (its channel or connection went): the broker may hold
    // it; the sender reads it in its completion (no 4xx may answer such a copy)
    void unsure() { unsure_ = true; }
    bool mayBeQueued() const { return unsure_.load(); }

private:
    enum { Open, Claimed, Withdrawn };
    std::atomic<int> state_{Open};
    bool insist_ = false;
    std::atomic<bool> tooLarge_{false};
    std::atomic<bool> unsure_{false};
};
using Withdrawal = std::shared_ptr<Withdrawable>;

// A new channel on the connection, or null with the reason in `error` when the
// connection cannot open one (no longer active, as while the broker restarts, or no
// channel number left): the caller treats that as a failure of its channel. lost (when
// given) tells whether the connection itself is gone: a loss of the connection, which
// the caller reports as such (the owner ends the server), not a fault of one queue.
std::unique_ptr<AMQP::TcpChannel> openChannel(AMQP::TcpConnection* connection, std::string& error,
                                              bool* lost = nullptr);

// The largest body the broker takes: rabbitmq-maxmessagesize, or the lower limit that the
// broker named when it refused a publish for its size (the broker does not announce it
// otherwise), kept until the process ends. Any thread.
std::uint64_t maximum(Config::Rabbit const& rabbit);
// A channel's error that concerns one publish (PRECONDITION_FAILED: its size, its
// content), not the broker or the settings. A size refusal ("... larger than configured
// max size N") teaches the limit.
bool refusal(char const* message);
// forgets the learned limit (tests)
void forgetMaximum();

class Operation {
public:
    class Parent {
    public:
        virtual void onCompleted(Operation* operation) = 0;

    protected:
        ~Parent() = default;
    };

    explicit Operation(Parent* parent) : parent_(parent) {}
    Operation(Operation const&) = delete;
    Operation& operator=(Operation const&) = delete;
    // reports the completion to the parent, last
    virtual ~Operation();

private:
    Parent* parent_;
};

// An operation that a publisher executes from its hand-over list, and which may first
// wait for the body store.
class ExtOperation : public Operation, public Storage::StoreHandler {
public:
    using Operation::Operation;
    virtual void execute() = 0;
    // the operation will never be executed (its publisher has gone): it ends as lost
    virtual void drop() { delete this; }
};

// The end of a publish: the parent writes the message (or the received document) to
// its log, and the caller's completion hears whether it was confirmed.
class LastOperation : public ExtOperation {
public:
    class Parent : public Operation::Parent {
    public:
        virtual void onProcessed(std::shared_ptr<Email::Message const> const& message) = 0;
        virtual void onProcessed(Tavolen::JSON::Value const& document) = 0;
        // a publish to the queue was handed back by the broker: no queue took it
        virtual void onReturned(std::string const& queue, std::string const& reason) {
            (void)queue;
            (void)reason;
        }
        // logs the returned publish of the document with that message-id (a critical
        // line each; a parent may gather them)
        virtual void logReturned(std::string const& queue, std::string const& reason, std::string const& id);
        // What becomes of a publish the broker refused (nack) and that may go again (an
        // outcome, a received copy that insists, a notification): kept, with its message,
        // to publish the refused targets again later (PublishOperation::retry); lost; or,
        // for an outcome, given up (its message counts as handed on: another attempt would
        // repeat the mail for the sake of a result).
        // parked: published to the held queue of each refused target instead (see
        // HeldQueue), where it waits on the broker; the parent hears of it by park
        enum class Kept { kept, lost, dropped, parked };
        // queue: the first of its targets the broker refused
        virtual Kept retain(PublishOperation* operation, std::string const& queue) {
            (void)operation;
            (void)queue;
            return Kept::lost;
        }
        // the operation goes to the held queues of its targets (PublishOperation::park has
        // named them): published again once they are declared
        virtual void park(PublishOperation* operation) { (void)operation; }
        // an operation that was retained has ended: confirmed, or lost after all
        virtual void onReleased(LastOperation const* operation, bool confirmed) {
            (void)operation;
            (void)confirmed;
        }
        // the broker took a publish to the queue (it has room again)
        virtual void onTaken(std::string const& queue) { (void)queue; }
        // a publish to the queue that its sender withdrew before it was written ended
        // (never published): the parent tells of them together, with their count
        virtual void onWithdrawn(std::string const& queue) { (void)queue; }
        // The channel is failing over the broker's refusal of one publish (see refusal):
        // the publishes of outcomes it loses are offered to retain, to go again on a new
        // channel, rather than lost.
        virtual bool renewing() const { return false; }

    protected:
        ~Parent() = default;
    };

    LastOperation(Parent* parent, std::shared_ptr<Email::Message> message, Tavolen::JSON::Value document,
                  Completion completion);
    // a lost publish takes the message's handled mark back (its source delivery is
    // requeued) and is logged; then the log entry, the completion and the release.
    // A returned publish (no queue took it) is logged as an error and told to the
    // parent; it takes the handled mark back unless the document is a final one.
    ~LastOperation() override;

    void drop() override;

    // the document is final (a result): a returned publish does not send the message's
    // source back for another attempt
    void final() { final_ = true; }
    // the parent kept the operation after a refusal (see Parent::retain)
    bool retained() const { return retained_; }
    // the parent's note of the queue it keeps the operation for, whether the operation
    // counts as an outcome there, and whether only queues that its message names refused
    // it (publisher thread)
    void file(std::string queue, bool counted, bool named) {
        heldOn_ = std::move(queue);
        counted_ = counted;
        named_ = named;
        parkedFile_ = false;
    }
    // filed as an outcome on its way to its held queues (it holds nothing back)
    void fileParked() {
        heldOn_.clear();
        counted_ = named_ = false;
        parkedFile_ = true;
    }
    bool filedParked() const { return parkedFile_; }
    std::string const& heldOn() const { return heldOn_; }
    bool counted() const { return counted_; }
    bool named() const { return named_; }

protected:
    // one publish to the queue was not confirmed
    void lost(std::string const& queue);
    // one publish to the queue was handed back by the broker, with its reply
    void returned(std::string const& queue, int code, std::string const& text);

    Parent* parent_;
    std::shared_ptr<Email::Message> message_;
    Tavolen::JSON::Value document_;
    Completion completion_;
    bool lost_ = false;
    // withdrawn by its sender before it was written (lost, and told as withdrawn)
    bool withdrawn_ = false;
    std::string lostQueue_;
    bool final_ = false;
    bool retained_ = false;
    std::string heldOn_;
    bool counted_ = false;
    bool named_ = false;
    bool parkedFile_ = false;
    // the message is settled although its outcome was lost: another attempt would end
    // the same way (an outcome that no form of it lets the broker take)
    bool settled_ = false;
    // "<code> <text>" of the first returned publish, and its queue
    std::string returned_;
    std::string returnedQueue_;
};

// A document to one or two queues (either target may be absent) with confirms.
class PublishOperation : public LastOperation {
public:
    using Target = std::optional<std::string>;

    // lane: the publisher's channel as its publishes reach it (its channel is read when
    // the operation is written: a channel that the broker closed over one publish is
    // replaced)
    // back: the document comes back to a server (the outbox, a delay or parking queue),
    // with the headers it is read again by; a result for the sending application is not
    PublishOperation(Parent* parent, Lane* lane, Config::Rabbit const& rabbit, std::shared_ptr<Email::Message> message,
                     Tavolen::JSON::Value document, Target first, Target second, Completion completion,
                     bool back = true);

    // a publish its sender may withdraw until it is written (see Withdrawable)
    void withdrawal(Withdrawal withdrawal) {
        withdrawal_ = std::move(withdrawal);
        if (withdrawal_ && withdrawal_->insists()) retries_ = true;
    }
    // a document that goes again when the broker refuses it, as an outcome does, but
    // holds no message back (a delivery status notification)
    void persist() { retries_ = true; }

    // builds the body and publishes (publisher thread); the properties were taken from
    // the message when the operation was made, on the thread that handed it over, so
    // the publisher thread reads nothing of the message that other threads may hold
    // dropped unpublished: lost, and logged with the queue it was for
    void drop() override;
    // takes its turn in the lane: written now, or when the lane lets it go
    void execute() override;
    // the lane's call, in turn: builds the body and writes the publishes (a withdrawn one
    // ends here, unpublished); whole: every target now (the lane found room for all),
    // else each target as the lane lets it (Lane::take)
    void write(bool whole = true);
    // the lane's call: the target (0 or 1) has room now, or never will (unwritten: lost)
    void writeTarget(int index);
    void unwritten(int index);
    // the sender may still withdraw it, and has
    bool withdrawable() const { return withdrawal_ && withdrawal_->unclaimed(); }
    bool withdrawn() const { return withdrawal_ && withdrawal_->withdrawn(); }
    // The document is the outcome of an attempt (a result, or the message back to the
    // outbox): a publish that the broker refuses is offered to the parent to be made again
    // later, rather than lost, so that the message is not attempted again for want of
    // its outcome.
    void outcome() { outcome_ = retries_ = true; }
    bool isOutcome() const { return outcome_; }
    // the broker refused the target (0: first, 1: second) in the round that just ended
    bool refused(int index) const { return refused_[index]; }
    // the queue of the target (0: first, 1: second), null when absent
    std::string const* target(int index) const {
        Target const& target = index == 0 ? first_ : second_;
        return target ? &*target : nullptr;
    }
    // publisher thread: publishes the targets that were refused, once more
    void retry();
    // Publisher thread: the refused targets are to go to their held queues (see
    // HeldQueue): each target becomes its held queue, the copy there names the target
    // (its header) and is persistent; unpark names the targets again (a held queue that
    // refused, or could not be declared: the outcome is held in memory then).
    void park();
    void unpark();
    bool parked() const { return !heldFor_[0].empty() || !heldFor_[1].empty(); }
    // the target a held queue of the operation stands for (index 0 or 1; empty: none)
    std::string const& heldFor(int index) const { return heldFor_[index]; }
    // a held queue was gone (the publish came back): declared again
    bool heldGone() const { return heldGone_; }
    // its held queue refused it once: held in memory from then on (until a stop)
    bool parkRefused() const { return parkRefused_; }
    void parkRefused(bool refused) { parkRefused_ = refused; }
    // how often it was parked (a held queue gone again and again ends that)
    unsigned parkings() const { return parkings_; }
    // where the failure result of a message goes whose outcome the broker would not
    // take even without its content (a retry that grew past its limit): taken on the
    // handing thread
    void fallback(Target results, Target failure) {
        fallbackFirst_ = std::move(results);
        fallbackSecond_ = std::move(failure);
    }

    // the body as it is (bytes that came from the broker) with its properties, instead of
    // one built from the document
    void raw(std::string body, AMQP::MetaData const& properties) {
        raw_ = std::move(body);
        hasRaw_ = true;
        meta_ = properties;
    }

    // The first target is the message's delay queue: when the broker refuses it there,
    // the publish is not kept to go again (the outbox would wait for it meanwhile, and
    // the message past its deadline); it is lost, so that the message goes back to its
    // source, which keeps its wait (Email::Handler::handBack). Once the delay queue has
    // it, the loss of the second target's copy does not send it back.
    void delayed() { delayed_ = true; }

    // Handing thread, before the hand-over: a compressed body is built here, so that the
    // publisher's loop (its broker connection's heartbeats) is not held by the
    // compression of a large document. A retry builds it again.
    void prepare();

    // the message is held for the seconds (a delay queue is chosen by them): the header
    // "x-wait" by which the outbox consumer counts the rest of the wait on, whatever
    // the wall clock does meanwhile
    void wait(std::uint64_t seconds);

    // hands the body to the store first: false when no store takes it (the operation
    // is then to be scheduled as it is); its text stays with the operation, the value
    // is let go before the store may answer
    bool store(Storage::Client* client, Tavolen::JSON::Value body, std::int64_t ttl);

    // the body store's answers, on the publisher thread
    void onStored(std::string const& key) override;
    void onError() override;

    // the properties of a message document (timestamp, priority, headers only with a
    // message; those of a document read again by a server only when it comes back); the
    // content type unless typed is false (an operation's publishes are given it as they
    // are written)
    static void properties(AMQP::MetaData& meta, Config::Rabbit const& rabbit, Email::Message const* message,
                           bool back = true, bool typed = true);
    // what of those the message gives: its next attempt as the timestamp, its priority,
    // its headers (also the cluster's forwarded copies carry these)
    static void messageProperties(AMQP::MetaData& meta, Email::Message const& message, bool back = true);
    // the body: the JSON text, or its gzip
    static std::string body(Tavolen::JSON::Value const& document, bool gzip);
    // the same into the string (its earlier text replaced, its room reused)
    static void body(Tavolen::JSON::Value const& document, bool gzip, std::string& out);

private:
    void finish();
    // writes the target's publish of the envelope
    void publish(int index, AMQP::Envelope const& envelope);
    // the body of the document as it goes (without its content once too large with it)
    void print(std::string& out) const;
    // the queue of the target (0: first, 1: second)
    std::string const& queue(int index) const;
    // The outcome was above the broker's limit: it becomes the message's failure result
    // (or, for a result, the result) without the content and without members too large
    // to go with it; false when even the least of it does not fit.
    bool fit(std::size_t size);

    Lane* lane_;
    Config::Rabbit const& rabbit_;
    AMQP::MetaData meta_;
    Target first_, second_;
    std::string stored_;
    unsigned pending_ = 0;
    bool outcome_ = false;
    // a refused publish is offered to the parent to go again (an outcome, or see persist)
    bool retries_ = false;
    Target fallbackFirst_, fallbackSecond_;
    // the outcome was replaced by one that fits
    bool fitted_ = false;
    // a result published without its "mime" and "body" (too large with them)
    bool bare_ = false;
    std::string raw_;
    bool hasRaw_ = false;
    std::string prepared_;
    bool hasPrepared_ = false;
    // the targets the held queues (first, second) stand for, and the held ones' fate
    std::string heldFor_[2];
    bool heldGone_ = false;
    bool parkRefused_ = false;
    unsigned parkings_ = 0;
    // the targets (first, second) that the broker refused in this round, and took
    bool refused_[2] = {false, false};
    bool taken_[2] = {false, false};
    bool nacked_[2] = {false, false};
    bool delayed_ = false;
    // targets that wait for room in their windows, and the body kept for them
    bool deferred_[2] = {false, false};
    std::string data_;
    Withdrawal withdrawal_;
    // the size of the body last published
    std::size_t sent_ = 0;
    // the publishes are being handed to the channel: a loss reported now is one of a
    // publish never handed over
    bool writing_ = false;
};

// A publisher's channel as its publishes reach it. Each queue has its own confirm window
// (rabbitmq-throttle: the most publishes to it written and not yet answered), so that a
// queue that confirms late holds back only what goes to it; publishes wait here, in
// their order, in the line of their first target, behind those of the same line, while
// a target's window is full. A publish that its sender may still withdraw (Withdrawable)
// is written only when the broker takes it at once: it waits, open to withdrawal, while
// the broker blocks the connection's publishes (connection.blocked: a memory or disk
// alarm; a publish written then waits unread in the connection, past any withdrawal),
// and after a quiet time (no confirm for `quiet` seconds: the broker tells of an alarm
// only after a connection's next publish) until a small publish that goes nowhere is
// confirmed, or the block is told. A withdrawn publish leaves at the next check (every
// second while any waits), its completion hearing false. Publisher thread only.
class Lane : public Tavolen::Event::TimerHandler {
public:
    // window: the most unanswered publishes to one queue (0: no bound)
    Lane(Tavolen::Event::Loop* loop, std::uint64_t window);
    Lane(Lane const&) = delete;
    Lane& operator=(Lane const&) = delete;
    // the owner drops what waits before (the operations' parents may be gone after)
    ~Lane();

    // seconds without a confirm after which a withdrawable publish waits for the probe
    static double quiet;
    // the windows of all queues together hold at most this many of the window
    static constexpr std::uint64_t windows = 8;

    // the channel publishes go on (replaced when the broker closes one over a publish)
    AMQP::Reliable<AMQP::Throttle>* channel() const { return channel_; }
    void channel(AMQP::Reliable<AMQP::Throttle>* channel);
    // The channel of bodies above largeBody (none: the other one takes them): the broker
    // closes the channel of a publish above its own limit, which it does not announce, and
    // the publishes in flight there are lost with it; on a channel of their own the large
    // ones cost only each other.
    static constexpr std::size_t largeBody = std::size_t(1) << 20;
    AMQP::Reliable<AMQP::Throttle>* large() const { return large_; }
    void large(AMQP::Reliable<AMQP::Throttle>* channel);
    // the channel for a body of the size
    AMQP::Reliable<AMQP::Throttle>* channel(std::size_t size) const {
        return size > largeBody && large_ ? large_ : channel_;
    }
    // the broker blocks the connection's publishes, or takes them again
    void blocked(bool blocked);
    bool blocked() const { return blocked_; }
    // true when the operation is written now; false: it waits, and is written (or ends
    // withdrawn) when its turn comes (one that its sender may withdraw: it waits whole)
    bool admit(PublishOperation* operation);
    // true when the operation's target (0 or 1) may be written now; false: it waits in
    // the line of that target alone, and is written when that window has room
    bool take(PublishOperation* operation, int index);
    // a publish to the queue was written, and answered (confirmed, refused or lost)
    void opened(std::string const& queue);
    void closed(std::string const& queue);
    // the broker confirmed a publish of the channel in use (it takes publishes now)
    void confirmed();
    // answers made room, or the broker takes publishes again: those whose turn came go
    void resume();
    // every waiting publish ends as lost, unpublished (the publisher closes, or failed)
    void drop();
    std::size_t waiting() const;
    // unanswered publishes to the queue (tests)
    std::uint64_t unanswered(std::string const& queue) const;

private:
    // whether the operation may be written now (a probe starts when one is wanted)
    bool go(PublishOperation* operation);
    bool room(PublishOperation const* operation) const;
    void probe();
    // the line an operation waits in
    static std::string const& line(PublishOperation const* operation);
    // the check: withdrawn publishes leave
    void onExpired() override;

    Tavolen::Event::Loop* loop_;
    std::uint64_t window_;
    std::uint64_t most_;
    AMQP::Reliable<AMQP::Throttle>* channel_ = nullptr;
    AMQP::Reliable<AMQP::Throttle>* large_ = nullptr;
    bool blocked_ = false;
    // a publish waiting whole (index -1), or one of its targets
    struct Waiting {
        PublishOperation* operation;
        int index;
    };
    std::map<std::string, std::deque<Waiting>> lines_;
    std::map<std::string, std::uint64_t> open_;
    std::uint64_t total_ = 0;
    // the monotonic time of the last confirm, and the probe under way (its channel's
    // number: one replaced meanwhile ends it)
    double confirmedAt_ = -1e300;
    bool probing_ = false;
    unsigned generation_ = 0;
    Tavolen::Event::TimerWatcher timer_;
    // resume runs (a publish written may open a new channel, which resumes): once more
    bool resuming_ = false;
    bool again_ = false;
};

// "domain" (the smarthost's host name, else the recipient's domain; only with a parsed
// recipient) and "tags" (a non-empty array; non-strings as their JSON text); with back,
// for a document that a server reads again, "x-clock", "x-deadline" and "x-lead" too.
class MessageHeaders : public AMQP::Table {
public:
    explicit MessageHeaders(Email::Message const* message, bool back = true);
};

// The temporary-queue arguments of a publisher (of the type its settings name, or of
// the other type, to recognise a queue that an earlier run made under the other setting).
class TempQueueProperties : public AMQP::Table {
public:
    explicit TempQueueProperties(Config::Rabbit const& rabbit);
    TempQueueProperties(Config::Rabbit const& rabbit, bool quorum);
};

// Empties a temporary queue back into the outbox and deletes it once it is known to be
// empty. Each message is published to the outbox again on a channel with confirms and
// acknowledged in the temporary queue only once the broker confirmed that copy: a
// message the outbox refuses (a full queue that rejects publishes, a missing queue)
// stays unacknowledged and is published again after a back-off (1 s, doubled up to
// retryMost), so that nothing leaves the temporary queue before it is in the outbox.
// When a check finds no message ready and none under way, the consuming channel is
// closed (what was still on its way to it goes back to the queue), and a check on a
// new channel deletes the queue only while it holds no message and has no consumer;
// the delete takes no if-unused or if-empty flag for a quorum queue, which refuses
// both.
//
// Taking up a queue that an earlier run left (takeUp) first declares it with this
// server's arguments, then with those of the other type of temporary queue (the
// setting may have changed between the runs): a queue that has neither is no
// temporary queue of this server (the outbox, for one) and is left alone; a missing
// one is created empty and deleted at once. A queue that another connection consumes
// (another server on the same broker may use the name) gives up what it holds and is
// left to its consumer.
class FlushOperation : public Tavolen::Event::TimerHandler, public Operation {
public:
    class Parent : public Operation::Parent {
    public:
        // settled: the broker deleted the queue, or showed that it is none of ours to
        // delete; false when the flush ended otherwise (a failed channel or connection)
        virtual void onFlushed(std::string const& name, bool settled) = 0;
        // the connection was found lost when the flush wanted its channel
        virtual void onConnectionLost(char const* message) { (void)message; }

    protected:
        ~Parent() = default;
    };

    // publisher thread; the checks run every interval seconds. A connection that cannot
    // open the channel ends the flush as a failed channel does.
    FlushOperation(Parent* parent, Tavolen::Event::Loop* loop, AMQP::TcpConnection* connection,
                   Config::Rabbit const& rabbit, AMQP::Table const& properties, std::string name,
                   double interval = 5.0, bool takeUp = false);
    ~FlushOperation() override;

    // the longest wait before a refused message is published to the outbox again
    // (seconds), for tests
    static double retryMost;

private:
    // the arguments and flags a temporary queue of one type is declared with
    struct Kind {
        AMQP::Table arguments;
        bool durable;
        bool quorum;
    };
    // a message on its way to the outbox: its body and properties as they came
    struct Moving {
        std::string body;
        AMQP::MetaData meta;
    };
    enum class Stage { identifying, checking, consuming, draining, removing, done };

    class Retry : public Tavolen::Event::TimerHandler {
    public:
        explicit Retry(FlushOperation* flush) : flush_(flush) {}
        void onExpired() override;

    private:
        FlushOperation* flush_;
    };

    void onExpired() override;
    void identify(std::size_t index, std::string const& first);
    bool open();
    void check();
    void consume();
    void onMessage(AMQP::Message const& message, uint64_t tag);
    void publish(uint64_t tag);
    void onConfirmed(uint64_t tag);
    void onRefused(uint64_t tag);
    void republish();
    void drain();
    void closeDrained();
    void remove();
    void fail(char const* message);
    void finish();

    Parent* parent_;
    Tavolen::Event::Loop* loop_;
    AMQP::TcpConnection* connection_;
    Config::Rabbit const& rabbit_;
    // the kinds a take-up tries, this server's first; the one in use is kind_
    std::vector<Kind> kinds_;
    Kind kind_;
    std::string name_;
    double interval_;
    Stage stage_ = Stage::checking;
    std::unique_ptr<AMQP::TcpChannel> channel_;
    std::unique_ptr<AMQP::Reliable<AMQP::Tagger>> confirms_;
    // the number of the channel in use: the errors of channels given up are not the
    // flush's
    unsigned generation_ = 0;
    // channels given up (closed, or refused a declaration): destroyed with the operation,
    // never inside their own callbacks
    std::vector<std::unique_ptr<AMQP::TcpChannel>> spent_;
    std::vector<std::unique_ptr<AMQP::Reliable<AMQP::Tagger>>> spentConfirms_;
    std::string consumer_;
    // published to the outbox and not yet confirmed, and refused, by delivery tag
    std::map<uint64_t, Moving> moving_;
    std::map<uint64_t, Moving> refused_;
    Tavolen::Event::TimerWatcher timer_;
    Retry retry_{this};
    Tavolen::Event::TimerWatcher retryTimer_;
    double backoff_ = 1.0;
    uint64_t refusals_ = 0;
    // checks in a row that found the queue empty but consumed by another connection
    unsigned busy_ = 0;
    bool checking_ = false;
    bool cancelled_ = false;
    bool done_ = false;
    bool takeUp_;
    bool settled_ = false;
    // what the channel's late answers see: null once the operation has gone
    std::shared_ptr<FlushOperation*> self_;
};

} // namespace Rabbit
