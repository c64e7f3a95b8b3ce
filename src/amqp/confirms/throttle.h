#pragma once
#include <cstdint>
#include <deque>
#include <utility>

#include "amqp/core/copiedbuffer.h"
#include "amqp/confirms/tagger.h"

namespace AMQP {

// A confirm wrapper that keeps the number of messages sent and not yet
// confirmed under a limit. A message published at the limit waits here, its
// frames serialised together into one block, and goes out in publishing order as
// acks and nacks free places. A message is never split between the channel and
// the queue.
class Throttle : public Tagger {
public:
    Throttle(Channel& channel, uint64_t limit);
    ~Throttle() override;

    // Starts up to max waiting messages (0: all), regardless of the limit;
    // returns how many were started.
    uint64_t flush(uint64_t max = 0);

    // Messages sent and unconfirmed plus messages waiting.
    uint64_t unacknowledged() const override { return open_.size() + waitingMessages_; }

    // Messages waiting to be sent.
    uint64_t waiting() const { return waitingMessages_; }

protected:
    bool send(uint64_t tag, Frame const& frame) override;
    void reportError(char const* message) override;
    void onAck(uint64_t tag, bool multiple) override;
    void onNack(uint64_t tag, bool multiple) override;
    void discard(uint64_t tag) override;

private:
    // Frees the places of confirmed messages and starts waiting ones.
    bool release(uint64_t tag, bool multiple);

    uint64_t last_ = 0;
    uint64_t limit_;
    // one entry per waiting message: its tag and all of its frames
    std::deque<std::pair<uint64_t, CopiedBuffer>> queue_;
    // the tags sent and not yet confirmed, ascending (tags are sent in their order):
    // kept in blocks, not a node per message
    std::deque<uint64_t> open_;
    // notes the tag as sent (once)
    void opened(uint64_t tag);
    // forgets the tag, or with multiple every tag up to it
    void forget(uint64_t tag, bool multiple);
    // counted as messages join and leave the queue, never derived from tags
    uint64_t waitingMessages_ = 0;
};

} // namespace AMQP
