#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "amqp/core/channelimpl.h"
#include "amqp/confirms/deferredpublish.h"
#include "amqp/deferred/deferredrecall.h"
#include "amqp/core/flags.h"
#include "amqp/confirms/tagger.h"
#include "amqp/core/watchable.h"

namespace AMQP {

// A confirm wrapper that gives every published message a result of its own.
// Base is Tagger or a class derived from it (Throttle).
template <typename Base = Tagger>
class Reliable : public Base {
public:
    template <typename... Arguments>
    explicit Reliable(Arguments&&... arguments) : Base(std::forward<Arguments>(arguments)...) {}

    // Takes the channel's one receiver of returned messages: a mandatory message that the
    // broker hands back (it could route it to no queue) is then reported returned and
    // lost instead of acknowledged. The broker returns a message before it acknowledges
    // it, and returns come in the order of the publishes.
    void trackReturns() {
        std::weak_ptr<Reliable*> weak = self_;
        this->channel_->recall()
            .onReturned([weak](int16_t replyCode, std::string const& replyText) {
                if (auto self = weak.lock()) {
                    (*self)->replyCode_ = replyCode;
                    (*self)->replyText_ = replyText;
                }
            })
            .onBegin([weak](std::string const& exchange, std::string const& routingKey) {
                if (auto self = weak.lock()) (*self)->returned(exchange, routingKey);
            });
    }

    ~Reliable() override {
        // finalize callbacks only
        routes_.clear();
        results_.clear();
        failed_.clear();
    }

    // The result stays valid until it is reported, or the Reliable is destroyed;
    // install the callbacks at once. A message that could not be handed over
    // gets a result that is failed from the start: it is never acknowledged and
    // is not counted as unconfirmed.
    DeferredPublish& publish(std::string const& exchange, std::string const& routingKey, Envelope const& envelope,
                             int flags = 0) {
        pruneFailed();
        uint64_t tag = Base::publish(exchange, routingKey, envelope, flags);
        auto result = std::make_shared<DeferredPublish>(tag == 0);
        if (tag == 0) failed_.push_back(result);
        else results_[tag] = result;
        if (tag != 0 && (flags & mandatory) != 0) routes_[tag] = {exchange, routingKey};
        return *result;
    }

    uint64_t unacknowledged() const override { return results_.size(); }

protected:
    void onAck(uint64_t tag, bool multiple) override {
        confirm(tag, multiple, true);
    }

    void onNack(uint64_t tag, bool multiple) override {
        confirm(tag, multiple, false);
    }

    void reportError(char const* message) override {
        Monitor monitor(this);
        failed_.clear();
        routes_.clear();
        // results published by the callbacks below belong to no report of this error
        auto taken = std::move(results_);
        results_.clear();
        for (auto& entry : taken) {
            entry.second->reportLost();
            if (!monitor.valid()) return;
            entry.second->reportError(message);
            if (!monitor.valid()) return;
        }
        Base::reportError(message);
        if (!monitor.valid()) return;
        // the finalize callbacks, in the order of the tags
        while (!taken.empty()) taken.erase(taken.begin());
    }

private:
    // Releases the failed results whose lost report has been delivered: their
    // callbacks are installed, so no reference to them is needed any longer.
    void pruneFailed() {
        std::erase_if(failed_, [](auto const& result) { return !result->lostPending(); });
    }

    void confirm(uint64_t tag, bool multiple, bool ack) {
        Monitor monitor(this);
        failed_.clear();
        std::vector<std::pair<uint64_t, std::shared_ptr<DeferredPublish>>> done;
        if (multiple) {
            for (auto it = results_.begin(); it != results_.end() && it->first <= tag; ++it) done.emplace_back(*it);
        } else {
            auto it = results_.find(tag);
            if (it != results_.end()) done.emplace_back(*it);
        }
        for (auto& entry : done) routes_.erase(entry.first);
        for (auto& entry : done) {
            if (ack && entry.second->returned()) {
                entry.second->reportReturned();
                if (!monitor.valid()) return;
                entry.second->reportLost();
            } else if (ack) {
                entry.second->reportAck();
            } else {
                entry.second->reportNack();
                if (!monitor.valid()) return;
                entry.second->reportLost();
            }
            if (!monitor.valid()) return;
        }
        for (auto& entry : done) {
            auto it = results_.find(entry.first);
            if (it != results_.end() && it->second == entry.second) results_.erase(it);
        }
        // the finalize callbacks run here
        done.clear();
        if (!monitor.valid()) return;
        if (ack) Base::onAck(tag, multiple);
        else Base::onNack(tag, multiple);
    }

    // a returned message is the oldest unconfirmed mandatory one of its exchange and key
    void returned(std::string const& exchange, std::string const& routingKey) {
        for (auto it = routes_.begin(); it != routes_.end(); ++it) {
            if (it->second.first != exchange || it->second.second != routingKey) continue;
            auto result = results_.find(it->first);
            if (result != results_.end()) result->second->markReturned(replyCode_, replyText_);
            routes_.erase(it);
            return;
        }
    }

    std::map<uint64_t, std::shared_ptr<DeferredPublish>> results_;
    // exchange and routing key of the unconfirmed mandatory messages that were not returned
    std::map<uint64_t, std::pair<std::string, std::string>> routes_;
    int16_t replyCode_ = 0;
    std::string replyText_;
    // what the channel's return callbacks reach; gone with the wrapper
    std::shared_ptr<Reliable*> self_ = std::make_shared<Reliable*>(this);
    // results of messages that were never handed over, kept until their
    // callbacks are installed
    std::vector<std::shared_ptr<DeferredPublish>> failed_;
};

} // namespace AMQP
