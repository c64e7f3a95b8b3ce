#pragma once
// A store connection whose blocking engine runs on a worker thread of its own
// ("nosql"). The worker sleeps until operations come, takes the whole queue as one
// batch, executes it in order and calls the engine's flush once per batch.
#include <sys/types.h>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "nosql/connection.h"
#include "nosql/engine.h"
#include "nosql/operation.h"
#include "nosql/queuedconnection.h"
#include "nosql/threadreference.h"

namespace Tavolen::NoSql {

// What every worker-thread connection shares; ThreadConnection adds the engine type.
class ThreadConnectionBase : public QueuedConnection, private Operation::Tracker {
public:
    ~ThreadConnectionBase() override;

    bool busy() const override { return busy_.load(std::memory_order_acquire) != 0; }
    void add(Operation* operation) override;
    void onReady() override;
    void onError(char const* message) override;

    std::string const& address() const { return address_; }

protected:
    ThreadConnectionBase(std::string address, std::unique_ptr<MonitorImpl> monitor, Encoding encoding);

    // starts the worker; the ids, when given, become its file-system user and group
    template <typename Main>
    void launch(Main main) {
        thread_ = std::thread([this, main] {
            if (prepare()) main();
            else failing();
        });
    }
    // the stop signal and the end of the worker; the first step of every destructor
    void stop();

    // executes batches until the stop signal (true) or until the engine throws (false:
    // the batch's unanswered operations still wait for failing())
    bool serve(Engine& engine);
    // after an engine broke down: its batch's unanswered operations fail
    void failBatch();
    // executes nothing: every taken operation fails, until the stop signal
    void failing();
    // the error of an exception that escaped the engine
    void broken(std::exception_ptr error);

    std::optional<std::pair<uid_t, gid_t>> ids_;

private:
    // names the thread and sets the ids; false (after reporting) when they cannot be set
    bool prepare();
    // waits for work; moves the queue into the batch and returns the remainder
    std::uint64_t take();
    void answered(std::uint64_t slot) override;

    std::string address_;
    std::atomic<std::int64_t> busy_{0};
    std::uint64_t queued_ = 0;
    std::condition_variable signal_;
    std::thread thread_;
    // the batch being executed (worker only): null where answered
    std::vector<Operation*> batch_;
    std::size_t position_ = 0;
};

// The worker-thread connection over the engine type T, which is constructed on the
// worker as T(Engine::Owner*, std::string const& address).
template <typename T>
class ThreadConnection : public ThreadConnectionBase {
public:
    ThreadConnection(std::string address, std::unique_ptr<MonitorImpl> monitor, Encoding encoding)
        : ThreadConnectionBase(std::move(address), std::move(monitor), encoding) {
        launch([this] { main(); });
    }
    // the worker sets its file-system user id, then its group id, before the engine
    ThreadConnection(std::string address, uid_t user, gid_t group, std::unique_ptr<MonitorImpl> monitor,
                     Encoding encoding)
        : ThreadConnectionBase(std::move(address), std::move(monitor), encoding) {
        ids_.emplace(user, group);
        launch([this] { main(); });
    }
    ~ThreadConnection() override { stop(); }

    // a factory for Connection
    static Connection::Factory factory(std::string address, Encoding encoding = Encoding()) {
        return [address, encoding](std::unique_ptr<MonitorImpl>& monitor) -> ConnectionImpl* {
            return new ThreadConnection(address, std::move(monitor), encoding);
        };
    }

private:
    void main() {
        std::optional<T> engine;
        bool stopped = false;
        try {
            engine.emplace(static_cast<Engine::Owner*>(this), address());
            stopped = serve(*engine);
        } catch (...) {
            // the engine goes first (it may still answer what it held back), then the
            // error, then whatever of the batch is left fails
            engine.reset();
            broken(std::current_exception());
        }
        if (!stopped) failing();
    }
};

} // namespace Tavolen::NoSql
