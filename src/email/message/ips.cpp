/*
 * Keeps a set of IP addresses and derives from it a hash and a shuffled list for each family. The
 * set is the source of both, so each change to it must be followed by rebuild(); otherwise
 * indexing and comparison would work on old data.
 */
#include "email/message/ips.h"
#include <cstdlib>
#include <cstring>
#include <utility>

namespace Email {

namespace {

template <typename T>
T littleEndian(unsigned char const* bytes) {
    T value = 0;
    // Starts at the last byte, so bytes 01 02 03 04 give 0x04030201 whatever the byte order of the
    // host.
    for (std::size_t i = sizeof(T); i > 0; --i) value = (value << 8) | bytes[i - 1];
    return value;
}

// Each position k swaps with a random one from 0 to k, itself included; lists of fewer than two
// are left alone.
void shuffle(std::vector<Tavolen::Dns::IpAddress>& list) {
    for (std::size_t k = 1; k < list.size(); ++k) {
        std::size_t j = static_cast<std::size_t>(std::rand()) % (k + 1);
        if (j != k) std::swap(list[j], list[k]);
    }
}

} // namespace

void Hash::add(DNS::Ip const& address) {
    if (address.version() == 4) {
        value_ = (value_ ^ littleEndian<std::uint32_t>(address.data())) * prime;
    } else if (address.version() == 6) {
        // Both halves go in before one multiplication, so different addresses can share a hash.
        value_ = ((value_ ^ littleEndian<std::uint64_t>(address.data())) ^
                  littleEndian<std::uint64_t>(address.data() + 8)) *
                 prime;
    }
}

Ips::Ips(Tavolen::JSON::Value const& value) {
    if (value.type() == fjson_type_array) {
        std::size_t count = value.size();
        for (std::size_t i = 0; i < count; ++i) {
            Tavolen::JSON::Value element = value.get(int(i));
            if (element.type() == fjson_type_null) continue;
            char const* text = element.c_str();
            if (!text) continue;
            // outside input: only the standard text forms
            auto ip = DNS::Ip::strict(text);
            if (ip) set_.insert(Tavolen::Dns::IpAddress(*ip));
        }
    }
    rebuild();
}

// Even an address already in the set draws new orders, and references taken earlier through
// operator[] end here.
void Ips::add(Tavolen::Dns::IpAddress const& address) {
    set_.insert(address);
    rebuild();
}

void Ips::remove(Tavolen::Dns::IpRange const& range) {
    for (auto it = set_.begin(); it != set_.end();) {
        if (range.contains(*it)) it = set_.erase(it);
        else ++it;
    }
    rebuild();
}

Tavolen::JSON::Value Ips::json() const {
    Tavolen::JSON::Value result(fjson_type_array);
    for (auto const& address : set_) {
        DNS::Printable text(address);
        result.append(Tavolen::JSON::Value(text.data()));
    }
    return result;
}

bool Ips::operator<(Ips const& that) const {
    // The hash decides first, so this is not address order. On equal hashes the sets are compared
    // in ascending order and a set that is a prefix of the other is less; the shuffled lists play
    // no part.
    if (hash_.value() != that.hash_.value()) return hash_.value() < that.hash_.value();
    auto a = set_.begin(), b = that.set_.begin();
    for (; a != set_.end() && b != that.set_.end(); ++a, ++b) {
        int order = a->compare(*b);
        if (order != 0) return order < 0;
    }
    return a == set_.end() && b != that.set_.end();
}

void Ips::rebuild() {
    hash_.reset();
    v4_.clear();
    v6_.clear();
    for (auto const& address : set_) {
        hash_.add(address);
        (address.version() == 4 ? v4_ : v6_).push_back(address);
    }
    shuffle(v4_);
    shuffle(v6_);
}

} // namespace Email
