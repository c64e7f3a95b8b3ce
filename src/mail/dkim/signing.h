#pragma once
// DKIM signing: the value of a new DKIM-Signature header for an object, a key and a list
// of extra header names to sign besides the default ones. Object::sign, Object::unsign,
// Header::prepend of a DkimHeader and Header::sort of signature lines are defined with it.
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>
#include "mail/dkim/canonical.h"

namespace Tavolen::Mime {

class Object;

// The caller's list of extra header names (borrowed).
template <typename T>
class ExtraHeaders {
public:
    explicit ExtraHeaders(T& names) : names_(&names) {}
    virtual ~ExtraHeaders() = default;

    // whether a name of the list equals the text ignoring case
    bool matches(char const* data, std::size_t size) const {
        for (auto const& name : *names_) {
            char const* text = str(name);
            if (length(name) == size && strncasecmp(text, data, size) == 0) return true;
        }
        return false;
    }

private:
    static char const* str(std::string const& name) { return name.c_str(); }
    static char const* str(char const* name) { return name ? name : ""; }
    static std::size_t length(std::string const& name) { return name.size(); }
    static std::size_t length(char const* name) { return name ? std::strlen(name) : 0; }

    T* names_;
};

// The seconds since 1970 that signing writes into t=; the clock can be replaced for tests
// (nullptr restores the system clock). Returns the clock in force before.
using DkimClock = long (*)();
DkimClock dkimClock(DkimClock clock);
// the clock's time now (t= of new signatures, x= of received ones)
long dkimNow();

class DkimHeader {
public:
    // throws when the object has no From field, or on problems of the key, the
    // canonicalization or the crypto library
    template <typename T>
    DkimHeader(Capabilities const& capabilities, Object const& object, DkimKey const& key,
               ExtraHeaders<T> const& extra, long expiry, bool oversign, Canonicalization const& canonicalization) {
        build(capabilities, object, key,
              [&extra](char const* data, std::size_t size) { return extra.matches(data, size); }, expiry, oversign,
              canonicalization);
    }
    virtual ~DkimHeader() = default;

    // the value after "DKIM-Signature: ", without a final line break
    std::string const& value() const { return value_; }

    // the default signed header names, in the order a line's name is tested
    static std::vector<char const*> const& defaults();

private:
    void build(Capabilities const& capabilities, Object const& object, DkimKey const& key,
               std::function<bool(char const*, std::size_t)> const& extra, long expiry, bool oversign,
               Canonicalization const& canonicalization);

    std::string value_;
};

// "DKIM-Signature: " and the value folded as Header::prepend writes it, with CR LF
std::string foldDkimHeader(std::string const& value);
// the same for any name: white space between words becomes a blank or a fold
std::string foldHeaderLine(char const* name, std::string const& value);

} // namespace Tavolen::Mime
