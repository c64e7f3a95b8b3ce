#pragma once
// The messages that members exchange on the cluster exchange: the presence record
// (`Message`) with its sending addresses (`Ips`), and the helpers by which every
// receiver reads members of a message from another instance.
#include <string>
#include "base/json/value.h"
#include "cluster/handler.h"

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

// Whether a member counts as true: JSON true, a non-zero integer, a floating-point
// number whose integer part is not zero, or any string.
bool truth(Tavolen::JSON::Value const& value);
// A member as text: a string as it is, another value as its JSON text, "" for null.
std::string text(Tavolen::JSON::Value const& value);
// An address of the form scheme://user:password@rest with the password left out; other
// text unchanged.
std::string withoutPassword(std::string const& address);

} // namespace Cluster
