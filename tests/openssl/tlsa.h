#pragma once
// TLSA records as a lookup delivers them, parsed from an answer built here, with or
// without the authenticated-data bit.
#include <string>
#include <vector>
#include "dns/core/message.h"
#include "dns/resolver/resources.h"

namespace TlsaAnswers {

struct Tlsa {
    unsigned char usage, selector, matching;
    std::string data;
};

inline Tavolen::Dns::TlsaRecords records(std::vector<Tlsa> const& tlsa, bool authenticated) {
    // header: id 1, a recursive answer (AD bit as asked), no question
    std::vector<unsigned char> message{0, 1, 0x81, static_cast<unsigned char>(authenticated ? 0xa0 : 0x80), 0, 0};
    auto put16 = [&](std::size_t value) {
        message.push_back(static_cast<unsigned char>(value >> 8));
        message.push_back(static_cast<unsigned char>(value));
    };
    put16(tlsa.size());
    put16(0);
    put16(0);
    for (auto const& record : tlsa) {
        // owner _25._tcp.mx.example.test, type 52, class 1, ttl 300
        for (std::string label : {"_25", "_tcp", "mx", "example", "test"}) {
            message.push_back(static_cast<unsigned char>(label.size()));
            message.insert(message.end(), label.begin(), label.end());
        }
        message.push_back(0);
        put16(52);
        put16(1);
        put16(0);
        put16(300);
        put16(3 + record.data.size());
        message.push_back(record.usage);
        message.push_back(record.selector);
        message.push_back(record.matching);
        message.insert(message.end(), record.data.begin(), record.data.end());
    }
    DNS::Response response(message.data(), message.size());
    return Tavolen::Dns::TlsaRecords(response);
}

} // namespace TlsaAnswers
