/*
 * Builds DNS messages byte by byte for the tests and reads the question back out of a request. The
 * number and name writers append to a buffer the caller owns, and the header and record builders
 * are made from them. answer() joins both sides: it locates the question, derives the header from
 * the request and appends the records asked for. Section counts are written before the records, so
 * they have to be known in advance.
 */
#include "wire.h"
#include <arpa/inet.h>
#include <stdexcept>
#include "base/logging/global.h"

namespace {
// The process log starts its thread during static initialisation, and that
// thread names itself through statics that a quickly ending test binary may
// already be destroying. Waiting here until the thread is past that keeps the
// short test binaries of this module clear of the race.
struct LogReady {
    LogReady() { Global::log.flush(); }
} logReady;
} // namespace

namespace Testing::Wire {

void put16(Bytes& out, unsigned int value) {
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

// High half first, which gives network byte order: 0x01020304 becomes 1, 2, 3, 4.
void put32(Bytes& out, unsigned int value) {
    put16(out, value >> 16);
    put16(out, value & 0xffff);
}

// Each label is written behind its length and a zero byte ends the name: "x.example" becomes 1, x,
// 7, example, 0. Labels have to stay within 63 bytes, which is not checked here.
void name(Bytes& out, std::string const& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string::npos) dot = text.size();
        out.push_back(static_cast<unsigned char>(dot - start));
        out.insert(out.end(), text.begin() + long(start), text.begin() + long(dot));
        start = dot + 1;
    }
    out.push_back(0);
}

Bytes header(unsigned int id, unsigned char flags2, unsigned char flags3, unsigned int qd, unsigned int an,
             unsigned int ns, unsigned int ar) {
    Bytes out;
    put16(out, id);
    out.push_back(flags2);
    out.push_back(flags3);
    put16(out, qd);
    put16(out, an);
    put16(out, ns);
    put16(out, ar);
    return out;
}

// The data length is taken from rdata, which has to be a buffer other than out, since out grows
// while it is written.
void record(Bytes& out, std::string const& owner, unsigned int type, unsigned int ttl, Bytes const& rdata,
            unsigned int dnsclass) {
    name(out, owner);
    put16(out, type);
    put16(out, dnsclass);
    put32(out, ttl);
    put16(out, unsigned(rdata.size()));
    out.insert(out.end(), rdata.begin(), rdata.end());
}

namespace {

// the end of the first question of a request
std::size_t questionEnd(Bytes const& request) {
    std::size_t position = 12;
    while (position < request.size() && request[position] != 0) position += request[position] + 1u;
    // Skips the zero byte that ends the name, then two bytes each of type and class. For x.example
    // the walk goes 12, 14, 22, and the question ends at 27.
    position += 1 + 4;
    if (position > request.size()) throw std::runtime_error("request too short");
    return position;
}

} // namespace

std::string questionName(Bytes const& request) {
    std::string result;
    std::size_t position = 12;
    while (position < request.size() && request[position] != 0) {
        if (!result.empty()) result += '.';
        result.append(reinterpret_cast<char const*>(&request[position + 1]), request[position]);
        position += request[position] + 1u;
    }
    return result;
}

unsigned int questionType(Bytes const& request) {
    std::size_t end = questionEnd(request);
    return unsigned(request[end - 4] << 8 | request[end - 3]);
}

Bytes answer(Bytes const& request, Reply const& reply) {
    std::size_t end = questionEnd(request);
    unsigned int id = reply.id >= 0 ? unsigned(reply.id) : unsigned(request[0] << 8 | request[1]);
    unsigned int records = unsigned(reply.addresses.size()) + (reply.txt ? 1u : 0u);
    // The mask 0x79 keeps the opcode and the recursion-desired bit of the request and clears the
    // rest; 0x80 marks a response. A request byte of 0x01 gives 0x81, or 0x83 when truncated.
    unsigned char flags2 = static_cast<unsigned char>(0x80 | (request[2] & 0x79) | (reply.truncated ? 0x02 : 0));
    unsigned char flags3 = static_cast<unsigned char>(0x80 | (reply.rcode & 0x0f));
    Bytes out = header(id, flags2, flags3, 1, records, 0, 0);
    std::string owner = reply.question.empty() ? questionName(request) : reply.question;
    name(out, owner);
    out.insert(out.end(), request.begin() + long(end) - 4, request.begin() + long(end));
    for (auto const& address : reply.addresses) {
        Bytes rdata(4);
        inet_pton(AF_INET, address.c_str(), rdata.data());
        record(out, owner, 1, 60, rdata);
    }
    if (reply.txt) {
        Bytes rdata;
        std::size_t left = reply.txt;
        while (left) {
            // A TXT string has one length byte and so holds at most 255 bytes: 600 bytes become
            // strings of 255, 255 and 90.
            std::size_t chunk = left > 255 ? 255 : left;
            rdata.push_back(static_cast<unsigned char>(chunk));
            rdata.insert(rdata.end(), chunk, 'x');
            left -= chunk;
        }
        record(out, owner, 16, 60, rdata);
    }
    return out;
}

} // namespace Testing::Wire
