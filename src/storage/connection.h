#pragma once
// The application's connections to the message-body store.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>
#include "config/sections/sections.h"
#include "nosql/handler.h"

namespace Tavolen::Event {
class Loop;
}
namespace Tavolen::NoSql {
class Connection;
}

namespace Storage {

class Connection;

// Hears of the failures of the store connections.
class Parent {
public:
    virtual void onError(Connection* connection, char const* message) = 0;

protected:
    ~Parent() = default;
};

// "storage-threads" store connections (at least one) to "storage-address", made on the
// loop; none when the address is empty. The connections never keep the loop running.
class Connection : private Tavolen::NoSql::Monitor {
public:
    // the ids, when given, own the files that a directory store writes; throws
    // std::runtime_error for an address that no store takes
    Connection(Tavolen::Event::Loop* loop, Config::Storage const& settings, Parent* parent,
               std::optional<std::pair<std::uint32_t, std::uint32_t>> ids = std::nullopt);
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    ~Connection() override;

    std::vector<std::unique_ptr<Tavolen::NoSql::Connection>> const& connections() const { return connections_; }
    Config::Storage const& settings() const { return settings_; }

private:
    void onConnected(Tavolen::NoSql::Connection*) override {}
    void onError(Tavolen::NoSql::Connection*, char const* message) override;

    Tavolen::Event::Loop* loop_;
    Config::Storage settings_;
    Parent* parent_;
    std::vector<std::unique_ptr<Tavolen::NoSql::Connection>> connections_;
};

} // namespace Storage
