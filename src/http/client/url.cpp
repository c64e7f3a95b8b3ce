/*
 * Splits a URL into its parts, joins redirect locations to a base and appends encoded query text.
 * The text is the one store: the positions are offsets into it, and the accessors cut the parts
 * out when asked. A change of the text therefore has to be followed by a reset of the positions,
 * as parse, encode and add do. parse builds host_ last, because it reads the name through the
 * fresh positions.
 */
#include "http/client/url.h"
#include <cstring>
#include <stdexcept>
#include <strings.h>
#include "dns/core/ip.h"
#include "mime/filter/codecs.h"
#include "mime/filter/sinks.h"

namespace Tavolen::Browse {

namespace {

// compares two texts, ignoring ASCII case when asked; a prefix is smaller
int compareText(std::string const& a, std::string const& b, bool ignoreCase) {
    size_t common = std::min(a.size(), b.size());
    int result = ignoreCase ? strncasecmp(a.data(), b.data(), common) : std::memcmp(a.data(), b.data(), common);
    if (result != 0) return result < 0 ? -1 : 1;
    // The common part is equal here, so the length decides: "ab" comes before "abc".
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

} // namespace

bool Url::Pointers::initialize(char const* text, size_t length) {
    start = 0;
    total = length;
    std::string_view view(text, length);
    auto separator = view.find("://");
    if (separator == std::string_view::npos) return false;
    scheme = separator;
    size_t authority = separator + 3;
    size_t slash = view.find('/', authority);
    size_t end = slash == std::string_view::npos ? length : slash;
    if (slash != std::string_view::npos) path = slash;

    // the last "@" of the authority ends the user information
    size_t at = view.rfind('@', end == 0 ? 0 : end - 1);
    size_t hostStart = authority;
    if (at != std::string_view::npos && at >= authority && at < end) {
        user = authority;
        size_t colon = view.find(':', authority);
        if (colon != std::string_view::npos && colon < at) {
            userEnd = colon;
            password = colon + 1;
            passwordEnd = at;
        } else {
            userEnd = at;
        }
        hostStart = at + 1;
    }
    host = hostStart;
    // an IPv6 literal in brackets holds colons of its own
    size_t searchFrom = hostStart;
    if (hostStart < end && text[hostStart] == '[') {
        size_t close = view.find(']', hostStart);
        if (close != std::string_view::npos && close < end) {
            host = hostStart + 1;
            hostEnd = close;
            searchFrom = close + 1;
        }
    }
    size_t colon = view.find(':', searchFrom);
    if (colon != std::string_view::npos && colon < end) {
        port = colon + 1;
        portEnd = end;
        if (hostEnd == none) hostEnd = colon;
    }
    if (hostEnd == none) hostEnd = end;
    return true;
}

bool Url::Pointers::reset(char const* text, size_t length) {
    *this = Pointers();
    return initialize(text, length);
}

Url::Url(char const* text, size_t length) : text_(text, length) {
    parse(true);
}

Url::Url(Url const& base, char const* location) {
    std::string where = location ? location : "";
    auto const& p = base.pointers_;
    if (p.path == Pointers::none) {
        text_ = base.text_ + (where.empty() || where[0] != '/' ? "/" : "") + where;
    } else if (!where.empty() && where[0] == '/') {
        text_ = base.text_.substr(0, p.path) + where;
    } else if (where.compare(0, 3, "://") == 0) {
        text_ = base.text_.substr(0, p.scheme) + where;
    } else {
        std::string path = base.text_.substr(p.path);
        path = path.substr(0, path.find('?'));
        text_ = base.text_.substr(0, p.path) + path.substr(0, path.rfind('/') + 1) + where;
    }
    parse(false);
}

void Url::parse(bool strict) {
    // The fragment is cut before the positions are taken, so no part can contain it.
    text_ = text_.substr(0, text_.find('#'));
    if (!pointers_.reset(text_.data(), text_.size())) throw std::runtime_error("Invalid URL " + text_);
    std::string name = hostname();
    if (DNS::Ip::strict(name.c_str())) {
        // an address literal is its own name
        host_ = Tavolen::Dns::Hostname(name.c_str(), false);
    } else {
        host_ = Tavolen::Dns::Hostname(name.c_str(), strict);
    }
}

std::string Url::part(size_t from, size_t to) const {
    if (from == Pointers::none) return {};
    // A part without a usable end runs to the end of the text.
    if (to == Pointers::none || to < from) to = text_.size();
    return text_.substr(from, to - from);
}

std::string Url::scheme() const { return text_.substr(0, pointers_.scheme); }
std::string Url::user() const { return part(pointers_.user, pointers_.userEnd); }
std::string Url::password() const { return part(pointers_.password, pointers_.passwordEnd); }
std::string Url::hostname() const { return part(pointers_.host, pointers_.hostEnd); }
std::string Url::path() const { return part(pointers_.path, text_.size()); }

uint16_t Url::port() const {
    if (pointers_.port == Pointers::none) return 0;
    unsigned long value = 0;
    for (size_t i = pointers_.port; i < text_.size(); ++i) {
        char c = text_[i];
        if (c < '0' || c > '9') break;
        value = value * 10 + unsigned(c - '0');
        // Checked after each digit, so a long run of digits returns 0 before value can overflow.
        if (value > 65535) return 0;
    }
    return uint16_t(value);
}

int Url::compare(Url const& that) const {
    if (int r = compareText(scheme(), that.scheme(), true)) return r;
    if (int r = compareText(user(), that.user(), false)) return r;
    if (int r = compareText(password(), that.password(), false)) return r;
    std::string a = host_.empty() ? "" : host_.ascii(), b = that.host_.empty() ? "" : that.host_.ascii();
    if (int r = compareText(a, b, true)) return r;
    if (port() != that.port()) return port() < that.port() ? -1 : 1;
    return compareText(path(), that.path(), false);
}

void Url::encode(char const* data, size_t size) {
    Tavolen::Filter::String sink(&text_);
    Tavolen::Filter::UrlEncode encoder(&sink);
    encoder.process(data, size, false);
    pointers_.reset(text_.data(), text_.size());
}

void Url::add(char const* name, char const* value) {
    if (pointers_.path == Pointers::none) text_ += "/?";
    else text_ += text_.find('?', pointers_.path) == std::string::npos ? "?" : "&";
    Tavolen::Filter::String sink(&text_);
    Tavolen::Filter::UrlEncode encoder(&sink);
    encoder.process(name ? name : "", name ? std::strlen(name) : 0, false);
    text_ += '=';
    encoder.process(value ? value : "", value ? std::strlen(value) : 0, false);
    pointers_.reset(text_.data(), text_.size());
}

} // namespace Tavolen::Browse
