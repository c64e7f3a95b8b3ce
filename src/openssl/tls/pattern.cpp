#include "openssl/tls/pattern.h"
#include <stdexcept>
#include <strings.h>
#include "dns/names/hostname.h"
#include "dns/names/publicsuffixes.h"

namespace Tavolen::OpenSSL {

namespace {

bool equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

Pattern::Pattern(char const* text) : Pattern(Dns::PublicSuffixes::instance(), text) {}

Pattern::Pattern(Dns::PublicSuffixes const& list, char const* text) {
    // compared in the Unicode form, whichever form the certificate carries
    Dns::Hostname hostname(text, false);
    if (hostname.empty()) throw std::invalid_argument("invalid pattern");
    std::string name(hostname.unicode());
    bool star = name.find('*') != std::string::npos;
    bool dot = name.find('.') != std::string::npos;
    // the name must have an organisational domain; a single label (a local host
    // name) is taken as it is
    if (list.organization(name.c_str()) == nullptr && (star || dot)) throw std::runtime_error("No organization found");
    if (!star) {
        domain_ = name;
        return;
    }
    auto asterisk = name.find('*');
    auto first = name.find('.');
    if (first == std::string::npos || first < asterisk || name.find('*', asterisk + 1) != std::string::npos)
        throw std::invalid_argument("invalid pattern");
    std::string domain = name.substr(first + 1);
    // a wildcard would stand for every registrable name under a public suffix
    if (list.organization(domain.c_str()) == nullptr) throw std::invalid_argument("wildcard below a public suffix");
    label_ = name.substr(0, first);
    prefix_ = asterisk;
    domain_ = std::move(domain);
}

bool Pattern::match(Dns::Hostname const& host) const {
    return !host.empty() && matchUnicode(host.unicode());
}

bool Pattern::match(std::string_view host) const {
    if (host.empty() || host.find('\0') != std::string_view::npos) return false;
    try {
        return match(Dns::Hostname(std::string(host).c_str(), false));
    } catch (std::exception const&) {
        // not a host name: it matches no pattern
        return false;
    }
}

bool Pattern::matchUnicode(std::string_view host) const {
    if (host.empty()) return false;
    if (label_.empty()) return equal(host, domain_);
    auto dot = host.find('.');
    if (dot == std::string_view::npos || !equal(host.substr(dot + 1), domain_)) return false;
    if (label_ == "*") return dot > 0;
    std::string_view first = host.substr(0, dot);
    std::string_view before = std::string_view(label_).substr(0, prefix_);
    std::string_view after = std::string_view(label_).substr(prefix_ + 1);
    // '*' stands for one or more characters
    if (first.size() < label_.size()) return false;
    return equal(first.substr(0, before.size()), before) && equal(first.substr(first.size() - after.size()), after);
}

} // namespace Tavolen::OpenSSL
