#pragma once
// The fixed set of publishers of the server with what they share (the outbox table and
// the delay-queue statistics), and the round-robin choice of one publisher per call.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>
#include "rabbit/common/outboxes.h"
#include "rabbit/clients/publisher.h"
#include "rabbit/clients/statistics.h"

namespace Rewrites {
class Settings;
}

namespace Rabbit {

class QueueRecord;

class Publishers {
public:
    // rabbitmq-publishers publishers (at least one), each with its thread. With a record,
    // the publishers keep it up to date and take up, in turn, the temporary queues that
    // earlier runs left in it (their names are held before any queue of this run can
    // want them).
    Publishers(Parent* parent, Watchers& watchers, Storage::Connection* storage, Email::AttemptLog* attempts,
               ReceivedLog* received, Config::Rabbit const& rabbit, Config::Email const& email,
               std::shared_ptr<Rewrites::Settings const> rewrites, QueueRecord* record = nullptr);
    Publishers(Publishers const&) = delete;
    Publishers& operator=(Publishers const&) = delete;
    // the publishers (asked to end together, then each waits for its confirms, within
    // its bounds), then the statistics
    virtual ~Publishers();

    // any thread: the next publisher in turn (the counter goes up first)
    Publisher& next();
    // the publisher at the current position, without moving on
    Publisher& current();
    // main loop: new rewrite settings for every publisher
    void assign(std::shared_ptr<Rewrites::Settings const> rewrites);
    // any thread: the server stops; every publisher lets the outcomes the broker refused
    // go (Publisher::release)
    void release();
    // any thread: every publisher winds up now (Publisher::stop), within its bounds: what
    // waits for their confirms (an injected document) hears the outcome before they go
    void stop();

    size_t size() const { return publishers_.size(); }
    Publisher& operator[](size_t index) { return *publishers_.at(index); }
    Outboxes const& outboxes() const { return outboxes_; }
    Statistics& statistics() { return statistics_; }

private:
    std::vector<std::unique_ptr<Publisher>> publishers_;
    std::atomic<uint64_t> turn_{0};
    uint64_t count_;
    Outboxes outboxes_;
    Statistics statistics_;
};

} // namespace Rabbit
