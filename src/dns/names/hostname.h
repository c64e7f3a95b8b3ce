#pragma once
// A domain name in its two forms: Unicode (UTF-8) and the ASCII form that DNS
// uses (internationalised labels as xn--). For a plain ASCII name both forms
// are one text. Copies share the texts (counted, never changed), so a copy
// costs no allocation and names cross threads freely. An empty host name has
// neither.
#include <strings.h>

namespace Tavolen::Dns {

class IpAddress;

class Hostname {
public:
    // the empty host name
    Hostname() = default;
    // From UTF-8 text, converting through the internationalised-name library.
    // strict applies the letter-digit-hyphen rules to every label. A null or
    // empty text gives the empty host name unless strict. Throws IdnException
    // for a name the library refuses and when the library is not available.
    Hostname(char const* text, bool strict);
    // the reverse name of an address, by the platform's getnameinfo (its
    // numeric text when there is none); throws Exception "Invalid IP address"
    // for 0.0.0.0 and ::, GaiException when the lookup fails
    explicit Hostname(IpAddress const& address);
    Hostname(Hostname const& that);
    Hostname(Hostname&& that) noexcept;
    Hostname& operator=(Hostname const& that);
    Hostname& operator=(Hostname&& that) noexcept;
    virtual ~Hostname();

    char const* unicode() const { return unicode_; }
    // the form that DNS messages carry and that comparisons use
    char const* ascii() const { return ascii_; }
    bool empty() const { return ascii_ == nullptr; }

    // whether the other name is this one or lies below it (ASCII case and a
    // final dot do not matter); false when either is empty
    bool contains(Hostname const& that) const;

private:
    void hold(Hostname const& that, bool byAscii);
    void release();

    char* unicode_ = nullptr;
    char* ascii_ = nullptr;
};

// Order and equality by ASCII form, ignoring ASCII case; for non-empty names.
inline bool operator<(Hostname const& a, Hostname const& b) { return strcasecmp(a.ascii(), b.ascii()) < 0; }
inline bool operator==(Hostname const& a, Hostname const& b) { return strcasecmp(a.ascii(), b.ascii()) == 0; }
inline bool operator!=(Hostname const& a, Hostname const& b) { return !(a == b); }
inline bool operator==(Hostname const& a, char const* b) { return strcasecmp(a.ascii(), b) == 0; }
inline bool operator!=(Hostname const& a, char const* b) { return !(a == b); }
inline bool operator<(Hostname const& a, char const* b) { return strcasecmp(a.ascii(), b) < 0; }
inline bool operator<(char const* a, Hostname const& b) { return strcasecmp(a, b.ascii()) < 0; }

} // namespace Tavolen::Dns
