/*
 * Builds a query in wire form in a fixed buffer and decides whether a response belongs to it. The
 * constructor writes the header, the question, an optional extra record and the EDNS record in
 * that order, with size_ as the write position throughout. Matching later reads the question back
 * from those same bytes, so what is compared is what was written.
 */
#include "dns/core/query.h"
#include <arpa/nameser.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/random.h>
#include "dns/core/message.h"

namespace DNS {

namespace {

// names compared as DNS compares them: letter case and a trailing dot do not count
bool samename(char const* a, char const* b) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The library returns a negative value for a name it cannot parse, so comparing with 1 makes
    // such names count as different.
    return ns_samename(a, b) == 1;
#pragma GCC diagnostic pop
}

// Gathers 32 bytes of seed, looping because getrandom may be interrupted or deliver fewer bytes
// than asked for.
std::mt19937 seeded() {
    std::array<std::uint32_t, 8> words{};
    auto* bytes = reinterpret_cast<unsigned char*>(words.data());
    std::size_t done = 0;
    while (done < sizeof words) {
        ssize_t got = getrandom(bytes + done, sizeof words - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // no kernel source: fall back on the library's device
            std::random_device device;
            // XOR keeps whatever the kernel had already delivered mixed into the words.
            for (auto& word : words) word ^= device();
            break;
        }
        done += std::size_t(got);
    }
    std::seed_seq seed(words.begin(), words.end());
    return std::mt19937(seed);
}

} // namespace

IdGenerator::IdGenerator() : engine_(seeded()) {}

IdGenerator::IdGenerator(unsigned int seed) : engine_(seed) {}

// One generator per thread needs no locking; the reference must not be used after its thread ends.
IdGenerator& randomids() {
    thread_local IdGenerator generator;
    return generator;
}

// The library expects the message start in the first entry, then the names written so far, ended
// by a null.
Compressor::Compressor(unsigned char* message) {
    table_[0] = message;
    for (std::size_t i = 1; i < std::size(table_); ++i) table_[i] = nullptr;
}

int Compressor::add(char const* name, unsigned char* destination, unsigned long room) {
    return ns_name_compress(name, destination, room, table_, table_ + std::size(table_));
}

// Forgets names written at or after the position, so that later names are not compressed against
// discarded bytes. Entries are in ascending order, so clearing the first match ends the list
// there: with names at offsets 12 and 40, rolling back to 30 keeps only the first.
void Compressor::rollback(unsigned char const* position) {
    for (std::size_t i = 1; i < std::size(table_) && table_[i]; ++i) {
        if (table_[i] >= position) {
            table_[i] = nullptr;
            return;
        }
    }
}

Query::Query(int opcode, char const* name, int type, Bits const& bits, unsigned char const* data) {
    if (type < 0 || type > 65535) throw std::runtime_error("invalid type passed to dns query");
    buffer_.fill(0);
    size_ = 0;
    put16(randomids().generate());
    // QR 0, opcode, AA 0, TC 0, RD 1
    buffer_[2] = static_cast<unsigned char>((opcode & 0x0f) << 3 | 0x01);
    buffer_[3] = static_cast<unsigned char>((bits.AD() ? 0x20 : 0) | (bits.CD() ? 0x10 : 0));
    // The header's 12 bytes are now taken as written; its counts are still zero and are set
    // directly as sections are added.
    size_ = 12;
    if (opcode != ns_o_query && opcode != ns_o_notify) throw std::runtime_error("invalid dns operation");

    Compressor compressor(buffer_.data());
    int length = compressor.add(name, end(), remaining());
    // The 4 bytes are the type and class that follow the name; put16 does no bounds check, so room
    // must be proved here.
    if (length < 0 || std::size_t(length) + 4 > remaining()) throw std::runtime_error("failed domain name compression");
    size_ += std::size_t(length);
    put16(unsigned(type));
    put16(ns_c_in);
    buffer_[5] = 1;

    // The data is a domain name, carried as the owner of an additional NULL record with TTL 0 and
    // no RDATA. It is ignored for ordinary queries.
    if (opcode != ns_o_query && data) {
        length = compressor.add(reinterpret_cast<char const*>(data), end(), remaining());
        // the name and the fixed part of the record (type, class, TTL, length)
        if (length < 0 || std::size_t(length) + 10 > remaining()) throw std::runtime_error("failed data name compression");
        size_ += std::size_t(length);
        put16(ns_t_null);
        put16(ns_c_in);
        put32(0);
        put16(0);
        arcount(1);
    }
    edns(bits.dnssec());
}

void Query::put16(unsigned int value) {
    buffer_[size_++] = static_cast<unsigned char>(value >> 8);
    buffer_[size_++] = static_cast<unsigned char>(value);
}

void Query::put32(unsigned int value) {
    put16(value >> 16);
    put16(value & 0xffff);
}

// Works on the 16-bit big-endian count in the header, so that the NOTIFY record and the EDNS
// record add up to 2.
void Query::arcount(int increment) {
    unsigned int count = unsigned(buffer_[10] << 8 | buffer_[11]) + unsigned(increment);
    buffer_[10] = static_cast<unsigned char>(count >> 8);
    buffer_[11] = static_cast<unsigned char>(count);
}

bool Query::edns(bool dnssec) {
    // The record takes 11 bytes: 1 for the root name, 2 each for type and size, 1 each for
    // extended code and version, 2 for flags and 2 for the empty length. With less room the query
    // is left without it.
    if (remaining() <= 10) return false;
    buffer_[size_++] = 0; // root owner
    put16(ns_t_opt);
    put16(EDNSPacketSize);
    buffer_[size_++] = 0; // extended rcode
    buffer_[size_++] = 0; // version
    // The top bit is the DO flag, which asks for DNSSEC records.
    put16(dnssec ? 0x8000 : 0);
    put16(0);
    arcount(1);
    return true;
}

bool Query::matches(Response const& response) const {
    if (response.id() != id()) return false;
    if (response.opcode() == ns_o_update && opcode() == ns_o_update) return true;
    // A server that fails, refuses or cannot read the question may answer with the
    // header alone. Such an answer says only that this server cannot answer for now
    // (it carries no records and fails the lookup only for the moment), so it is
    // taken as the answer it is rather than waited past until the time-out.
    if (response.questions() == 0 && questions() != 0) {
        int code = response.rcode();
        // Other codes, such as 3 for a name that does not exist, are not accepted without the
        // question they refer to.
        return response.records(ns_s_an) == 0 && (code == ns_r_formerr || code == ns_r_servfail ||
                                                  code == ns_r_notimpl || code == ns_r_refused);
    }
    if (response.questions() != questions()) return false;
    for (std::size_t i = 0; i < response.questions(); ++i) {
        try {
            // An unparsable question throws on construction and counts as no match.
            if (!contains(Question(response, i))) return false;
        } catch (std::runtime_error const&) {
            return false;
        }
    }
    return true;
}

// Walks the query's own questions from just after the header. For "example.com" the name takes 13
// bytes, moving the offset from 12 to 25, and type and class move it to 29.
bool Query::contains(Question const& question) const {
    unsigned char const* start = buffer_.data();
    unsigned char const* finish = start + size_;
    unsigned char const* position = start + 12;
    char const* wanted = question.name();
    for (unsigned int i = 0; i < questions(); ++i) {
        try {
            Decompressed name(start, finish, position);
            position += name.consumed();
            if (finish - position < 4) return false;
            unsigned int type = unsigned(position[0] << 8 | position[1]);
            unsigned int dnsclass = unsigned(position[2] << 8 | position[3]);
            position += 4;
            if (type != question.type() || dnsclass != question.dnsclass()) continue;
            // Decompressed gives the root as an empty string but Record::name gives ".", so the
            // two must be brought to one form before comparing.
            char const* own = *name ? static_cast<char const*>(name) : ".";
            if (samename(own, wanted)) return true;
        } catch (std::runtime_error const&) {
            return false;
        }
    }
    return false;
}

} // namespace DNS
