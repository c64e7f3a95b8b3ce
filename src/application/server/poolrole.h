#pragma once
// The switchboard's way to the SMTP worker pool. The limit of incoming connections is
// reported on the worker thread that reached it, so pause can come from any thread at
// any time, also while the pool is still being built or already being torn down: the
// pool is reached under a lock, and the owner detaches it before destroying it.
#include <memory>
#include <mutex>
#include "application/server/switchboard.h"

template <typename Pool>
class PoolRole : public Switchboard::Workers {
public:
    // main thread: the pool once it is built, null before it goes
    void attach(Pool* pool) {
        std::lock_guard<std::mutex> guard(lock_);
        pool_ = pool;
    }

    Pool* pool() const {
        std::lock_guard<std::mutex> guard(lock_);
        return pool_;
    }

    void assign(std::shared_ptr<Database::Snapshot> const& snapshot) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (pool_) pool_->assign(snapshot);
    }
    void stop() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (pool_) pool_->stop();
    }
    void pause() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (pool_) pool_->pause();
    }
    void resume() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (pool_) pool_->resume();
    }

private:
    mutable std::mutex lock_;
    Pool* pool_ = nullptr;
};
