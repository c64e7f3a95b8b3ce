#pragma once
// A store connection whose asynchronous engine runs on a thread ("nosql") that runs a
// private event loop. Operations wait until the engine has reported ready or failed,
// then cross into the loop through a wake-up; the engine answers them later, on the loop.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "nosql/connection.h"
#include "nosql/engine.h"
#include "nosql/operation.h"
#include "nosql/queuedconnection.h"
#include "nosql/threadreference.h"

namespace Tavolen::NoSql {

// What every loop-thread connection shares; LoopConnection adds the engine.
class LoopConnectionBase : public QueuedConnection, public Event::SyncHandler, private Operation::Tracker {
public:
    ~LoopConnectionBase() override;

    bool busy() const override { return false; }
    void add(Operation* operation) override;
    void onReady() override;
    void onError(char const* message) override;

    // the private loop on which the engine runs
    Event::Loop* loop() const { return loop_.get(); }

protected:
    LoopConnectionBase(std::unique_ptr<MonitorImpl> monitor, Encoding encoding);

    // the engine is constructed: the loop thread starts
    void launch(Engine* engine);
    // the stop signal and the end of the loop thread; the first step of every destructor
    void stop();
    // has the engine give up its client, at most once (first error or stop signal)
    virtual void release() {}

private:
    void onSynchronize() override;
    void run();
    // arms the wake-up (under the lock) and signals it once
    void arm();
    void releaseOnce();
    void answered(std::uint64_t slot) override;

    std::uint64_t count_ = 0;
    std::unique_ptr<Event::ThreadLoop> loop_;
    Event::SyncWatcher wakeup_;
    bool armed_ = false;
    // the loop thread has ended: later operations fail at once
    bool ended_ = false;
    bool failed_ = false;
    bool released_ = false;
    Engine* engine_ = nullptr;
    std::thread thread_;
    std::uint64_t sequence_ = 0;
    std::uint64_t current_ = 0;
    bool currentAnswered_ = false;
};

// The loop-thread connection over the engine type T, constructed on the caller's
// thread as T(Engine::Owner*, Event::Loop* loop, std::string const& address); what it
// throws leaves this constructor. An engine with a release() member has it called
// once, at its first error or at the stop signal.
template <typename T>
class LoopConnection : public LoopConnectionBase {
public:
    LoopConnection(std::string const& address, std::unique_ptr<MonitorImpl> monitor, Encoding encoding)
        : LoopConnectionBase(std::move(monitor), encoding), engine_(static_cast<Engine::Owner*>(this), loop(), address) {
        launch(&engine_);
    }
    // the thread ends first, then the engine goes (on this thread), then the monitor
    // implementation and the loop
    ~LoopConnection() override { stop(); }

    static Connection::Factory factory(std::string address, Encoding encoding = Encoding()) {
        return [address, encoding](std::unique_ptr<MonitorImpl>& monitor) -> ConnectionImpl* {
            return new LoopConnection(address, std::move(monitor), encoding);
        };
    }

    T& engine() { return engine_; }

private:
    void release() override {
        if constexpr (requires(T& engine) { engine.release(); }) engine_.release();
    }

    T engine_;
};

} // namespace Tavolen::NoSql
