#pragma once
// The public suffix list and the organisational domain of a name: the registrable
// part, one label longer than the public suffix under which it was registered.
// The list is built into the program; a caller may also make one from its own text.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include "dns/names/hostname.h"

namespace Tavolen::Dns {

// The candidate suffixes of a domain text, longest first: its start, then the byte
// after each dot. Splitting stops at a dot followed by another dot or by the end.
class SplittedDomain : public std::vector<char const*> {
public:
    explicit SplittedDomain(char const* domain);
    virtual ~SplittedDomain() = default;
};

class PublicSuffixes {
public:
    // One rule: its text without a leading "!", pointing into the list (NUL ended).
    class Suffix {
    public:
        Suffix(char const* text, std::size_t length);
        virtual ~Suffix() = default;
        bool exception() const { return exception_; }
        char const* text() const { return text_; }
        std::size_t length() const { return length_; }

    private:
        bool exception_ = false;
        char const* text_;
        std::size_t length_;
    };

    // a rule holding "*"
    class Wildcard : public Suffix {
    public:
        using Suffix::Suffix;
    };

    // the list built into the program, parsed on the first call
    static PublicSuffixes const& instance();

    // A list in the published text form (rules, "//" comments, empty lines, one to
    // a line); the object keeps its own copy.
    explicit PublicSuffixes(std::string_view list);
    PublicSuffixes(PublicSuffixes const&) = delete;
    PublicSuffixes& operator=(PublicSuffixes const&) = delete;
    virtual ~PublicSuffixes() = default;

    // the rule that decides the public suffix of the domain, or null
    Suffix const* match(char const* domain) const;
    // the public suffix, or null
    char const* suffix(char const* domain) const;
    // the organisational domain as a pointer into the given text, or null
    char const* organization(char const* domain) const;

    std::size_t rules() const { return rules_.size() + wildcards_.size(); }

private:
    struct Key {
        char const* text;
        std::size_t length;
    };
    // length first, then the bytes ignoring ASCII case
    struct Order {
        using is_transparent = void;
        static Key key(Suffix const& suffix) { return Key{suffix.text(), suffix.length()}; }
        static Key key(Key const& key) { return key; }
        template <typename A, typename B>
        bool operator()(A const& a, B const& b) const {
            return less(key(a), key(b));
        }
        static bool less(Key a, Key b);
    };
    struct Found {
        Suffix const* rule = nullptr;
        // for a wildcard rule: the candidate of the domain that it matched
        char const* candidate = nullptr;
    };

    PublicSuffixes(char const* data, std::size_t size);
    void parse(char const* data, std::size_t size);
    Found lookup(char const* domain) const;
    static bool matches(Wildcard const& rule, char const* candidate);

    std::string own_;
    std::set<Suffix, Order> rules_;
    std::set<Wildcard, Order> wildcards_;
};

// The organisational domain of a name, as a host name (not strict) made from the
// part of the given text that it is. Throws std::runtime_error "null domain" for a
// null name and "No organization found" when the name has none, and the host
// name's IdnException when that text cannot be made into one.
class Organization : public Hostname {
public:
    explicit Organization(char const* name);
    Organization(PublicSuffixes const& list, char const* name);
};

} // namespace Tavolen::Dns
