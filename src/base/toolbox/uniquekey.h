#pragma once
#include <string>

namespace Tavolen::Toolbox {

// A fresh random identifier as text: a UUID (36 characters with hyphens) when
// libuuid is there, else 32 lowercase hexadecimal digits. Both come from the
// kernel's random source, so a key may serve as a secret (a session id).
class UniqueKey {
public:
    UniqueKey();

    // the form without libuuid: 32 lowercase hexadecimal digits
    static UniqueKey hex();

    std::string const& str() const { return key_; }
    operator std::string const&() const { return key_; }
    char const* c_str() const { return key_.c_str(); }
    size_t size() const { return key_.size(); }

private:
    struct Hex {};
    explicit UniqueKey(Hex);

    std::string key_;
};

} // namespace Tavolen::Toolbox
