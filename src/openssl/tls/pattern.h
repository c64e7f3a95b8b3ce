#pragma once
// A host-name pattern as certificates carry them: an exact name, or a name whose
// first label holds one '*' standing for one or more characters of one label.
// Patterns and hosts are compared in their Unicode forms, so a certificate name in
// its xn-- form matches the internationalised host name and the other way round.
#include <cstddef>
#include <string>
#include <string_view>

namespace Tavolen::Dns {
class Hostname;
class PublicSuffixes;
}

namespace Tavolen::OpenSSL {

class Pattern {
public:
    // The text is read as a host name (not strict) and its Unicode form used:
    // throws the host name's IdnException when that fails (also when the
    // internationalised-name library is missing). Throws std::invalid_argument
    // "invalid pattern" for an empty text, a '*' outside the first label, a second
    // '*' or a wildcard without '.'; "wildcard below a public suffix" for a
    // wildcard right below a public suffix ("*.com", "*.co.uk"); std::runtime_error
    // "No organization found" for a name with a '.' or '*' that has no
    // organisational domain. A single-label name is an exact pattern.
    explicit Pattern(char const* text);
    Pattern(Dns::PublicSuffixes const& list, char const* text);
    virtual ~Pattern() = default;

    // the host's Unicode form, ignoring ASCII case; an empty host matches nothing
    bool match(Dns::Hostname const& host) const;
    // a host given as text (either form); false for a text that is no host name
    bool match(std::string_view host) const;

    bool wildcard() const { return !label_.empty(); }
    std::string const& label() const { return label_; }
    std::size_t prefix() const { return prefix_; }
    std::string const& domain() const { return domain_; }

private:
    bool matchUnicode(std::string_view host) const;

    std::string label_;
    std::size_t prefix_ = 0;
    std::string domain_;
};

} // namespace Tavolen::OpenSSL
