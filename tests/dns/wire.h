#pragma once
// Small builders of DNS messages in wire form for the tests.
#include <cstdint>
#include <string>
#include <vector>

namespace Testing::Wire {

using Bytes = std::vector<unsigned char>;

void put16(Bytes& out, unsigned int value);
void put32(Bytes& out, unsigned int value);
// a name in uncompressed wire form ("" or "." is the root)
void name(Bytes& out, std::string const& text);
// a header: id, flag bytes 2 and 3, section counts
Bytes header(unsigned int id, unsigned char flags2, unsigned char flags3, unsigned int qd, unsigned int an,
             unsigned int ns, unsigned int ar);
// a resource record with an uncompressed owner name
void record(Bytes& out, std::string const& owner, unsigned int type, unsigned int ttl, Bytes const& rdata,
            unsigned int dnsclass = 1);

// What a test server sends back for a request.
struct Reply {
    int rcode = 0;
    bool truncated = false;
    // A records (dotted quads) for the question name
    std::vector<std::string> addresses;
    // a TXT record of this many bytes of text (0: none)
    std::size_t txt = 0;
    // a different identifier (for answers that must be ignored)
    int id = -1;
    // another question name (for answers that must be ignored)
    std::string question;
};

// An answer to the request (header and first question taken from it).
Bytes answer(Bytes const& request, Reply const& reply);
// the question name of a request in presentation form (no trailing dot)
std::string questionName(Bytes const& request);
unsigned int questionType(Bytes const& request);

} // namespace Testing::Wire
