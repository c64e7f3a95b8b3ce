#pragma once
// The broker's parking places of outcomes that their queue refused (a full queue that
// rejects publishes): a result for a tenant's full success queue, a message going back to
// a full outbox. Such an outcome is published to a held queue of its target ("held:" and
// the target's name) instead of waiting in memory, and its source delivery is then
// settled: the outcome waits on the broker, durable, across an orderly stop, a kill and a
// restart, and the outbox goes on. A held queue has no dead-lettering (what it holds goes
// only where it names: a result in the outbox would be read as a message and delivered
// again), no time-to-live and no length limit of its own; it is recorded in the queue
// record (see QueueRecord) from its declaration until a drain deletes it empty, so that
// the next run takes up what an earlier one left.
//
// A HeldDrain moves what a held queue holds into its target (each message's "x-held-for"
// header) as the flush of a temporary queue does: published with confirms and
// acknowledged in the held queue only on its confirm, so that each move leaves one copy
// while the connection stays up (a lost connection may leave the moves then in flight
// twice). A target that refuses ends the round: the consumer is cancelled, the answers
// awaited, the channel closed (what it held goes back to the held queue, in its order)
// and a probe of prefetch 1 takes over: its one delivery goes again every second (so
// that it goes within a second of the target having room, however long the refusal
// lasted), and every 30 tries its channel closes and opens again, so that no delivery is
// held unacknowledged long enough for a broker's consumer_timeout; the first confirm
// brings the whole prefetch back. A queue found empty
// at two checks in a row with nothing under way is deleted (if empty and unused); a
// publish that reaches it after that comes back to its publisher, which declares it again.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "amqp/fields/metadata.h"
#include "amqp/fields/table.h"
#include "base/event/watchers.h"
#include "rabbit/clients/operation.h"

namespace AMQP {
class Message;
class Tagger;
class TcpChannel;
class TcpConnection;
template <typename Base>
class Reliable;
} // namespace AMQP
namespace Config {
class Rabbit;
}

namespace Rabbit {

class HeldQueue {
public:
    // the held queue of a target: "held:" and the name, a long one cut with a digest of
    // the whole (at most 255 bytes)
    static std::string name(std::string const& target);
    // whether the name is one of a held queue
    static bool is(std::string const& name);
    // the target a held queue's name gives (empty when it was cut)
    static std::string target(std::string const& name);
    // the header of a held copy naming its target
    static constexpr char const* header = "x-held-for";
    // the arguments a held queue is declared with (none: durable, classic, nothing of its
    // own that drops or moves what it holds)
    static AMQP::Table const& arguments();
    // the properties without the held header
    static AMQP::MetaData released(AMQP::MetaData const& meta);
};

class HeldDrain : public Tavolen::Event::TimerHandler, public Operation {
public:
    // parent: a flush's (onFlushed with the name: settled when the queue was deleted);
    // publisher thread, which runs it from here
    HeldDrain(FlushOperation::Parent* parent, Tavolen::Event::Loop* loop, AMQP::TcpConnection* connection,
              Config::Rabbit const& rabbit, std::string name, double interval = 5.0);
    ~HeldDrain() override;

    // publisher thread: the publisher stops: what is under way is answered, the channel
    // closes (what it held goes back to the held queue, which the record keeps)
    void stop();
    std::string const& name() const { return name_; }

private:
    struct Moving {
        std::string body;
        AMQP::MetaData meta;
        std::string target;
        // written to the target, answered (confirmed ones leave), back for want of a queue
        bool published = false;
        bool answered = false;
        bool returned = false;
    };
    enum class Stage { opening, consuming, winding, removing, done };

    class Retry : public Tavolen::Event::TimerHandler {
    public:
        explicit Retry(HeldDrain* drain) : drain_(drain) {}
        void onExpired() override;

    private:
        HeldDrain* drain_;
    };

    // the checks (every interval): a queue found empty twice with nothing under way goes
    void onExpired() override;
    // a new channel with confirms; probe: prefetch 1
    bool open(bool probe);
    void consume();
    void onMessage(AMQP::Message const& message, uint64_t tag);
    void publish(uint64_t tag);
    void onConfirmed(uint64_t tag);
    void onRefused(uint64_t tag);
    // the round ends: the consumer goes, the answers come, the channel closes, then next
    enum class Next { probe, full, remove, stop };
    void windDown(Next next);
    void closeWound();
    void afterClose();
    void remove();
    void fail(char const* message);
    void finish();

    FlushOperation::Parent* parent_;
    Tavolen::Event::Loop* loop_;
    AMQP::TcpConnection* connection_;
    Config::Rabbit const& rabbit_;
    std::string name_;
    // the target of the name (copies without the header go there)
    std::string target_;
    double interval_;
    Stage stage_ = Stage::opening;
    Next next_ = Next::probe;
    bool probing_ = false;
    bool cancelled_ = false;
    bool stopping_ = false;
    bool checking_ = false;
    bool settled_ = false;
    bool done_ = false;
    unsigned idle_ = 0;
    unsigned generation_ = 0;
    // the probe's tries on its channel, and its delivery
    unsigned rounds_ = 0;
    static constexpr unsigned probeRounds = 30;
    uint64_t retried_ = 0;
    uint64_t refusals_ = 0;
    uint64_t dropped_ = 0;
    uint64_t foreign_ = 0;
    std::string consumer_;
    std::unique_ptr<AMQP::TcpChannel> channel_;
    std::unique_ptr<AMQP::Reliable<AMQP::Tagger>> confirms_;
    std::vector<std::unique_ptr<AMQP::TcpChannel>> spent_;
    std::vector<std::unique_ptr<AMQP::Reliable<AMQP::Tagger>>> spentConfirms_;
    // published and not yet answered, by delivery tag; deliveries held back for the close
    std::map<uint64_t, Moving> moving_;
    Tavolen::Event::TimerWatcher timer_;
    Retry retry_{this};
    Tavolen::Event::TimerWatcher retryTimer_;
    std::shared_ptr<HeldDrain*> self_;
};

} // namespace Rabbit
