#pragma once
// The web server's host in the running program: the application, and the reload
// notices of changed configuration. A notice is recorded and handed to the function the
// application gives (the cluster's publish, which reaches every member, this one
// included; a local reload without a cluster connection). Revivals go to the delivery
// state through the function the application gives.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include "web/context/context.h"
#include "web/context/revival.h"
#include "web/views/liveviews.h"

namespace Web {

class LocalHost : public Host {
public:
    LocalHost(Application* application, std::function<void(Database::UpdateFlag const&)> reload)
        : application_(application), reload_(std::move(reload)) {}

    Application* application() override { return application_; }
    Rabbit::Publishers* publishers() override { return publishers_; }
    // before the server starts
    void publishers(Rabbit::Publishers* value) { publishers_ = value; }
    Notifications::Context* notifications() override { return notifications_; }
    // once the sender exists (main thread)
    void notifications(Notifications::Context* value) { notifications_ = value; }
    // before the server starts
    void reviver(std::function<void(Revival const&)> value) { revive_ = std::move(value); }
    void revive(Revival const& revival) override {
        if (revive_) revive_(revival);
    }
    LiveState const* live() override { return live_.get(); }
    void live(LiveState const& state) { live_ = std::make_unique<LiveState>(state); }
    // the latest notices kept (for a look at what was published lately)
    static constexpr std::size_t kept = 64;
    void publish(Database::UpdateFlag const& flags) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (published_.size() >= kept) published_.pop_front();
            published_.push_back(flags);
        }
        if (reload_) reload_(flags);
    }
    // the latest notices published, oldest first (at most `kept`)
    std::vector<Database::UpdateFlag> published() const {
        std::lock_guard<std::mutex> guard(lock_);
        return std::vector<Database::UpdateFlag>(published_.begin(), published_.end());
    }

private:
    Application* application_;
    Rabbit::Publishers* publishers_ = nullptr;
    Notifications::Context* notifications_ = nullptr;
    std::unique_ptr<LiveState> live_;
    std::function<void(Database::UpdateFlag const&)> reload_;
    std::function<void(Revival const&)> revive_;
    mutable std::mutex lock_;
    std::deque<Database::UpdateFlag> published_;
};

} // namespace Web
