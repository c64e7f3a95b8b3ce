/*
 * Opens the configured store connections on one loop and passes their failures to the parent, when
 * there is one. Each connection put in the list goes with one unref of the loop and each one taken
 * out with one ref, so the loop's count is back where it was once the object is gone.
 */
#include "storage/connection.h"
#include <algorithm>
#include "base/event/loop.h"
#include "nosql/connection.h"

namespace Storage {

Connection::Connection(Tavolen::Event::Loop* loop, Config::Storage const& settings, Parent* parent,
                       std::optional<std::pair<std::uint32_t, std::uint32_t>> ids)
    : loop_(loop), settings_(settings), parent_(parent) {
    Tavolen::NoSql::Monitor* monitor = this;
    if (settings_.address().empty()) return;
    auto count = std::max<std::int64_t>(1, settings_.threads());
    char const* address = settings_.address().c_str();
    try {
        for (std::int64_t i = 0; i < count; ++i) {
            if (ids) connections_.push_back(std::make_unique<Tavolen::NoSql::Connection>(
                         loop, address, ids->first, ids->second, monitor));
            else connections_.push_back(std::make_unique<Tavolen::NoSql::Connection>(loop, address, monitor));
            // its event watcher alone must not keep the loop running
            loop_->unref();
        }
    } catch (...) {
        // The destructor does not run when the constructor throws, so the unrefs made so far are
        // taken back here.
        while (!connections_.empty()) {
            loop_->ref();
            connections_.pop_back();
        }
        throw;
    }
}

Connection::~Connection() {
    while (!connections_.empty()) {
        loop_->ref();
        connections_.pop_back();
    }
}

void Connection::onError(Tavolen::NoSql::Connection*, char const* message) {
    if (parent_) parent_->onError(this, message);
}

} // namespace Storage
