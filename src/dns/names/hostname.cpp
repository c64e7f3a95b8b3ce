#include "dns/names/hostname.h"
#include <arpa/nameser.h>
#include <array>
#include <atomic>
#include <cstddef>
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

// Both forms live in one block after a count of the names that hold it, so a
// copy of a name (names are copied on every thread that a message passes)
// only counts: the block never changes once made.
struct Shared {
    std::atomic<std::size_t> holders{1};
};

// a block holding the two texts; ascii may be unicode itself
char* share(char const* unicode, char const* ascii, char*& asciiCopy) {
    std::size_t const unicodeLength = std::strlen(unicode) + 1;
    std::size_t const asciiLength = ascii == unicode ? 0 : std::strlen(ascii) + 1;
    void* block = std::malloc(sizeof(Shared) + unicodeLength + asciiLength);
    if (!block) throw std::bad_alloc();
    new (block) Shared();
    char* text = static_cast<char*>(block) + sizeof(Shared);
    std::memcpy(text, unicode, unicodeLength);
    asciiCopy = text;
    if (asciiLength) {
        asciiCopy = text + unicodeLength;
        std::memcpy(asciiCopy, ascii, asciiLength);
    }
    return text;
}

Shared* sharedOf(char* unicode) { return reinterpret_cast<Shared*>(unicode - sizeof(Shared)); }

void drop(char* unicode) {
    if (!unicode) return;
    Shared* shared = sharedOf(unicode);
    if (shared->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    shared->~Shared();
    std::free(shared);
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

// What the library makes of one name: both forms in a block that it holds, or
// the code of its refusal.
struct Conversion {
    Conversion() = default;
    Conversion(Conversion const&) = delete;
    Conversion& operator=(Conversion const&) = delete;
    Conversion& operator=(Conversion&& that) noexcept {
        if (this == &that) return *this;
        drop(unicode);
        rc = that.rc;
        unicode = that.unicode;
        ascii = that.ascii;
        that.unicode = that.ascii = nullptr;
        return *this;
    }
    Conversion(Conversion&& that) noexcept { *this = std::move(that); }
    ~Conversion() { drop(unicode); }

    LibIDN::Idna_rc rc = LibIDN::IDNA_SUCCESS;
    char* unicode = nullptr;
    char* ascii = nullptr;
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

    // the ASCII form is always made from the given text
    output = nullptr;
    if (!plain(unicode.get())) {
        result.rc = LibIDN::idna_to_ascii_8z(text, &output, flags);
        Text converted(output);
        if (result.rc != LibIDN::IDNA_SUCCESS) return result;
        if (!converted) throw std::bad_alloc();
        result.unicode = share(unicode.get(), converted.get(), result.ascii);
        return result;
    }
    if (strict) {
        // only to check the name against the stricter rules
        result.rc = LibIDN::idna_to_ascii_8z(text, &output, flags);
        Text checked(output);
    }
    result.unicode = share(unicode.get(), unicode.get(), result.ascii);
    return result;
}

// The same few names (a sender's domain, the large mailbox providers) come with
// nearly every message, each read several times, and the library takes microseconds
// per name: every thread keeps its last conversions, two per slot of a table indexed
// by the name's hash (a name pushes out the slot's less recently used one), and a
// name made from one holds the table's texts. Names longer than any valid one are
// not kept.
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
    sharedOf(conversion.unicode)->holders.fetch_add(1, std::memory_order_relaxed);
    unicode_ = conversion.unicode;
    ascii_ = conversion.ascii;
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
        unicode_ = share(unicode.get(), buffer.get(), ascii_);
        return;
    }
    unicode_ = share(buffer.get(), buffer.get(), ascii_);
}

Hostname::Hostname(Hostname const& that) { hold(that, false); }

Hostname::Hostname(Hostname&& that) noexcept : unicode_(that.unicode_), ascii_(that.ascii_) {
    that.unicode_ = that.ascii_ = nullptr;
}

Hostname& Hostname::operator=(Hostname const& that) {
    if (this == &that) return *this;
    Hostname const old(std::move(*this));
    hold(that, true);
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

void Hostname::hold(Hostname const& that, bool byAscii) {
    if (that.empty()) return;
    if (that.unicode_ != that.ascii_ && strcasecmp(that.unicode_, that.ascii_) == 0) {
        // two forms that differ in case only become one text in a copy (the
        // Unicode one by copying, the ASCII one by assigning)
        char const* text = byAscii ? that.ascii_ : that.unicode_;
        unicode_ = share(text, text, ascii_);
        return;
    }
    sharedOf(that.unicode_)->holders.fetch_add(1, std::memory_order_relaxed);
    unicode_ = that.unicode_;
    ascii_ = that.ascii_;
}

void Hostname::release() {
    drop(unicode_);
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
