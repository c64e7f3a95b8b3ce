/*
 * Splits http and https addresses into fields and joins them again. The constructor cuts off the
 * fragment, then takes protocol, user info, host with port, path and query, handing each query
 * piece to Vars, which decodes it; str() goes the other way and escapes the variables. User,
 * password, path and fragment are held undecoded, with only blanks in the path rewritten. Vars
 * pairs a list, which gives the order, with a multimap of iterators into that list, so the two
 * must change together.
 */
#include "responsive/html/url.h"
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace Tavolen::Html {

namespace {

unsigned hexValue(unsigned char c) {
    // 'F' is lowered to 'f' and gives 15. A letter past 'f' gives more than four bits ('g' is 16),
    // which is why decode() masks the combined value.
    if (c >= '0' && c <= '9') return c - '0';
    // anything else counts as its lower-case form from "a" on; not rejected
    unsigned lower = (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    return lower - 'a' + 10;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

} // namespace

// --- Vars

Url::Vars::Vars(Vars const& that) {
    // A copied index would hold iterators into the other object's list, so the index is rebuilt
    // entry by entry through append().
    for (auto const& var : that.list_) append(var.name, var.value);
}

Url::Vars& Url::Vars::operator=(Vars const& that) {
    if (this == &that) return *this;
    // The copy is finished before this object changes, so a failed allocation leaves it as it was.
    // List iterators stay valid across a swap and follow their elements, so the index has to be
    // swapped along with the list.
    Vars copy(that);
    list_.swap(copy.list_);
    index_.swap(copy.index_);
    return *this;
}

void Url::Vars::append(std::string name, std::string value) {
    auto position = list_.emplace(list_.end(), std::move(name), std::move(value));
    // If the index entry cannot be allocated, the new list element is taken out again; otherwise
    // remove() and values() would miss a variable that str() still writes.
    try {
        index_.emplace(position->name, position);
    } catch (...) {
        list_.erase(position);
        throw;
    }
}

bool Url::Vars::add(char const* text) {
    try {
        if (!text) return false;
        char const* equals = std::strchr(text, '=');
        if (!equals) return false;
        // The split at the first "=" comes before decoding, so an encoded one stays in its part:
        // "a%3Db=c=d" gives the name "a=b" and the value "c=d".
        append(decode(std::string(text, equals)), decode(std::string(equals + 1)));
        return true;
    } catch (...) {
        return false;
    }
}

std::size_t Url::Vars::remove(std::string const& name) {
    // The name is not read after this lookup, so it may refer to the name of a variable that is
    // about to be erased.
    auto range = index_.equal_range(name);
    std::size_t count = 0;
    for (auto it = range.first; it != range.second; ++it, ++count) list_.erase(it->second);
    // The iterators held in this range are dangling once the loop has erased their elements;
    // dropping the entries straight away restores the match between index and list.
    index_.erase(range.first, range.second);
    return count;
}

std::list<std::string> Url::Vars::values(std::string const& name) const {
    std::list<std::string> result;
    auto range = index_.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) result.push_back(it->second->value);
    return result;
}

// --- Url

std::string Url::decode(std::string const& text) {
    std::string out;
    out.reserve(text.size());
    // run marks the start of the plain text not yet copied. For "a%20b", "a" is copied at i = 1,
    // the blank is pushed, i and run become 4, and the "b" is copied after the loop.
    std::size_t run = 0, i = 0, n = text.size();
    while (i < n) {
        char c = text[i];
        if (c != '%' && c != '+') {
            ++i;
            continue;
        }
        out.append(text, run, i - run);
        if (c == '+') {
            out.push_back(' ');
            ++i;
        } else if (i + 2 < n) {
            // "%2B" gives 2 << 4 | 11 = 43, a "+". Since i then skips all three characters, that
            // "+" is not turned into a blank.
            unsigned value = (hexValue(static_cast<unsigned char>(text[i + 1])) << 4) |
                             hexValue(static_cast<unsigned char>(text[i + 2]));
            out.push_back(static_cast<char>(value & 0xff));
            i += 3;
        } else {
            // a "%" too near the end goes with what follows it
            i = n;
        }
        run = i;
    }
    if (run < n) out.append(text, run, n - run);
    return out;
}

void Url::escape(std::string const& text, std::string& out) {
    static char const digits[] = "0123456789abcdef";
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (unreserved(c)) continue;
        // The unreserved stretch before this byte is copied in one piece; when two escaped bytes
        // are adjacent it is empty.
        out.append(text, run, i - run);
        if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
        run = i + 1;
    }
    out.append(text, run, text.size() - run);
}

Url::Url(char const* text, std::size_t length) {
    if (length == 0 || !text) throw std::runtime_error("Empty url supplied");
    // The fragment is cut off first, so a "?", "@" or "&" inside it cannot be taken for a
    // delimiter.
    char const* hash = static_cast<char const*>(std::memchr(text, '#', length));
    std::size_t rest = length;
    if (hash) {
        fragment.assign(hash + 1, text + length);
        rest = static_cast<std::size_t>(hash - text);
    }
    // the text ends at the first NUL from here on
    std::string buffer(text, rest);
    buffer.resize(std::strlen(buffer.c_str()));

    std::size_t colon = buffer.find(':');
    if (colon == std::string::npos) throw std::runtime_error("No protocol is set");
    protocol = buffer.substr(0, colon);
    for (auto& c : protocol) c = lower(c);
    if (protocol != "http" && protocol != "https") throw std::runtime_error("Unknown protocol");
    // A text that ends right after the colon compares unequal here too, so the authority offset of
    // colon + 3 never lies beyond the buffer.
    if (buffer.compare(colon + 1, 2, "//") != 0) throw std::runtime_error("Invalid protocol separator");

    std::size_t authority = colon + 3;
    // Whichever of the three comes first decides: an "@" after the first "/" or "?" belongs to the
    // path or query and does not start user info.
    std::size_t delimiter = buffer.find_first_of("@/?", authority);
    std::string hostPart;
    if (delimiter != std::string::npos && buffer[delimiter] == '@') {
        std::string info = buffer.substr(authority, delimiter - authority);
        std::size_t split = info.find(':');
        if (split == std::string::npos) {
            user = info;
        } else {
            user = info.substr(0, split);
            password = info.substr(split + 1);
        }
        std::size_t hostStart = delimiter + 1;
        delimiter = buffer.find_first_of("/?", hostStart);
        hostPart = buffer.substr(hostStart, delimiter == std::string::npos ? std::string::npos : delimiter - hostStart);
    } else {
        hostPart = buffer.substr(authority,
                                 delimiter == std::string::npos ? std::string::npos : delimiter - authority);
    }

    std::size_t portColon = hostPart.find(':');
    if (portColon != std::string::npos) {
        // The number ends at the first character that is not a digit; with no digits, as in
        // "host:", the port is 0, which str() treats as no port.
        long number = std::strtol(hostPart.c_str() + portColon + 1, nullptr, 10);
        port = static_cast<std::uint16_t>(static_cast<unsigned long>(number) & 0xffffu);
        hostPart.resize(portColon);
    }
    for (auto& c : hostPart) c = lower(c);
    host = std::move(hostPart);

    if (delimiter == std::string::npos) return;
    std::size_t query = std::string::npos;
    if (buffer[delimiter] == '/') {
        std::size_t question = buffer.find('?', delimiter + 1);
        std::size_t end = question == std::string::npos ? buffer.size() : question;
        path.reserve(end - delimiter);
        // The leading slash is not stored, as str() writes it itself: "/a b" is held as "a%20b".
        for (std::size_t i = delimiter + 1; i < end; ++i) {
            if (buffer[i] == ' ') path.append("%20");
            else path.push_back(buffer[i]);
        }
        if (question != std::string::npos) query = question + 1;
    } else {
        query = delimiter + 1;
    }
    if (query == std::string::npos) return;
    std::size_t start = query;
    while (true) {
        std::size_t amp = buffer.find('&', start);
        std::string piece = buffer.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        // A piece without "=" is skipped because add() returns false: "a=1&b&c=3" leaves a and c.
        vars.add(piece.c_str());
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
}

std::string Url::str() const {
    std::string out;
    out.reserve(protocol.size() + host.size() + path.size() + fragment.size() + 16);
    out.append(protocol).append("://");
    if (!user.empty()) {
        out.append(user);
        if (!password.empty()) out.append(":").append(password);
        out.push_back('@');
    }
    out.append(host);
    if (port != 0) out.append(":").append(std::to_string(port));
    if (path.empty() && vars.empty() && fragment.empty()) return out;
    out.push_back('/');
    out.append(path);
    if (!vars.empty()) {
        char separator = '?';
        for (auto const& var : vars.list()) {
            out.push_back(separator);
            separator = '&';
            escape(var.name, out);
            out.push_back('=');
            escape(var.value, out);
        }
    }
    if (!fragment.empty()) out.append("#").append(fragment);
    return out;
}

} // namespace Tavolen::Html
