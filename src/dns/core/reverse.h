#pragma once
#include <cstddef>
#include "dns/core/ip.h"

namespace DNS {

// The reverse-lookup name of an address (in-addr.arpa or ip6.arpa).
class Reverse {
public:
    explicit Reverse(Ip const& ip);
    explicit Reverse(char const* name);
    virtual ~Reverse() = default;

    // 4 or 6 by the name's suffix, 0 when it is no reverse name
    int version() const;
    Ip ip() const;

    operator char const*() const { return buffer_; }
    std::size_t size() const;

private:
    char buffer_[128];
};

} // namespace DNS
