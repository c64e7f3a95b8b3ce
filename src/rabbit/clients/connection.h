#pragma once
// The application's side of the broker: owns the publishers set and the outbox
// consumers (each a thread with its own connection) and is their parent. Consumed
// messages cross from the consumer threads to the main loop through one guarded list;
// there each goes to its handler, or back to the outbox through the delay queues when
// its next attempt is a second or more away. The consumers' prefetch follows what the
// temporary queues hold in memory; broker failures and the end of the consumers go on
// to the application.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "base/event/watchers.h"
#include "rabbit/clients/consumer.h"
#include "rabbit/common/interfaces.h"
#include "rabbit/clients/publishers.h"
#include "rabbit/common/watchers.h"
#include "status/core/clock.h"
#include "status/core/counter.h"

namespace Rewrites {
class Settings;
}

namespace Rabbit {

// Runs a job of the delivery state on the SMTP worker pool.
class Workers {
public:
    virtual void run(Threads::Worker* worker) = 0;

protected:
    ~Workers() = default;
};

class Connection : public Parent, public Tavolen::Event::SyncHandler {
public:
    // main thread; the consumers start paused. workers, storage, the logs and the record
    // of temporary queues (see Publishers) may be null.
    Connection(Tavolen::Event::Loop* loop, ExtendedHandler* handler, Workers* workers,
               Storage::Connection* storage, Config::Rabbit const& rabbit, Config::Email const& email,
               Email::AttemptLog* attempts = nullptr, ReceivedLog* received = nullptr,
               std::shared_ptr<Rewrites::Settings const> rewrites = nullptr, QueueRecord* record = nullptr);
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    // main thread, after the main loop: messages still handed over are released first
    // (their consumers settle them), then the consumers, then the publishers
    ~Connection() override;

    // Parent (any thread, but emit(Worker) on the main thread)
    void reserve(int count) override;
    void emit(Threads::Worker* worker) override;
    void emit(Rabbit::Handler* handler, std::shared_ptr<Email::Message>&& message) override;
    void report(char const* message) override;
    void finish() override;
    void withhold(std::string const& queue, int count) override;

    // main thread: messages for the handler still waiting here go back to the outbox
    void remove(Rabbit::Handler* handler);
    // the same, only for messages that came from one of the sources (a parking place's
    // own temporary queues: other places share the handler)
    void remove(Rabbit::Handler* handler, std::set<Email::Handler const*> const& sources);

    // main thread: the consuming switch
    void resume();
    void pause();
    void stop();

    // main thread, before the teardown: called between the end of the publishers and the
    // end of the consumers, for whoever still holds messages (the send log) to let go of
    // them while the consumers they settle with exist
    void beforeConsumersEnd(std::function<void()> settle) { settle_ = std::move(settle); }

    Publishers& publishers() { return *publishers_; }
    Watchers& watchers() { return watchers_; }
    std::list<Consumer>& consumers() { return consumers_; }
    int32_t reserved() const { return reserved_.load(); }
    Config::Rabbit const& rabbit() const { return rabbit_; }
    uint64_t consumed() const { return consumed_.value(); }
    uint64_t rescheduled() const { return rescheduled_.value(); }

    // the prefetch of each consumer for the reserved count
    static int64_t share(uint64_t consumers, uint64_t qos, int64_t reserved);

    // main thread: whether an outcome of the message would go to a queue that the
    // publishers hold outcomes for (one that it names: a queue of every message's
    // outcomes pauses the intake instead)
    bool holds(Email::Message const& message) const;
    // the seconds a message is put off for while its outcome's queue refuses publishes
    static constexpr long putOff = 4;

private:
    void onSynchronize() override;
    void onConsumed(Consumed& consumed);
    void updateQos();

    ExtendedHandler* handler_;
    Config::Rabbit const& rabbit_;
    Email::AttemptLog* attempts_;
    ReceivedLog* received_;
    Watchers watchers_;
    int32_t state_ = 0;
    Status::Clock clock_;
    Status::Counter<60> consumed_, rescheduled_;
    Tavolen::Event::SyncWatcher wakeup_;
    std::mutex lock_;
    std::vector<Consumed> handover_;
    // main thread: an emptied hand-over list, kept for the next exchange (up to a size)
    std::vector<Consumed> spare_;
    static constexpr size_t spareKept = 4096;
    std::string error_;
    std::atomic<int64_t> live_{0};
    std::atomic<int32_t> reserved_{0};
    std::unique_ptr<Publishers> publishers_;
    std::list<Consumer> consumers_;
    std::function<void()> settle_;
    Workers* workers_;
    bool closed_ = false;
    // messages whose outcome a publisher holds, by the queue that refused it (under the
    // lock); on the main thread whether the consumers were paused for them (a queue of
    // every message's outcomes) and the queues that messages name among them
    std::map<std::string, int64_t> withheld_;
    bool holding_ = false;
    std::set<std::string> named_;
    // messages put off for them since the last warning (at most once a minute)
    uint64_t putOffs_ = 0;
    std::chrono::steady_clock::time_point warned_{};
    bool warnedOnce_ = false;
};

} // namespace Rabbit
