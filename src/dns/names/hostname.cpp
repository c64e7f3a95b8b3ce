#include "dns/names/hostname.h"
#include <arpa/nameser.h>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <new>
#include <string>
#include <string_view>
#include "dns/resolver/error.h"
#include "dns/resolver/ipaddress.h"
#include "dns/names/libidn.h"

namespace Tavolen::Dns {

namespace {

struct Free {
    void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, Free>;

char* duplicate(char const* text) {
    char* copy = strdup(text);
    if (!copy) throw std::bad_alloc();
    return copy;
}

// the library's text for a result code, or ours when it cannot give one
std::string message(LibIDN::Idna_rc rc) {
    if (rc == LibIDN::IDNA_DLOPEN_ERROR && !LibIDN::valid())
        return "the internationalised domain name library is not available";
    try {
        if (LibIDN::valid()) return LibIDN::idna_strerror(rc);
    } catch (std::runtime_error const&) {
        // fall through to our own text
    }
    if (rc == LibIDN::IDNA_INVALID_LENGTH) return "invalid length of host name";
    return "invalid host name (code " + std::to_string(rc) + ")";
}

[[noreturn]] void fail(LibIDN::Idna_rc rc) { throw IdnException(message(rc).c_str()); }

bool plain(char const* text) {
    for (; *text; ++text)
        if (static_cast<unsigned char>(*text) >= 0x80) return false;
    return true;
}

// What the library makes of one name: both forms, or the code of its refusal.
struct Conversion {
    LibIDN::Idna_rc rc = LibIDN::IDNA_SUCCESS;
    std::string unicode;
    std::string ascii;
};

Conversion convert(char const* text, bool strict) {
    Conversion result;
    int flags = strict ? LibIDN::IDNA_ALLOW_UNASSIGNED | LibIDN::IDNA_USE_STD3_ASCII_RULES
                       : LibIDN::IDNA_ALLOW_UNASSIGNED;
    char* output = nullptr;
    result.rc = LibIDN::idna_to_unicode_8z8z(text, &output, flags);
    Text unicode(output);
    if (result.rc != LibIDN::IDNA_SUCCESS) return result;
    if (!unicode) throw std::bad_alloc();
    result.unicode = unicode.get();

    // the ASCII form is always made from the given text
    output = nullptr;
    if (!plain(unicode.get())) {
        result.rc = LibIDN::idna_to_ascii_8z(text, &output, flags);
        Text converted(output);
        if (result.rc != LibIDN::IDNA_SUCCESS) return result;
        if (!converted) throw std::bad_alloc();
        result.ascii = converted.get();
        return result;
    }
    if (strict) {
        // only to check the name against the stricter rules
        result.rc = LibIDN::idna_to_ascii_8z(text, &output, flags);
        Text checked(output);
    }
    result.ascii = result.unicode;
    return result;
}

// The same few names (a sender's domain, the large mailbox providers) come with
// nearly every message, each read several times, and the library takes microseconds
// per name: every thread keeps its last conversions, two per slot of a table indexed
// by the name's hash (a name pushes out the slot's less recently used one). Names
// longer than any valid one are not kept.
class Conversions {
public:
    Conversion const& of(char const* text, bool strict) {
        std::size_t const length = std::strlen(text);
        if (length > longest) {
            spare_ = convert(text, strict);
            return spare_;
        }
        std::string_view const name(text, length);
        Slot& slot = slots_[(std::hash<std::string_view>()(name) + strict) % slots_.size()];
        for (int way = 0; way < 2; ++way) {
            Place& place = slot.places[way];
            if (place.used && place.strict == strict && place.name == name) {
                slot.recent = way;
                return place.conversion;
            }
        }
        int const way = 1 - slot.recent;
        Place& place = slot.places[way];
        place.used = false;
        place.conversion = convert(text, strict);
        place.name.assign(name);
        place.strict = strict;
        place.used = true;
        slot.recent = way;
        return place.conversion;
    }

private:
    static constexpr std::size_t longest = 255;
    struct Place {
        bool used = false;
        bool strict = false;
        std::string name;
        Conversion conversion;
    };
    struct Slot {
        Place places[2];
        int recent = 1;
    };
    std::array<Slot, 128> slots_;
    Conversion spare_;
};

} // namespace

Hostname::Hostname(char const* text, bool strict) {
    if (!text || !*text) {
        if (!strict) return;
        fail(LibIDN::IDNA_INVALID_LENGTH);
    }
    if (!LibIDN::valid()) fail(LibIDN::IDNA_DLOPEN_ERROR);
    // made by the threads that convert names only
    thread_local std::unique_ptr<Conversions> conversions;
    if (!conversions) conversions = std::make_unique<Conversions>();
    Conversion const& conversion = conversions->of(text, strict);
    if (conversion.rc != LibIDN::IDNA_SUCCESS) fail(conversion.rc);
    Text unicode(duplicate(conversion.unicode.c_str()));
    if (conversion.ascii == conversion.unicode) {
        unicode_ = ascii_ = unicode.release();
        return;
    }
    ascii_ = duplicate(conversion.ascii.c_str());
    unicode_ = unicode.release();
}

Hostname::Hostname(IpAddress const& address) {
    Text buffer(static_cast<char*>(std::malloc(NI_MAXHOST)));
    if (!buffer) throw std::bad_alloc();
    static unsigned char const zero[16] = {};
    if (std::memcmp(address.data(), zero, address.size()) == 0) throw Exception("Invalid IP address", Unknown);

    sockaddr_storage storage{};
    socklen_t length;
    if (address.version() == 4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_addr = static_cast<in_addr const&>(address);
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = static_cast<in6_addr const&>(address);
        length = sizeof(sockaddr_in6);
    }
    int result = getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, buffer.get(), NI_MAXHOST, nullptr, 0, 0);
    if (result != 0) throw GaiException(result, nullptr);

    if (LibIDN::valid()) {
        char* output = nullptr;
        LibIDN::Idna_rc rc = LibIDN::idna_to_unicode_8z8z(buffer.get(), &output, LibIDN::IDNA_ALLOW_UNASSIGNED);
        Text unicode(output);
        if (rc != LibIDN::IDNA_SUCCESS) fail(rc);
        if (!unicode) throw std::bad_alloc();
        unicode_ = unicode.release();
        ascii_ = buffer.release();
        return;
    }
    unicode_ = ascii_ = buffer.release();
}

Hostname::Hostname(Hostname const& that) {
    if (that.empty()) return;
    Text unicode(duplicate(that.unicode_));
    if (that.unicode_ == that.ascii_ || strcasecmp(that.unicode_, that.ascii_) == 0) {
        unicode_ = ascii_ = unicode.release();
        return;
    }
    ascii_ = duplicate(that.ascii_);
    unicode_ = unicode.release();
}

Hostname::Hostname(Hostname&& that) noexcept : unicode_(that.unicode_), ascii_(that.ascii_) {
    that.unicode_ = that.ascii_ = nullptr;
}

Hostname& Hostname::operator=(Hostname const& that) {
    if (this == &that) return *this;
    if (that.empty()) {
        release();
        return *this;
    }
    Text ascii(duplicate(that.ascii_));
    char* unicode = ascii.get();
    if (that.unicode_ != that.ascii_ && strcasecmp(that.unicode_, that.ascii_) != 0)
        unicode = duplicate(that.unicode_);
    release();
    unicode_ = unicode;
    ascii_ = ascii.release();
    return *this;
}

Hostname& Hostname::operator=(Hostname&& that) noexcept {
    if (this == &that) return *this;
    release();
    unicode_ = that.unicode_;
    ascii_ = that.ascii_;
    that.unicode_ = that.ascii_ = nullptr;
    return *this;
}

Hostname::~Hostname() { release(); }

void Hostname::release() {
    if (unicode_ != ascii_) std::free(unicode_);
    std::free(ascii_);
    unicode_ = ascii_ = nullptr;
}

bool Hostname::contains(Hostname const& that) const {
    if (empty() || that.empty()) return false;
    // deprecated in the C library's header, still exported and still right here
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return ns_samedomain(that.ascii_, ascii_) != 0;
#pragma GCC diagnostic pop
}

} // namespace Tavolen::Dns
