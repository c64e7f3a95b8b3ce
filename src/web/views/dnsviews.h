#pragma once
// The DNS views of the management interface, both on a request worker with blocking
// lookups on fresh resolver settings from the context (Context::resolver): /dns answers
// the mail exchangers, the addresses or the exchangers' addresses of a name; /dkimkey
// answers one DKIM key row with its public half and its patterns, and checks the key
// against the record DNS publishes (the outcome of that lookup goes to the log only).
// Names from the request are looked up only once they pass the strict host-name rules;
// every query is bounded by the resolver's time-out and attempts and by the size of a
// DNS message. No private key is answered or logged.
#include "base/json/value.h"
#include "http/server/header.h"

namespace Tavolen::Sql {
class Row;
}

namespace Web {

class Context;
class Connection;

// the answer of /dns: always an array
class DnsData : public Tavolen::JSON::Value {
public:
    // looks up (blocking) what the type asks: "mx", "ips" or "mxips"; any other type
    // and every failure give the empty array
    DnsData(Context* context, char const* query, char const* type);
    ~DnsData() override;
};

// one dkim_keys row as the key view shows it: the columns without "privatekey",
// "expire" as UTC text (absent for 0), "priority" a number, "enabled" a boolean, and
// "publickey" (PEM) or, for a key that cannot be read, "error"
class DkimKeyData : public Tavolen::JSON::Value {
public:
    explicit DkimKeyData(Tavolen::Sql::Row const& row);
    ~DkimKeyData() override;
};

void handle_get_dns(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_dkimkey(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);

} // namespace Web
