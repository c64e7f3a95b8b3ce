#pragma once
// The local recipients (table locals): addresses whose mail goes to a queue of its own
// instead of the inbox. Building the part also declares the queues the rows ask for.
#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <boost/regex_fwd.hpp>
#include "base/json/value.h"

namespace Tavolen::Sql {
class Connection;
class Row;
} // namespace Tavolen::Sql
namespace AMQP {
class Connection;
}

namespace Local {

// The broker settings that shape a queue declaration (rabbitmq-maxpriority,
// rabbitmq-durable, rabbitmq-lazy, rabbitmq-exchange).
struct QueueOptions {
    uint8_t maxPriority = 0;
    bool durable = false;
    bool lazy = false;
    std::string exchange;
};

// The broker connection of one load and its settings; with no connection nothing is
// declared. The frames leave when the owner runs the connection's loop.
struct Broker {
    AMQP::Connection* connection = nullptr;
    QueueOptions options;
};

// One local recipient entry.
class Address {
public:
    enum class Type { exact = 0, fnmatch = 1, substr = 2, regex = 3 };

    // Builds the entry and, when it has a routing key and its queue flag is set,
    // declares that queue (and binds it to the exchange when one is set). A regular
    // expression that does not compile throws.
    Address(Tavolen::Sql::Row const& row, Broker& broker);
    Address(Address const&) = delete;
    Address& operator=(Address const&) = delete;
    virtual ~Address();

    // whether the recipient (UTF-8 text) matches this entry; an expression the engine
    // gives up on (too complex for the text) does not match, logged once per entry
    bool matches(char const* recipient) const;

    int32_t id() const { return id_; }
    Type type() const { return type_; }
    std::string const& incoming() const { return incoming_; }
    // a JSON string with the routing key, or JSON null for the configured local queue
    Tavolen::JSON::Value const& routingkey() const { return routingkey_; }

    // why a routing key cannot name a broker queue; nullptr when it can
    static char const* unfitQueueName(std::string const& name);

private:
    void declare(Broker& broker) const;
    bool regexMatches(char const* recipient) const;

    int32_t id_ = 0;
    Type type_ = Type::exact;
    std::unique_ptr<boost::regex> regex_;
    // set once the engine gave up on this entry's expression (matched from any thread)
    mutable std::atomic<bool> gaveUp_{false};
    std::string incoming_;
    Tavolen::JSON::Value routingkey_;
};

class Addresses {
public:
    // reads every row in result order; a failing query or a bad expression throws
    Addresses(Tavolen::Sql::Connection& connection, Broker& broker);
    Addresses(Addresses const&) = delete;
    Addresses& operator=(Addresses const&) = delete;
    virtual ~Addresses() = default;

    // the first entry, in result order, that the recipient matches; nullptr when none
    Address const* find(char const* recipient) const;
    Address const* find(std::string const& recipient) const { return find(recipient.c_str()); }

    std::list<Address> const& entries() const { return entries_; }

private:
    std::list<Address> entries_;
};

} // namespace Local
