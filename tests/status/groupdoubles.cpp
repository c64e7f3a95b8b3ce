/*
 * Builds input for the group tests: MX answers encoded as wire bytes, address lists merged through
 * two passes, and error rules with a preset hit count.
 */
#include "groupdoubles.h"
#include "dns/core/message.h"
#include "wire.h"

namespace GroupsTest {

using namespace Testing::Wire;

Tavolen::Dns::MxRecords mxrecords(std::vector<std::pair<int, std::string>> const& records) {
    // The answer count must match the records appended below: two pairs give a count of 2 and two
    // records of type 15, MX.
    Bytes out = header(1, 0x81, 0x80, 0, unsigned(records.size()), 0, 0);
    for (auto const& [preference, name] : records) {
        Bytes data;
        put16(data, unsigned(preference));
        Testing::Wire::name(data, name);
        record(out, "example.test", 15, 300, data);
    }
    DNS::Response response(out.data(), out.size());
    return Tavolen::Dns::MxRecords(response);
}

Identifier::Ips ips(std::vector<std::string> const& addresses, double now, std::uint32_t ttl, char const* server) {
    Identifier::Ips result;
    for (auto const& address : addresses)
        result.update(host(server), Tavolen::Dns::IpAddress(address.c_str()), 10, 0, ttl, now);
    // sorted the way answers are merged
    Identifier::Ips sorted;
    sorted.add(result, now);
    return sorted;
}

void Group::block(uint64_t id, uint64_t hits) {
    Local::Error rule;
    rule.id = id;
    blocks_.process("", rule);
    // Relies on process leaving this rule's entry last in owned().
    blocks_.owned().back().hits = hits;
}

} // namespace GroupsTest
