#pragma once
// One outgoing SMTP connection slot of a route (one sending address towards one remote
// server IP). The slot lives on the main loop, its SMTP client on one "smtp" worker
// thread; the two halves signal each other through two bytes of bits: instructions
// for the worker (connect, deliver, close) and reports for the main loop (awake,
// ready, lost, closed). The first setting of a bit queues the slot once on the other
// thread (Threads::Context::transfer / report); each run handles the lowest bit.
//
// The route creates the slot with `new` and hands it to a worker as a job; the slot
// deletes itself on the main loop when its closed report arrives, after the worker
// has let go of it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include "base/event/watchers.h"
#include "database/atomicsharedpointer.h"
#include "dns/names/hostname.h"
#include "email/message/deliverable.h"
#include "email/message/options.h"
#include "result/slot.h"
#include "smtp/client/client.h"
#include "status/route/instructionqueue.h"
#include "status/route/pipeowners.h"
#include "threads/reportable.h"
#include "status/core/tag.h"
#include "threads/worker.h"

namespace Capacity {
class Connection;
}

namespace Status {

class Certificate;
class Cipher;

class Pipe : public Tavolen::Event::TimerHandler,
             public Threads::Worker,
             public Smtp::Sender,
             public Status::Reportable,
             public Result::Slot {
public:
    enum Instruction : std::uint8_t { CONNECT = 1, DELIVER = 2, IDLE = 4, CLOSE = 8 };
    // Each run on the main loop takes the lowest pending report, and CLOSED deletes the
    // slot: it must stay the highest, so that no report queued before it runs after.
    enum Report : std::uint8_t { AWAKE = 1, READY = 2, ROOM = 4, LOST = 8, CLOSED = 16 };
    static_assert(CLOSED > AWAKE && CLOSED > READY && CLOSED > ROOM && CLOSED > LOST);
    enum State : std::uint32_t { CREATED = 0, CONNECTING = 1, IDLING = 2, BUSY = 3, ENDED = 4 };
    enum Timeout : std::uint8_t { TIMEOUT_CONNECT = 0, TIMEOUT_DELIVERY = 1, TIMEOUT_IDLE = 2 };

    // the last flood reply, for the node's reduction
    struct Flood {
        std::uint32_t id = 0;
        int code = 0;
        Tavolen::JSON::Value text;
    };

    // Main loop. The slot may connect from `when` on; the host name is the exchanger
    // name under which the message's domain reaches the route's remote IP; the group
    // is that of the domain the slot is opened for. Counts one slot more on the node
    // and one outgoing connection more.
    Pipe(PipeRoute* route, PipeNode* node, std::shared_ptr<MtaInfo> mtainfo, double when,
         Tavolen::Dns::Hostname hostname, Email::Smarthost const& smarthost, Tags tags,
         DomainGroup const* group = nullptr);
    Pipe(Pipe const&) = delete;
    Pipe& operator=(Pipe const&) = delete;
    // main loop: the waiting messages go back to their domains
    ~Pipe() override;

    // --- main loop
    // one message over the idle connection from `when` on; false (nothing changed)
    // unless idle and without a message
    bool send(Email::Deliverable const& parcel, Tags const& tags, double when);
    // one more message for a busy slot: the worker goes on with it as soon as the one it
    // carries is delivered, without waiting for this loop (then reported through
    // `PipeRoute::onBusy`); it counts as handed over. False (nothing changed) unless busy
    // without one ahead, on its worker and below the connection's message limit. A
    // message ahead that the worker did not take (a failed delivery, the byte limit, a
    // slot that ends) goes back to its domain; `release` lets go of it like a waiting one.
    bool ahead(Email::Deliverable const& parcel, Tags const& tags, double when);
    bool hasAhead() const;
    // whether `ahead` would take a message now
    bool takesAhead() const;
    // ends the slot; a slot whose worker has not woken yet is told at its awake report
    bool close();
    // whether the slot may carry the message under those connection settings
    bool usable(Email::Deliverable const& parcel, Capacity::Connection const& settings, bool flag) const;
    // whether the connection meets a TLS demand for the host name: the message's
    // (Email::Security value) and the capacity's (Capacity::Security mode)
    bool secure(Tavolen::Dns::Hostname const& hostname, int demand, int mode) const;

    // the messages that wait for this slot
    void add(Email::Deliverable parcel);
    // takes the first waiting message (empty when none waits)
    Email::Deliverable take();
    std::size_t waiting() const { return queue_.size(); }
    std::size_t queue(Tag const& tag) const;
    std::size_t queue(std::function<void(Tag const&, std::size_t)> const& callback) const;
    void release();
    void release(Tag const& tag);
    void release(DomainGroup const* group);
    void release(Tag const& tag, DomainGroup const* group);
    // takes out the waiting messages, and the one ahead unless it was promised, whose
    // deadline is at or before the time (they go back to their domains, which end them)
    std::vector<Email::Deliverable> expire(double time);
    // the earliest deadline of the waiting messages and the one ahead (0: none)
    double waitingUntil() const;

    State state() const { return state_; }
    double scheduled() const { return scheduled_.load(); }
    // messages handed over by `send`
    std::uint64_t count() const { return count_.load(); }
    // bytes sent over the connection as of the last report
    std::uint64_t sent() const { return sent_.load(); }
    // the part of `sent` that the route has counted (kept by the route)
    std::uint64_t counted = 0;
    // the tags of the message the slot was opened for, then of the one it carries (the
    // client reads them when it is set up, before the slot first goes idle)
    Tags const& tags() const override { return tags_; }
    Tavolen::Dns::Hostname const& hostname() const { return hostname_; }
    // when an idle slot closes by itself: idle since plus the idle limit
    double deadline() const;
    bool starttls() const { return starttls_; }
    bool tlsfailed() const { return tlsfailed_; }
    std::shared_ptr<Certificate const> tlsCertificate() const { return certificate_.load(); }
    std::shared_ptr<Cipher const> tlsCipher() const { return cipher_.load(); }
    // the response rules that matched the last failing reply (until its report is handled)
    std::shared_ptr<Responses::Matches const> matches() const { return matches_.load(); }

    // --- Result::Slot, read by results built on the worker
    double now() const override;
    Tavolen::JSON::Value authentication() const override;
    std::uint64_t messages() const override;
    std::uint64_t bytes() const override;
    std::uint64_t dataBytes() const override;
    Tavolen::JSON::Value cipher() const override;
    Tavolen::JSON::Value certificate() const override;
    Tavolen::Dns::IpAddress const& from() const override;
    Tavolen::Dns::IpAddress const& to() const override;
    Capacity::Flags flags() const override;

    // --- Smtp::Route, read by the client on the worker
    MtaInfo const& mta() const override { return *mtainfo_; }
    Tavolen::Dns::IpAddress const& localIp() const override;
    Tavolen::Dns::IpAddress const& remoteIp() const override;
    char const* serverName() const override { return hostname_.ascii(); }
    Email::Smarthost const* smarthost() const override;
    bool nostarttls() const override { return notls_; }
    Capacity::Setting const& capacity() const override;
    // the earliest deadline of the waiting messages and the one ahead (0: none wait)
    double messagesDeadline() const override { return waitingUntil(); }
    // the group of the domain the slot was opened for, then of the message it carries
    DomainGroup const* group() const override { return group_.load(); }

    // the idle limit of a connection setting: 0 (or less) is 3600 seconds
    static double idleLimit(double limit) { return limit > 0 ? limit : 3600.0; }
    // the messages a connection is given before another one is opened:
    // connection_minmessages (0 counts as 1), never more than connection_maxmessages
    // lets one connection carry (places beyond it would hold messages it never sends)
    static std::int64_t share(Capacity::Connection const& limits);
    // the flood reply that waits for the next report (id 0: none)
    Flood flood() const;

protected:
    // puts a slot that never runs on a worker into a state (for stand-ins of slots)
    void assume(State state, double scheduled, std::uint64_t count) {
        state_ = state;
        scheduled_ = scheduled;
        count_ = count;
    }

private:
    // the tree's time (`Clock::steady`), which the slot's schedule is kept in
    double instant() const;
    // worker
    void onExpired() override;
    void process(Threads::Context* context) override;
    void processConnect();
    void processDelivery();
    void processClose();
    void doConnect();
    void doDelivery();
    void doTimeout();
    void setTimeout(double seconds, Timeout reason);
    void setIdle(double limit);
    // after a delivery without failure: the message ahead becomes the carried one (a
    // promised one always)
    bool advance();
    // whether the worker may go on with the message ahead (handover_ held)
    bool continues(std::uint64_t bytes) const;
    void signal(Report bit);
    void forget(Smtp::Client* client);
    void finish(Smtp::Client* client, Report bit);
    bool limited() const;
    void record(std::shared_ptr<Result::Failure> failure);
    // records the failure of the message (either thread): the number of results, 0 when
    // the message moves on to the next server of the same attempt (never after its
    // deadline)
    std::size_t append(Email::Message& message, Result::Failure const& failure) const;
    void applyPatterns(Result::Failure& failure, Email::Message& message) const;
    std::shared_ptr<Email::Message> carried() const;
    void settle(std::shared_ptr<Email::Message> const& message);
    void onConnected(Smtp::Client const* client, Smtp::Features const& features) override;
    void onSecured(Smtp::Client const* client, Tavolen::Network::TcpSocket const* socket) override;
    void onSecureFailed(Smtp::Client const* client, Tavolen::Network::TcpSocket const* socket) override;
    void onConfirmedDelivery(Smtp::Client const* client, Smtp::Multiline const& reply) override;
    void onUnconfirmedDelivery(Smtp::Client const* client) override;
    void onReusable(Smtp::Client const* client) override;
    void onInvalid(Smtp::Client const* client) override;
    void onReset(Smtp::Client const* client) override;
    void onPatterns(Smtp::Client const* client, Smtp::Answer const& answer,
                    std::shared_ptr<Responses::Matches const> const& matches) override;
    void onCapacity(Smtp::Client const* client, Smtp::Answer const& answer, Capacity::Reduced const* reduced) override;
    void onClosed(Smtp::Client* client) override;
    void onLost(Smtp::Client* client) override;
    void onError(Smtp::Client const* client, Result::State state, Result::Internal code) override;
    void onError(Smtp::Client const* client, Result::State state, Result::Type type,
                 Smtp::Multiline const& reply) override;
    void onError(Smtp::Client const* client, Result::State state, Result::Type type, char const* text,
                 std::size_t size) override;
    void onReschedule(Smtp::Client const* client, long seconds) override;
    // the message ahead, while the worker may go on with it (see advance)
    std::shared_ptr<Email::Message> upcoming(Smtp::Client const* client, std::uint64_t bytes) override;
    bool promise(Smtp::Client const* client, std::shared_ptr<Email::Message> const& message) override;

    // main loop
    void report() override;
    void post(Instruction bit);
    void reportAwake();
    void reportReady();
    void reportConnected();
    void reportIdle();
    void reportLost();
    // the worker promised the message ahead: the place ahead is free again
    void reportRoom();
    bool update(State state);
    void releaseIf(std::function<bool(Email::Deliverable const&)> const& drop);
    // lets go of the message ahead if the worker has not taken it (and `drop` says so)
    void releaseAhead(std::function<bool(Email::Deliverable const&)> const& drop);
    // hands the message ahead back to its domain (the worker did not take it)
    void requeueAhead();
    // the waiting messages' earliest deadline, for the worker
    void updateDeadline();

    // connection settings (fixed, except the tags)
    std::shared_ptr<MtaInfo> mtainfo_;
    PipeRoute* route_;
    Email::Smarthost smarthost_;
    Tavolen::Dns::Hostname hostname_;
    PipeNode* node_;
    Tags tags_;
    bool notls_;

    // the hand-over between the two halves
    std::atomic<Threads::Context*> context_{nullptr};
    State state_ = CREATED;
    InstructionQueue<Report> reports_;
    InstructionQueue<Instruction> instructions_;
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<double> scheduled_;
    // guards what the worker leaves for the main loop and the carried message, since a
    // connection can end on the worker while the main loop handles the previous report
    mutable std::mutex handover_;
    Email::Deliverable deliverable_;
    bool settled_ = false;
    // the message ahead with its time and group, until the worker takes it
    Email::Deliverable ahead_;
    double aheadWhen_ = 0;
    DomainGroup const* aheadGroup_ = nullptr;
    // the message ahead whose commands the client sent behind the current content: no
    // longer the main loop's to take back while the connection lasts, the worker goes on
    // with it at the 250; the place ahead is free for the next one meanwhile
    Email::Deliverable promised_;
    DomainGroup const* promisedGroup_ = nullptr;
    // messages given ahead that the worker went on with since the last report
    std::size_t taken_ = 0;
    // deliveries the worker ended before going on with the message ahead (each with its
    // settled flag), for the next report
    std::vector<std::pair<Email::Deliverable, bool>> finished_;
    // (main loop) the ends taken from the worker in the report under way, kept empty
    // between reports for the next swap
    std::vector<std::pair<Email::Deliverable, bool>> ends_;
    bool updating_ = false;
    // the worker went on with the message ahead at its last end of a delivery
    bool moved_ = false;
    // the messages handed over by `send`, the number of the last one the worker took to
    // its client, and of the one it carried at its last end of a delivery: a report of
    // that end leaves a message handed over since with the worker
    std::uint64_t handed_ = 0;
    std::uint64_t carrying_ = 0;
    std::uint64_t lastEnded_ = 0;
    std::shared_ptr<Result::Failure> failure_;
    bool recorded_ = false;
    Flood flood_;
    AtomicSharedPointer<Responses::Matches const> matches_;
    // the client passed on its matches for the last failing reply
    std::atomic<bool> heard_{false};
    // the domain group of the message being delivered (a key for the patterns and the
    // message spies only)
    std::atomic<DomainGroup const*> group_{nullptr};
    std::atomic<bool> starttls_{false};
    std::atomic<bool> tlsfailed_{false};
    AtomicSharedPointer<Cipher const> cipher_;
    AtomicSharedPointer<Certificate const> certificate_;
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> sent_{0};
    std::deque<Email::Deliverable> queue_;
    std::atomic<double> waitingDeadline_{0.0};
    // the latest deadline of the waiting messages (0: none wait, or one without a deadline)
    std::atomic<double> waitingLatest_{0.0};
    // main loop: the tags of the messages given ahead and not seen taken, oldest first
    // (the promised one, then the one ahead)
    std::deque<Tags> aheadTags_;

    // worker only
    Smtp::Client* client_ = nullptr;
    // the client whose callback runs now (results read its counts)
    Smtp::Client const* speaking_ = nullptr;
    // the last client that ended (its deletion is queued)
    Smtp::Client* ended_ = nullptr;
    Tavolen::Event::TimerWatcher timer_;
    Timeout reason_ = TIMEOUT_CONNECT;
};

} // namespace Status
