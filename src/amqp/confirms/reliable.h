#pragma once
#include <algorithm>
#include <cstddef>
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
        else if ((flags & mandatory) != 0) results_.add(tag, result, exchange, routingKey);
        else results_.add(tag, result);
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
        // results published by the callbacks below belong to no report of this error
        auto taken = results_.take();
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
        results_.settling(tag, multiple, done);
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
        for (auto& entry : done) results_.erase(entry.first, entry.second);
        // the finalize callbacks run here
        done.clear();
        if (!monitor.valid()) return;
        if (ack) Base::onAck(tag, multiple);
        else Base::onNack(tag, multiple);
    }

    // a returned message is the oldest unconfirmed mandatory one of its exchange and key
    void returned(std::string const& exchange, std::string const& routingKey) {
        if (auto* result = results_.route(exchange, routingKey)) result->markReturned(replyCode_, replyText_);
    }

    // The unconfirmed results by tag, ascending (tags are given in their order), each
    // with the exchange and routing key of a mandatory message until it is returned or
    // confirmed. Kept in one list whose room serves publish after publish: settled
    // entries leave from the front.
    class Results {
    public:
        using Taken = std::vector<std::pair<uint64_t, std::shared_ptr<DeferredPublish>>>;

        size_t size() const { return live_; }

        void add(uint64_t tag, std::shared_ptr<DeferredPublish> const& result) {
            Entry& entry = push(tag, result);
            entry.routed = false;
        }
        void add(uint64_t tag, std::shared_ptr<DeferredPublish> const& result, std::string const& exchange,
                 std::string const& routingKey) {
            Entry& entry = push(tag, result);
            entry.routed = true;
            entry.exchange = exchange;
            entry.routingKey = routingKey;
        }

        // the results that the confirm settles (in the order of their tags); their
        // routes end here, the entries stay until erase
        void settling(uint64_t tag, bool multiple, Taken& done) {
            if (multiple) {
                for (size_t i = head_; i < entries_.size() && entries_[i].tag <= tag; ++i) {
                    Entry& entry = entries_[i];
                    if (!entry.result) continue;
                    entry.routed = false;
                    done.emplace_back(entry.tag, entry.result);
                }
                return;
            }
            if (Entry* entry = find(tag)) {
                entry->routed = false;
                done.emplace_back(entry->tag, entry->result);
            }
        }

        // the result is settled, if it is still the one under its tag
        void erase(uint64_t tag, std::shared_ptr<DeferredPublish> const& result) {
            Entry* entry = find(tag);
            if (!entry || entry->result != result) return;
            entry->result.reset();
            entry->routed = false;
            --live_;
            while (head_ < entries_.size() && !entries_[head_].result) ++head_;
            if (head_ == entries_.size()) {
                entries_.clear();
                head_ = 0;
            } else if (head_ >= 64 && head_ * 2 >= entries_.size()) {
                entries_.erase(entries_.begin(), entries_.begin() + std::ptrdiff_t(head_));
                head_ = 0;
            }
        }

        // the oldest unconfirmed mandatory result of the exchange and key, whose route
        // ends here; null when there is none
        DeferredPublish* route(std::string const& exchange, std::string const& routingKey) {
            for (size_t i = head_; i < entries_.size(); ++i) {
                Entry& entry = entries_[i];
                if (!entry.result || !entry.routed) continue;
                if (entry.exchange != exchange || entry.routingKey != routingKey) continue;
                entry.routed = false;
                return entry.result.get();
            }
            return nullptr;
        }

        // every unconfirmed result, in the order of the tags; none is left here
        std::map<uint64_t, std::shared_ptr<DeferredPublish>> take() {
            std::map<uint64_t, std::shared_ptr<DeferredPublish>> taken;
            for (size_t i = head_; i < entries_.size(); ++i)
                if (entries_[i].result) taken.emplace(entries_[i].tag, std::move(entries_[i].result));
            entries_.clear();
            head_ = 0;
            live_ = 0;
            return taken;
        }

        void clear() {
            // in the order of the tags
            for (size_t i = head_; i < entries_.size(); ++i) entries_[i].result.reset();
            entries_.clear();
            head_ = 0;
            live_ = 0;
        }

    private:
        struct Entry {
            uint64_t tag = 0;
            std::shared_ptr<DeferredPublish> result;
            bool routed = false;
            std::string exchange;
            std::string routingKey;
        };

        Entry& push(uint64_t tag, std::shared_ptr<DeferredPublish> const& result) {
            auto at = entries_.end();
            if (!entries_.empty() && entries_.back().tag >= tag) {
                // (not in the order of the tags: kept in order all the same; a tag given
                // again takes the place of the earlier entry)
                at = std::lower_bound(entries_.begin() + std::ptrdiff_t(head_), entries_.end(), tag,
                                      [](Entry const& entry, uint64_t value) { return entry.tag < value; });
                if (at != entries_.end() && at->tag == tag) {
                    if (!at->result) ++live_;
                    at->result = result;
                    return *at;
                }
            }
            Entry& entry = *entries_.emplace(at);
            entry.tag = tag;
            entry.result = result;
            ++live_;
            return entry;
        }

        Entry* find(uint64_t tag) {
            auto it = std::lower_bound(entries_.begin() + std::ptrdiff_t(head_), entries_.end(), tag,
                                       [](Entry const& entry, uint64_t value) { return entry.tag < value; });
            if (it == entries_.end() || it->tag != tag || !it->result) return nullptr;
            return &*it;
        }

        std::vector<Entry> entries_;
        size_t head_ = 0;
        size_t live_ = 0;
    };

    Results results_;
    int16_t replyCode_ = 0;
    std::string replyText_;
    // what the channel's return callbacks reach; gone with the wrapper
    std::shared_ptr<Reliable*> self_ = std::make_shared<Reliable*>(this);
    // results of messages that were never handed over, kept until their
    // callbacks are installed
    std::vector<std::shared_ptr<DeferredPublish>> failed_;
};

} // namespace AMQP
