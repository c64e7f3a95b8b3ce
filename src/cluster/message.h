#pragma once
// The messages that members exchange on the cluster exchange: the presence record
// (`Message`) with its sending addresses (`Ips`), and the helpers by which every
// receiver reads members of a message from another instance.
#include <cstdint>
#include <string>
#include "base/json/value.h"
#include "cluster/handler.h"

namespace AMQP {
class Address;
}

namespace Cluster {

// The "ips" object: one member per active sending address, the address as text, the
// host name or null as value.
class Ips : public Tavolen::JSON::Value {
public:
    explicit Ips(Addresses const& addresses);
};

// The presence record: "id", "ips", "amqp", "verify", "exchange", "outbox", "url",
// "close", "database", "storage", "hello", "host", "secure" and, when the URL names
// one, "port".
class Message : public Tavolen::JSON::Value {
public:
    Message(std::string const& id, Profile const& profile, Addresses const& addresses, bool close, bool hello);
};

// One message taken from the cluster exchange, kept whole up to a bound and parsed in one
// go when it is complete, so that a record of many addresses (an object of as many
// members) costs time in proportion to them.
class Delivery {
public:
    explicit Delivery(std::uint64_t bound) : bound_(bound) {}

    // the broker's size of the next message; false when it is above the bound, and the
    // message is then passed over
    bool start(std::uint64_t bytes);
    void add(char const* data, std::uint64_t size);
    // the message read, null when it was passed over, empty or no JSON; `read` (when
    // given) tells whether there was text to parse
    Tavolen::JSON::Value finish(bool* read = nullptr);

private:
    std::uint64_t bound_;
    std::string body_;
    bool skipping_ = false;
};

// The broker address as the presence record's "amqp" writes it: the address's text,
// with the "/" that ends its host also for the default virtual host
// ("amqp://user:password@host:port/").
std::string recordAddress(AMQP::Address const& address);

// Whether a member counts as true: JSON true, a non-zero integer, a floating-point
// number whose integer part is not zero, or any string.
bool truth(Tavolen::JSON::Value const& value);
// A member as text: a string as it is, another value as its JSON text, "" for null.
std::string text(Tavolen::JSON::Value const& value);
// An address of the form scheme://user:password@rest with the password left out; other
// text unchanged.
std::string withoutPassword(std::string const& address);

} // namespace Cluster
