/*
 * Converts strings in place between plain text and HTML, URL or base64 form, and finds the
 * converter for a name. One static set of escapers enters itself in a map while it is constructed,
 * and a lookup builds that set before it searches. The encoders and decoders return the string
 * they were given, so a caller that needs the input afterwards must copy it first. The base64 pair
 * pushes the text through a chain of library objects whose owner frees them on every return path.
 */
#include "template/escapers.h"
#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <string_view>
#include "base/logging/global.h"
#include "template/crypto.h"

namespace Quillet::Internal {

namespace {

// Built on first use so that other start-up code may already ask for an escaper.
std::map<std::string, Escaper const*>& registry() {
    static std::map<std::string, Escaper const*> escapers;
    return escapers;
}

struct Escapers {
    NullEscaper null{"null"};
    HtmlEscaper html{"html"};
    UrlEscaper url{"url"};
    // A null name keeps this escaper out of the registry when the library did not load, so a
    // lookup of "base64" misses and takes the fallback.
    Base64Escaper base64{OpenSSL::instance().loaded() ? "base64" : nullptr, OpenSSL::instance()};
};

Escapers const& escapers() {
    static Escapers const all;
    return all;
}

// register at start-up (this also opens the TLS library)
[[maybe_unused]] Escapers const& startup = escapers();

constexpr int noLineBreaks = 256;  // BIO_FLAGS_BASE64_NO_NL
constexpr int shouldRetry = 8;     // BIO_FLAGS_SHOULD_RETRY
constexpr int flushCommand = 11;   // BIO_CTRL_FLUSH
constexpr int infoCommand = 3;     // BIO_CTRL_INFO
constexpr int retryLimit = 64;     // a memory chain never needs more

// A base64 filter in front of another object, freed with the chain.
class Chain {
public:
    // Takes ownership of end at once, even when no filter can be made; get() is then null and
    // callers must test it before use.
    Chain(OpenSSL const& crypto, BIO* end) : crypto_(crypto), end_(end) {
        if (!end_) return;
        BIO* filter = crypto_.BIO_new(crypto_.BIO_f_base64());
        if (!filter) return;
        crypto_.BIO_set_flags(filter, noLineBreaks);
        chain_ = crypto_.BIO_push(filter, end_);
    }
    Chain(Chain const&) = delete;
    Chain& operator=(Chain const&) = delete;
    ~Chain() {
        // Freeing from the filter also frees end, which was pushed behind it, so just one of the
        // two calls may run.
        if (chain_) crypto_.BIO_free_all(chain_);
        else if (end_) crypto_.BIO_free_all(end_);
    }
    BIO* get() const { return chain_; }
    BIO* end() const { return end_; }

private:
    OpenSSL const& crypto_;
    BIO* end_;
    BIO* chain_ = nullptr;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// every occurrence of from replaced by to, scanning on after each replacement
void replaceAll(std::string& text, std::string_view from, char to) {
    // from must not be empty, or start would never move past a match.
    size_t found = text.find(from);
    if (found == std::string::npos) return;
    std::string result;
    result.reserve(text.size());
    size_t start = 0;
    while (found != std::string::npos) {
        result.append(text, start, found - start);
        result.push_back(to);
        start = found + from.size();
        found = text.find(from, start);
    }
    result.append(text, start, std::string::npos);
    text.swap(result);
}

} // namespace

Escaper::Escaper(char const* name) {
    // The map keeps a bare pointer, so an escaper must outlive all lookups; a second one with the
    // same name replaces the first.
    if (name) registry()[name] = this;
}

Escaper const* Escaper::get(std::string const& name) {
    // Has to come before the search: constructing the set is what fills the registry.
    auto const& all = escapers();
    auto found = registry().find(name);
    if (found != registry().end() && found->second) return found->second;
    // "raw" writes values as they are, and base64 without the TLS library passes
    // them through; any other name (a typo) escapes for HTML rather than not at all
    if (name == "raw" || name == "base64") return &all.null;
    return &all.html;
}

namespace {

// the entity of each byte that needs one
struct Entities {
    char const* text[256] = {};
    // Bytes the entity adds, its length less one: "&lt;" has 4 and adds 3. Zero marks a byte that
    // needs no entity.
    unsigned char extra[256] = {};
    constexpr Entities() {
        text['"'] = "&quot;", extra['"'] = 5;
        text['\''] = "&apos;", extra['\''] = 5;
        text['&'] = "&amp;", extra['&'] = 4;
        text['<'] = "&lt;", extra['<'] = 3;
        text['>'] = "&gt;", extra['>'] = 3;
    }
};
constexpr Entities entities;

} // namespace

std::string& HtmlEscaper::encode(std::string& text) const {
    size_t extra = 0;
    for (char c : text) extra += entities.extra[static_cast<unsigned char>(c)];
    if (extra == 0) return text;
    std::string result;
    result.reserve(text.size() + extra);
    // run is the start of the bytes not yet copied; plain stretches are appended whole when an
    // entity or the end is reached. "a<b" has extra 3, so 6 bytes are reserved for "a&lt;b".
    char const* run = text.data();
    char const* end = run + text.size();
    for (char const* p = run; p != end; ++p) {
        auto byte = static_cast<unsigned char>(*p);
        if (!entities.extra[byte]) continue;
        result.append(run, static_cast<size_t>(p - run));
        result.append(entities.text[byte], entities.extra[byte] + 1u);
        run = p + 1;
    }
    result.append(run, static_cast<size_t>(end - run));
    text.swap(result);
    return text;
}

std::string& HtmlEscaper::decode(std::string& text) const {
    // "&amp;" last, so that "&amp;lt;" becomes "&lt;" and not "<"
    replaceAll(text, "&lt;", '<');
    replaceAll(text, "&gt;", '>');
    replaceAll(text, "&quot;", '"');
    replaceAll(text, "&apos;", '\'');
    replaceAll(text, "&amp;", '&');
    return text;
}

std::string& UrlEscaper::encode(std::string& text) const {
    static char const hex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        // Unsigned, so that bytes from 128 up give table indexes of 0 to 15 below: 0xE9 becomes
        // "%E9".
        auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '.' || byte == '_') {
            result.push_back(c);
        } else if (byte == ' ') {
            result.push_back('+');
        } else {
            result.push_back('%');
            result.push_back(hex[byte >> 4]);
            result.push_back(hex[byte & 15]);
        }
    }
    text.swap(result);
    return text;
}

std::string& UrlEscaper::decode(std::string& text) const {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A percent sign without two hex digits after it is kept as it stands. "%41" gives 4 * 16
        // + 1 = 65, the letter A.
        if (c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            result.push_back(static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2])));
            i += 2;
        } else if (c == '+') {
            result.push_back(' ');
        } else {
            result.push_back(c);
        }
    }
    text.swap(result);
    return text;
}

std::string& Base64Escaper::encode(std::string& text) const {
    Chain chain(crypto_, crypto_.BIO_new(crypto_.BIO_s_mem()));
    if (!chain.get()) return text;
    size_t done = 0;
    int retries = 0;
    while (done < text.size()) {
        // BIO_write takes its length as an int, so longer texts go in several pieces.
        int piece = static_cast<int>(std::min<size_t>(text.size() - done, INT_MAX));
        int written = crypto_.BIO_write(chain.get(), text.data() + done, piece);
        if (written <= 0) {
            // Counts failures in a row, since progress resets it. Giving up leaves text unchanged,
            // because the output is still in the chain.
            if (crypto_.BIO_test_flags(chain.get(), shouldRetry) && ++retries < retryLimit) continue;
            return text;
        }
        retries = 0;
        done += static_cast<size_t>(written);
    }
    // Base64 works on groups of three bytes; the flush writes the last partial group with its
    // padding. Without it "a" would not come out as "YQ==".
    crypto_.BIO_ctrl(chain.get(), flushCommand, 0, nullptr);
    char* contents = nullptr;
    // Yields a pointer into the memory object's own buffer, so the bytes must be copied before
    // chain is destroyed.
    long size = crypto_.BIO_ctrl(chain.end(), infoCommand, 0, &contents);
    if (size > 0 && contents) text.assign(contents, static_cast<size_t>(size));
    else text.clear();
    return text;
}

std::string& Base64Escaper::decode(std::string& text) const {
    if (text.size() > INT_MAX) return text;
    // BIO_new_mem_buf reads from this buffer without copying it, while text is refilled below.
    // Declared before chain, it also outlives it.
    std::string copy(text);
    Chain chain(crypto_, crypto_.BIO_new_mem_buf(copy.data(), static_cast<int>(copy.size())));
    if (!chain.get()) return text;
    // Cleared only once the chain exists, so a failed setup returns the input untouched.
    text.clear();
    char piece[8192];
    int retries = 0;
    while (true) {
        int count = crypto_.BIO_read(chain.get(), piece, sizeof piece);
        if (count > 0) {
            text.append(piece, static_cast<size_t>(count));
            retries = 0;
        } else if (count == 0) {
            // End of the data. After a read error the loop stops too, and what was decoded until
            // then stays in text.
            break;
        } else if (!crypto_.BIO_test_flags(chain.get(), shouldRetry) || ++retries >= retryLimit) {
            break;
        }
    }
    return text;
}

} // namespace Quillet::Internal
