/*
 * Builds the configured number of publishers around one shared outbox table and one statistics
 * object, then spreads over them the queue names an earlier run left in the record. Callers reach
 * a publisher through an atomic turn counter, while stopping, releasing and new rewrite settings
 * go to each publisher in order.
 */
#include "rabbit/clients/publishers.h"
#include <algorithm>
#include "config/sections/rabbit.h"
#include "rabbit/clients/record.h"
#include "rabbit/clients/tempqueue.h"

namespace Rabbit {

Publishers::Publishers(Parent* parent, Watchers& watchers, Storage::Connection* storage,
                       Email::AttemptLog* attempts, ReceivedLog* received, Config::Rabbit const& rabbit,
                       Config::Email const& email, std::shared_ptr<Rewrites::Settings const> rewrites,
                       QueueRecord* record)
    : count_(std::max<uint64_t>(1, rabbit.publishers())), outboxes_(rabbit.outbox()), statistics_(outboxes_, watchers) {
    for (uint64_t i = 0; i < count_; ++i)
        publishers_.push_back(std::make_unique<Publisher>(parent, outboxes_, &statistics_, watchers, storage,
                                                          attempts, received, rabbit, email, rewrites, record));
    if (!record) return;
    size_t turn = 0;
    // A name that cannot be acquired is skipped and uses up no turn, so the names taken still
    // spread evenly from publisher 0.
    for (auto const& name : record->left())
        if (Locks::instance().acquire(name)) publishers_[turn++ % publishers_.size()]->takeUp(name);
}

Publishers::~Publishers() {
    // all of them wind up at once, each within its bounds; then they go in order, and
    // the statistics and the outbox table after them
    stop();
    // Members are destroyed in reverse order of declaration, which would end the statistics and
    // outboxes before the publishers that were given them, hence the explicit reset.
    for (auto& publisher : publishers_) publisher.reset();
}

void Publishers::stop() {
    for (auto& publisher : publishers_) publisher->stop();
}

void Publishers::release() {
    for (auto& publisher : publishers_) publisher->release();
}

// With three publishers the first calls give 1, 2, 0, as the counter rises before the modulo.
Publisher& Publishers::next() { return *publishers_.at(size_t(++turn_ % count_)); }

Publisher& Publishers::current() { return *publishers_.at(size_t(turn_.load() % count_)); }

void Publishers::assign(std::shared_ptr<Rewrites::Settings const> rewrites) {
    for (auto& publisher : publishers_) publisher->rewrites(rewrites);
}

} // namespace Rabbit
