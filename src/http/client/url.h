#pragma once
// A parsed URL: where a request goes, also the endpoint address of logins, pushes,
// cluster members and object stores.
#include <cstddef>
#include <string>
#include "dns/names/hostname.h"

namespace Tavolen::Browse {

class Url {
public:
    // Positions of the parts inside the text; npos for a part that is missing.
    class Pointers {
    public:
        static constexpr size_t none = std::string::npos;
        // false when the text holds no "://"
        bool initialize(char const* text, size_t length);
        // the same after clearing every position
        bool reset(char const* text, size_t length);

        size_t start = none;
        size_t scheme = none;   // end of the scheme (the "://")
        size_t user = none;
        size_t password = none; // after the ":" of the user information
        size_t host = none;
        size_t hostEnd = none;  // the host ends here (before a "]" of a literal)
        size_t port = none;     // after the ":" of the port
        size_t path = none;     // the path runs to the end and holds the query
        size_t total = 0;
        size_t userEnd = none;  // the "@" (or ":" of the password)
        size_t passwordEnd = none;
        size_t portEnd = none;
    };

    // Throws std::runtime_error "Invalid URL <text>" when the text has no "://"; the
    // host name is built strictly (an address literal is kept as it is).
    Url(char const* text, size_t length);
    explicit Url(std::string const& text) : Url(text.data(), text.size()) {}
    // a location (of a redirect) joined to a base; the host name is built leniently
    Url(Url const& base, char const* location);
    Url(Url const&) = default;
    Url& operator=(Url const&) = default;
    virtual ~Url() = default;

    std::string const& text() const { return text_; }
    Pointers const& pointers() const { return pointers_; }
    Tavolen::Dns::Hostname const& host() const { return host_; }

    std::string scheme() const;
    std::string user() const;
    std::string password() const;
    // the host as written, without the brackets of an IPv6 literal
    std::string hostname() const;
    // the path with the query ("" when there is none)
    std::string path() const;
    // the number after the host, 0 when none is written (or it is above 65535)
    uint16_t port() const;

    bool operator==(Url const& that) const { return compare(that) == 0; }
    bool operator!=(Url const& that) const { return compare(that) != 0; }
    bool operator<(Url const& that) const { return compare(that) < 0; }

    // appends the URL-encoding of the bytes to the text
    void encode(char const* data, size_t size);
    // appends one query parameter, "name=value", both encoded
    void add(char const* name, char const* value);

private:
    int compare(Url const& that) const;
    std::string part(size_t from, size_t to) const;
    void parse(bool strict);

    std::string text_;
    Pointers pointers_;
    Tavolen::Dns::Hostname host_;
};

} // namespace Tavolen::Browse
