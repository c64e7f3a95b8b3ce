#pragma once
// The numeric identifier of this server: given as "server-id", or derived from the
// host's outgoing address and the web server's address, so that instances of a
// cluster tell each other apart without configuration.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Config {

class Proxy;

class Identifier {
public:
    explicit Identifier(int32_t value = 0) : value_(value) {}
    // "server-id" when it is a number other than 0 (cut to 32 bits); otherwise the
    // hash of the outgoing IPv4 address (towards the probe target) and the given
    // www-ip, www-port and www-secure-port
    Identifier(Proxy const& proxy, char const* probe);
    virtual ~Identifier() = default;

    int32_t value() const { return value_; }
    operator int32_t() const { return value_; }

    // the identifier of a server-id text, or of the texts that are mixed when it
    // reads as 0
    static int32_t compute(std::string const& serverId, std::vector<std::string> const& texts);
    // one step: the low 32 bits of the text's hash mixed into the identifier
    static uint32_t mix(uint32_t identifier, std::string const& text);
    // the 64-bit hash used for mixing
    static uint64_t hash(void const* data, size_t size, uint64_t seed = 0xc70f6907);

private:
    int32_t value_;
};

} // namespace Config
