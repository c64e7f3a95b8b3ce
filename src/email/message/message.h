#pragma once
// One outbox message taken from a queue: its JSON document read once and completed
// (deadline, first-seen time, identifier), typed views of what delivery needs, its
// history recorded in the document, and the hand-back to its source, which acknowledges
// the queue message when the message was handed on and rejects it otherwise.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include "base/json/patched.h"
#include "base/json/value.h"
#include "email/message/address.h"
#include "email/message/dkimkeys.h"
#include "email/message/ips.h"
#include "email/message/options.h"
#include "email/message/results.h"

namespace Config {
class Email;
class Rabbit;
} // namespace Config
namespace Status {
class Mta;
class MtaInfo;
} // namespace Status
namespace Result {
class Error;
class Failure;
class Success;
class Untried;
} // namespace Result
namespace Threads {
class Worker;
}
namespace Tavolen::Mail {
class Message;
}

namespace Tavolen::Event {
class Disposal;
}

namespace Email {

class Message;

// The source of a message: the outbox consumer (type 0) or a temporary queue (type 1).
// It outlives every message it made.
class Handler {
public:
    // the queue message is done
    virtual void ack(unsigned long tag) = 0;
    // the queue message was not handled
    virtual void reject(unsigned long tag) = 0;
    // The message goes back unprocessed (its document without temporary changes), called
    // while it is still whole: by default its queue message is rejected back into the
    // queue, so that what the broker has of it (as it was taken) is all that is kept. The
    // outbox consumer keeps the message's state instead (see Rabbit::Consumer).
    virtual void handBack(Message const& message);
    virtual int type() const = 0;
    // runs a job on an SMTP worker thread
    virtual void onJob(Threads::Worker* worker) = 0;
    // the document back to the outbox after about the delay in seconds; retry copies it
    // to the message's retry queue as well
    virtual void toOutbox(std::shared_ptr<Message> const& message, bool retry, long delay) = 0;
    virtual void toDeliveryStatusNotifications(Tavolen::JSON::Value const& queue,
                                               Tavolen::JSON::Value const& notification) = 0;
    virtual void toFailures(std::shared_ptr<Message> const& message) = 0;
    virtual void toSuccess(std::shared_ptr<Message> const& message) = 0;

protected:
    ~Handler() = default;
};

// What the delivery state tells about local sending addresses.
class Senders {
public:
    // the sending address with that IP, null when none
    virtual Status::Mta* find(DNS::Ip const& address) const = 0;
    // the default sending address
    virtual Status::Mta* fallback() const = 0;

protected:
    ~Senders() = default;
};

// The hand-over to the cluster member that owns a sending address.
class Cluster {
public:
    // false when no member owns the address or it did not take the document
    virtual bool publish(Tavolen::Dns::IpAddress const& address, Tavolen::JSON::Value const& document) = 0;
    // The same for the message itself: a member that takes it holds the message until
    // its broker has confirmed the copy, so that its source delivery is acknowledged only
    // then, and revokes its handled mark when the copy was lost (the source delivery is
    // then requeued). By default the plain publish of the document.
    virtual bool forward(Tavolen::Dns::IpAddress const& address, Tavolen::JSON::Value const& document,
                         std::shared_ptr<Message> const& message) {
        (void)message;
        return publish(address, document);
    }
    // no member owns the address yet, but one not yet heard may (by default none)
    virtual bool undecided(Tavolen::Dns::IpAddress const& address) const {
        (void)address;
        return false;
    }

protected:
    ~Cluster() = default;
};

// What a message's source keeps of how the message came (the queue message's own
// properties, say), for the copy of it that goes back; opaque here.
class Origin {
public:
    virtual ~Origin() = default;
};

// While one lives on a thread, an unprocessed message let go there is routed again in
// memory by its source, as far as the source can (the outbox consumer while it runs),
// instead of going back to the broker: a change of the delivery tree (its rules, its
// pauses, a domain's group) let it go unattempted, and the tree takes it again at once,
// with its life, in its place of the line. Scopes nest.
class Reroute {
public:
    Reroute() { ++depth(); }
    ~Reroute() { --depth(); }
    Reroute(Reroute const&) = delete;
    Reroute& operator=(Reroute const&) = delete;
    static bool active() { return depth() > 0; }

private:
    static int& depth() {
        thread_local int scopes = 0;
        return scopes;
    }
};

// A parking place (temporary queue) for messages that cannot go now.
class Parking {
public:
    virtual bool add(std::shared_ptr<Message> const& message) = 0;

protected:
    ~Parking() = default;
};

// The attempts log: one line and record per result.
class AttemptLog {
public:
    virtual void append(std::shared_ptr<Message const> const& message, Tavolen::JSON::Value const& result) = 0;

protected:
    ~AttemptLog() = default;
};

// The generated "message-id": seconds since 2015 in the high 32 bits, the low 8 bits of
// the server identifier, and a process-wide per-second counter, as 8 little-endian
// bytes in padded Base64 (12 characters).
class Identifier {
public:
    Identifier(std::int32_t server, double time);
    virtual ~Identifier() = default;

    std::string const& str() const { return text_; }
    std::uint64_t number() const { return number_; }

    // the text of a number
    static std::string encode(std::uint64_t number);

private:
    std::uint64_t number_;
    std::string text_;
};

// A yes or no member of a document: a JSON boolean or number as it is, a string by the
// one list of on/off words (Tavolen::Toolbox::switchWord, the settings' list too: "true",
// "yes", "on", "1" are yes; any other text is no), absent is no. The x-pv- header
// properties write the same words as booleans.
bool flag(Tavolen::JSON::Value const& value);

class Message : public std::enable_shared_from_this<Message> {
public:
    // Reads the document (which must be a JSON object) and completes it. Throws
    // std::runtime_error for a document that is no object, a lenient address that does
    // not parse, or a smarthost host name that does not convert.
    Message(Handler* handler, Config::Rabbit const& rabbit, Config::Email const& email, double time,
            Tavolen::JSON::Value document, unsigned long tag, unsigned char priority);
    Message(Message const&) = delete;
    Message& operator=(Message const&) = delete;
    virtual ~Message();

    // readies the message for going back to a queue, to be taken at the time
    std::shared_ptr<Message> prepare(long time);
    // the mail message is assigned, or the document has "extracted"
    bool validated() const;
    // takes the loaded mail message (only the first) and applies the document's header
    // operations; Bcc fields go; "extracted" is written
    void assign(std::unique_ptr<Tavolen::Mail::Message> mail);
    // the thread that loaded the mail message, where most of the message's memory came
    // from (null: none known): the place to delete the message
    std::shared_ptr<Tavolen::Event::Disposal> const& home() const { return home_; }
    // hands the verdict to the message's source now (acknowledged once processed,
    // handed back otherwise: Handler::handBack), not when the message goes; any thread, once
    void settle();
    // the sending address to account the message to
    Status::Mta* mta(Senders const* senders) const;
    // offers the document to the cluster member that owns one of the source IPs, in
    // their fixed order (IPv4 first, each family ascending): the first member that takes
    // it has it whole
    bool discard(Cluster* cluster);
    bool park(Parking* parking);
    // the results this instance recorded, to the attempts log
    void log(AttemptLog* log) const;
    // back to the outbox until the next-attempt time
    void reschedule();
    // readies the document for a final publish (temporary changes): no "nextattempt",
    // the normalised "ips", no "mime"/"body" unless kept, and no secrets: no smarthost
    // password and no private key of a "dkim" entry
    std::shared_ptr<Message> cleanup();
    // undoes every temporary change of the document
    void revert() { document_.revert(); }

    // Attempt outcomes (library pv_emailnotify), on the main thread. Each records the
    // result and returns the number of results; the retry decision then hands the
    // message on: to the outbox after the retry delay, or to the success or failure
    // side, through a notification job first when the message asked for one.
    // accepted by the remote server
    std::size_t append(std::shared_ptr<Status::MtaInfo> const& mta, Result::Success const& result);
    // failed at the remote server; 0 (and nothing handed on) when the failure moves on
    // to the next server of the same attempt
    std::size_t append(std::shared_ptr<Status::MtaInfo> const& mta, Result::Failure const& result);
    // stopped before any attempt
    std::size_t append(std::shared_ptr<Status::MtaInfo> const& mta, Result::Untried const& result);
    // the retry decision after the error (already recorded)
    std::size_t republish(std::shared_ptr<Status::MtaInfo> const& mta, Result::Error const& error);
    // back to the outbox without a new outcome
    bool republish();

    // A publish that the broker refused or lost: the message counts as not handed on
    // again, so that its release rejects the queue message.
    void revoke() { processed_ = false; }
    // the message was handed on
    void processed() { processed_ = true; }

    // Why the message cannot go anywhere although it has a recipient, as an enhanced
    // status and a description ("5.1.7 ..."); null when nothing stops it: an address
    // longer than SMTP allows, an envelope that is neither an address nor empty
    // (nor "<>"), a "maxdelivertime" that is not a date.
    char const* refusal() const;

    long priority() const;
    bool keepmime() const;
    char const* pool() const;
    bool force() const;
    bool inlinecss() const;

    // the document and its patched (temporary) interface
    Tavolen::JSON::Value const& document() const { return document_.value(); }
    Tavolen::JSON::Patched& patched() { return document_; }
    JsonAddress const& envelope() const { return envelope_; }
    JsonAddress const& recipient() const { return recipient_; }
    Results& results() { return results_; }
    Results const& results() const { return results_; }
    Trace* trace() { return trace_ ? &*trace_ : nullptr; }
    Preferences const& preferences() const { return preferences_; }
    NextAttempt& nextAttempt() { return nextAttempt_; }
    NextAttempt const& nextAttempt() const { return nextAttempt_; }
    Interval const& interval() const { return interval_; }
    Tavolen::JSON::Value const& content() const { return content_; }
    Tavolen::Mail::Message* mail() const { return mail_.get(); }
    Handler* handler() const { return handler_; }
    double taken() const { return taken_; }
    double nextAttemptTime() const { return nextAttemptTime_; }
    double deadline() const { return deadline_; }
    // the last seconds of the wait it goes back with that the outbox consumer counts in
    // memory, not the broker (a retry due at its deadline: the way back from the broker
    // would end it late); at most deadlineLead
    std::int64_t heldWait() const { return heldWait_; }
    static constexpr std::int64_t deadlineLead = 2;
    // the deadline as an instant on the delivery tree's clock (`Status::Clock`), which a
    // step of the wall clock does not move: the date less the wall clock's lead over
    // that clock when the message was read (0: no deadline)
    double expires() const { return deadline_ > 0 ? deadline_ - lead_ : deadline_; }
    // where the message is read: the tree's clock at that moment (`taken` is the wall
    // clock's); the deadline's instant is fixed by it once, and the wall clock's mark
    // taken (`ClockMark`)
    void read(double instant);
    // the mark of the wall clock its dates are on (empty: never read), published with it
    // for the step that a later reading corrects
    std::string const& clockMark() const;
    // moves the dates a document of the outbox plans by (its "maxdelivertime" and the
    // time of its "nextattempt"), as the wall clock was set by that many seconds since
    // they were written: the time the message has left stays its own
    static void restamp(Tavolen::JSON::Value const& document, double seconds);
    std::int64_t maxAttempts() const;
    unsigned long tag() const { return tag_; }
    Queues const& queues() const { return queues_; }
    Dsn const& dsn() const { return dsn_; }
    Smarthost const& smarthost() const { return smarthost_; }
    Smarthost& smarthost() { return smarthost_; }
    Ips& ips() { return ips_; }
    Ips const& ips() const { return ips_; }
    Security const& security() const { return security_; }
    DkimKeys const& keys() const { return keys_; }
    bool seen() const { return seen_; }
    // the broker had handed the queue message out before (its redelivered flag): the
    // message may have been taken already, by this server or another, in a life whose
    // state its copy does not carry
    bool redelivered() const { return redelivered_; }
    void redelivered(bool again) { redelivered_ = again; }
    bool isProcessed() const { return processed_; }
    // the monotonic instant its queue message reached this process (0: never read); a
    // message read again from the same delivery keeps it
    double delivered() const { return delivered_; }
    void delivered(double instant) { delivered_ = instant; }
    // the priority the broker gave the queue message
    unsigned char brokerPriority() const { return brokerPriority_; }
    // let go unprocessed within a Reroute scope: its source routes it again in memory
    // (any thread: marked before the message is handed to its source's thread)
    void reroute() { reroute_ = true; }
    bool rerouted() const { return reroute_; }
    // what the source keeps of how the message came (null: nothing)
    std::shared_ptr<Origin const> const& origin() const { return origin_; }
    void origin(std::shared_ptr<Origin const> origin) { origin_ = std::move(origin); }
    bool rewritePending() const { return rewritePending_; }
    void rewritten() { rewritePending_ = false; }

private:
    static Tavolen::JSON::Value checked(Tavolen::JSON::Value document);
    // no next attempt: "nextattempt" leaves the document
    void cancelNextAttempt();
    // the seconds of a wait going back to the outbox that are held in memory at its end
    // (kept for the publish's headers), when the wait reaches the deadline
    std::int64_t holdAtDeadline(std::int64_t delay, std::int64_t remaining);
    // the end of the road on the failure side, through a notification job when due
    void fail(std::shared_ptr<Status::MtaInfo> const& mta, Tavolen::JSON::Value const& result);

    Tavolen::JSON::Value value_;
    Tavolen::JSON::Patched document_;
    JsonAddress envelope_;
    JsonAddress recipient_;
    Results results_;
    std::optional<Trace> trace_;
    Preferences preferences_;
    NextAttempt nextAttempt_;
    Interval interval_;
    Tavolen::JSON::Value content_;
    std::unique_ptr<Tavolen::Mail::Message> mail_;
    std::shared_ptr<Tavolen::Event::Disposal> home_;
    Handler* handler_;
    double taken_;
    double nextAttemptTime_;
    double deadline_;
    // the wall clock's lead over the tree's clock when the message was read
    double lead_ = 0;
    // the monotonic clock then (0: never read), and when its delivery came
    double readAt_ = 0;
    double delivered_ = 0;
    // the wall clock of its reading moved on by the time since (a step of the wall
    // clock meanwhile does not count): `taken` for a message never read
    double current() const;
    std::int64_t heldWait_ = 0;
    // shared with every message read while the wall clock stays as it is
    std::shared_ptr<std::string const> clockMark_;
    std::int64_t defaultMaxAttempts_;
    unsigned long tag_;
    unsigned char brokerPriority_;
    Queues queues_;
    Dsn dsn_;
    Smarthost smarthost_;
    Ips ips_;
    Security security_;
    DkimKeys keys_;
    // a "maxdelivertime" that is not a date (read as the time of taking)
    bool unreadableDeadline_ = false;
    bool seen_;
    bool redelivered_ = false;
    bool processed_ = false;
    bool reroute_ = false;
    // the deadline of the final document was moved by a step of the wall clock (cleanup)
    bool restamped_ = false;
    bool rewritePending_ = true;
    std::shared_ptr<Origin const> origin_;
};

} // namespace Email
