/*
 * Loads a hosts file into one index by name and one by address, and answers queries from them in
 * DNS wire form. A LocalLookup waits in the core's final queue until execute() passes its encoded
 * query to Hosts::notify(). That builds a FakeResponse and gives the handler a Response over its
 * bytes, so a handler gets local answers through the same interface as remote ones.
 */
#include "dns/core/hosts.h"
#include <cstring>
#include <optional>
#include <fstream>
#include <stdexcept>
#include <strings.h>
#include "dns/core/message.h"
#include "dns/core/resolvconf.h"
#include "dns/core/reverse.h"

namespace DNS {

// Ignores case, as DNS names do, so "Mail" and "mail" are the same key.
bool Hosts::HostnameCompare::operator()(char const* a, char const* b) const {
    return strcasecmp(a, b) < 0;
}

Hosts::Hosts(char const* path) {
    if (!load(path)) throw std::runtime_error(std::string(path) + ": failed to open file");
}

// Adds to the entries already held; lines that parse() rejects are skipped without failing the
// load.
bool Hosts::load(char const* path) {
    std::ifstream file(path);
    if (!file) return false;
    std::string line;
    while (std::getline(file, line)) parse(line.data(), linesize(line.data(), line.size()));
    return true;
}

bool Hosts::parse(char const* line, unsigned long size) {
    if (size == 0 || line[0] == '#') return false;
    // strtok_r writes terminators into its input, so it works on a copy.
    std::string copy(line, size);
    char* state = nullptr;
    char const* separators = "\t\r\n ";
    char* field = strtok_r(copy.data(), separators, &state);
    if (!field) return false;
    std::optional<Ip> ip;
    try {
        ip.emplace(field);
    } catch (std::runtime_error const&) {
        return false;
    }
    while ((field = strtok_r(nullptr, separators, &state))) {
        // Both maps keep bare pointers to this text. A std::list never moves its elements, so the
        // pointers stay valid as more names are added; a vector would break them when it grows.
        char const* name = storage_.emplace_back(field).c_str();
        // A multimap keeps equal keys in insertion order, which is why lookup() finds the entry
        // that came first in the file.
        names_.emplace(name, *ip);
        addresses_.emplace(*ip, name);
    }
    return true;
}

Ip const* Hosts::lookup(char const* name, unsigned int version) const {
    auto [first, last] = names_.equal_range(name);
    for (auto entry = first; entry != last; ++entry)
        if (version == 0 || unsigned(entry->second.version()) == version) return &entry->second;
    return nullptr;
}

char const* Hosts::lookup(Ip const& ip) const {
    auto found = addresses_.find(ip);
    return found == addresses_.end() ? nullptr : found->second;
}

// The answer is always a success code with zero or more records. A name without an address of the
// asked family, or a question of another type, gets an empty answer and no failure.
void Hosts::notify(Request const& request, Handler* handler, Operation const* operation) const {
    Question question(request, 0);
    FakeResponse response(request, question);
    if (question.type() == ns_t_ptr) {
        try {
            Reverse reverse(question.name());
            // A PTR question whose name is no reverse name makes Reverse throw, and the answer
            // then stays without records.
            if (char const* name = lookup(reverse.ip())) response.append(question.name(), name);
        } catch (std::runtime_error const&) {
        }
    } else {
        auto [first, last] = names_.equal_range(question.name());
        for (auto entry = first; entry != last; ++entry) {
            int version = entry->second.version();
            if ((version == 4 && question.type() == ns_t_a) || (version == 6 && question.type() == ns_t_aaaa)) {
                // a table too large for one answer gives the records that fit
                if (!response.append(question.name(), entry->second)) break;
            }
        }
    }
    Response answer(response.data(), response.size());
    handler->onReceived(operation, answer);
}

// Fills in the header and copies the question. size_ starts at 12, just after the header, and the
// buffer starts zeroed, so counts not set here are 0. An id of 0x1234 is stored as 0x12, 0x34.
FakeResponse::FakeResponse(Request const& request, Question const& question) {
    buffer_[0] = static_cast<unsigned char>(request.id() >> 8);
    buffer_[1] = static_cast<unsigned char>(request.id());
    // QR 1, opcode 0, AA 0, TC 0, RD from the request
    buffer_[2] = static_cast<unsigned char>(0x80 | (request.recursiondesired() ? 0x01 : 0));
    // RA 1, Z 0, AD 1, CD 0, RCODE 0
    buffer_[3] = 0xa0;
    buffer_[5] = 1;
    // The 4 bytes are the question's type and class.
    if (compress(question.name(), false) < 0 || capacity - size_ < 4) throw std::runtime_error("failed domain name compression");
    put16(question.type());
    put16(ns_c_in);
}

// Writes the high byte first, as DNS requires, and does not check the room: callers do that
// beforehand.
void FakeResponse::put16(unsigned int value) {
    buffer_[size_++] = static_cast<unsigned char>(value >> 8);
    buffer_[size_++] = static_cast<unsigned char>(value);
}

int FakeResponse::compress(char const* name, bool length) {
    std::size_t offset = length ? 2 : 0;
    if (capacity - size_ < offset) return -1;
    // The name goes after the gap for its length, since its compressed size is known only
    // afterwards. A target that shrinks to a 2-byte pointer gives the length bytes 0 and 2, and 4
    // is returned. On failure size_ is unchanged.
    int result = compressor_.add(name, buffer_ + size_ + offset, capacity - size_ - offset);
    if (result < 0) return result;
    if (length) {
        buffer_[size_] = static_cast<unsigned char>(result >> 8);
        buffer_[size_ + 1] = static_cast<unsigned char>(result);
    }
    size_ += offset + std::size_t(result);
    return int(offset) + result;
}

void FakeResponse::fixed(unsigned int type, unsigned int rdlength) {
    put16(type);
    put16(ns_c_in);
    put16(0);
    put16(0); // TTL 0
    put16(rdlength);
}

bool FakeResponse::append(char const* name, Ip const& ip) {
    std::size_t start = size_;
    // the owner name, then room for the fixed part and the address
    if (compress(name, false) < 0 || capacity - size_ < 10 + ip.size()) {
        // The compressor must forget names from the dropped bytes, or a later name could point
        // into them.
        compressor_.rollback(buffer_ + start);
        size_ = start;
        return false;
    }
    fixed(ip.version() == 6 ? ns_t_aaaa : ns_t_a, unsigned(ip.size()));
    std::memcpy(buffer_ + size_, ip.data(), ip.size());
    size_ += ip.size();
    unsigned int count = answers() + 1;
    buffer_[6] = static_cast<unsigned char>(count >> 8);
    buffer_[7] = static_cast<unsigned char>(count);
    return true;
}

bool FakeResponse::append(char const* name, char const* target) {
    std::size_t start = size_;
    // the owner name and the fixed part; the target name checks its own room
    if (compress(name, false) < 0 || capacity - size_ < 8) {
        compressor_.rollback(buffer_ + start);
        size_ = start;
        return false;
    }
    put16(ns_t_ptr);
    put16(ns_c_in);
    put16(0);
    put16(0);
    // If the target does not fit, the whole record is taken back, owner name included, so no
    // partial record remains.
    if (compress(target, true) < 0) {
        compressor_.rollback(buffer_ + start);
        size_ = start;
        return false;
    }
    unsigned int count = answers() + 1;
    buffer_[6] = static_cast<unsigned char>(count >> 8);
    buffer_[7] = static_cast<unsigned char>(count);
    return true;
}

LocalLookup::LocalLookup(Core* core, Hosts const& hosts, char const* name, int type, Handler* handler)
    : Lookup(core, handler, ns_o_query, name, type, Bits(0), nullptr), hosts_(&hosts) {}

// Asks for the reverse name as PTR, so that notify() can turn it back into the address.
LocalLookup::LocalLookup(Core* core, Hosts const& hosts, Ip const& ip, Handler* handler)
    : Lookup(core, handler, ns_o_query, Reverse(ip), ns_t_ptr, Bits(0), nullptr), hosts_(&hosts) {}

// Returns true in either case, which makes the core release the slot. A null handler means there
// is no one left to tell. The handler may destroy the core, so nothing is touched after notify().
bool LocalLookup::execute(double) {
    Handler* handler = take();
    if (!handler) return true;
    Request request(query_);
    hosts_->notify(request, handler, this);
    return true;
}

} // namespace DNS
