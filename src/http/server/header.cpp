/*
 * Parses the head of an HTTP request and answers questions about it. parse() works in place: it
 * puts NULs into the caller's buffer and keeps pointers to names and values there, so the buffer
 * must be writable and outlive a Header that does not own it. parse() checks only the syntax,
 * while validate() checks the meaning and the body framing, and both refuse by throwing Refusal.
 * Cookies, Variables, ETags and Features are then built from the parsed parts.
 */
#include "http/server/header.h"
#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <strings.h>
#include "mime/filter/codecs.h"

namespace Tavolen::Httpd {

namespace {

// Indexed by the method's kind, so the order must match the constants in Method, and
// Method::unknown must equal the number of words.
char const* const methodWords[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// a token character of RFC 9110 5.6.2
bool isToken(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr() also finds the terminating NUL of its string, so 0 has to be excluded first.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// a byte allowed in a field value besides the blanks: visible ASCII and obs-text
bool isValueByte(char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
    // comparison.
    auto byte = static_cast<unsigned char>(c);
    return (byte > 0x20 && byte != 0x7f) || byte == ' ' || byte == '\t';
}

// a byte allowed in a request target: visible ASCII only
bool isTargetByte(char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

// --- Method

Method::Method(char const* text, std::size_t size) {
    size_ = size;
    // Method names are compared with case, so "get" is not recognized. The length is compared
    // first, because text is not terminated at that point.
    for (int kind = 0; kind < unknown; ++kind) {
        if (std::strlen(methodWords[kind]) != size || std::memcmp(text, methodWords[kind], size) != 0) continue;
        kind_ = kind;
        break;
    }
}

char const* Method::word() const { return kind_ < unknown ? methodWords[kind_] : "<not recognized>"; }

// --- Line, SplittedList

bool Line::equals(char const* name) const { return strcasecmp(name_, name) == 0; }

// Null gives an empty list, so the result of Header::get() can be passed directly. Only leading
// spaces are dropped; "a, b" gives "a" and "b", and "a," gives "a" and an empty item.
SplittedList::SplittedList(char const* text, char separator) {
    if (!text) return;
    while (true) {
        while (*text == ' ') ++text;
        char const* end = std::strchr(text, separator);
        if (!end) {
            items_.emplace_back(text);
            return;
        }
        items_.emplace_back(text, end);
        text = end + 1;
    }
}

bool SplittedList::contains(char const* token) const {
    for (auto const& item : items_)
        if (strcasecmp(item.c_str(), token) == 0) return true;
    return false;
}

// --- Header

Header::Header(char* data, std::size_t size) : data_(data), size_(size) { parse(); }

// Makes a copy that owns its buffer and so may outlive the original's. The buffer is copied with
// the NULs that parse() left in it, so nothing is parsed again; the pointers are moved to the same
// offsets in the new buffer.
Header::Header(Header const& that)
    : data_(new char[that.size_ + 1]), size_(that.size_), owned_(true), method_(that.method_),
      resource_(that.resource_), version_(that.version_) {
    std::memcpy(data_, that.data_, size_);
    data_[size_] = 0;
    auto rebase = [&](char const* pointer) { return data_ + (pointer - that.data_); };
    // The member copy above still points into the other buffer; only the address has to change,
    // the lengths stay.
    resource_.data_ = rebase(that.resource_.data_);
    lines_.reserve(that.lines_.size());
    for (auto const& line : that.lines_)
        lines_.emplace_back(rebase(line.name_), line.namelength_, rebase(line.value_), line.valuelength_);
}

Header::~Header() {
    // A buffer passed to the parsing constructor belongs to the caller; only a copy frees its own.
    if (owned_) delete[] data_;
}

// Walks once through the buffer, and each scan stops at end, so the input needs no terminating
// NUL. The characters that end a part are overwritten with NUL only after they have been checked.
void Header::parse() {
    char* position = data_;
    char* end = data_ + size_;
    auto refuseLine = [] { return Refusal(400, "invalid request line"); };

    // method: a token and one blank
    char* word = position;
    while (position < end && isToken(*position)) ++position;
    if (position == word || position >= end || *position != ' ') throw refuseLine();
    method_ = Method(word, std::size_t(position - word));
    *position++ = 0;

    // target: visible characters up to one blank
    char* target = position;
    while (position < end && isTargetByte(*position)) ++position;
    if (position == target || position >= end || *position != ' ') throw refuseLine();
    char* targetEnd = position;
    *position++ = 0;
    // an absolute-form target is served by its path and query
    auto scheme = [&](char const* prefix) {
        // Returns the length of the prefix if the target begins with it, in any case, else 0.
        std::size_t length = std::strlen(prefix);
        return std::size_t(targetEnd - target) >= length && strncasecmp(target, prefix, length) == 0 ? length : 0;
    };
    std::size_t skip = scheme("http://");
    if (!skip) skip = scheme("https://");
    if (skip) {
        char* path = target + skip;
        while (path < targetEnd && *path != '/') {
            if (*path == '?' || *path == '#') throw refuseLine();
            ++path;
        }
        if (path == target + skip || path == targetEnd) throw refuseLine();
        target = path;
    } else if (*target != '/' && !(targetEnd - target == 1 && *target == '*' && method_.kind() == Method::OPTIONS)) {
        throw refuseLine();
    }
    resource_.data_ = target;
    resource_.length_ = std::size_t(targetEnd - target);
    // length_ covers the target alone, size_ also the blank after it: "/a" has 2 and 3.
    resource_.size_ = std::size_t(position - target);

    // version: "HTTP/" digit "." digit, then CR LF
    if (end - position < 10 || std::memcmp(position, "HTTP/", 5) != 0 || !isDigit(position[5]) ||
        position[6] != '.' || !isDigit(position[7]) || position[8] != '\r' || position[9] != '\n')
        throw refuseLine();
    version_.major_ = static_cast<unsigned char>(position[5] - '0');
    version_.minor_ = static_cast<unsigned char>(position[7] - '0');
    // Ends the version text in place of the CR; the 10 bytes skipped next are "HTTP/1.1" and its
    // CR LF.
    position[8] = 0;
    position += 10;
    // Counted from the start of the buffer, so it is the size of the whole request line: 16 for
    // "GET / HTTP/1.1" with CR LF.
    version_.size_ = std::size_t(position - data_);

    // the header lines, up to the empty line
    auto refuseField = [] { return Refusal(400, "invalid header line"); };
    while (true) {
        // The head must end with an empty line; running out of bytes before it is refused like a
        // malformed line.
        if (end - position < 2) throw refuseField();
        if (position[0] == '\r') {
            if (position[1] != '\n') throw refuseField();
            break;
        }
        char* name = position;
        while (position < end && isToken(*position)) ++position;
        // an empty name, a blank before the colon and folded lines are all refused here
        if (position == name || position >= end || *position != ':') throw refuseField();
        std::size_t namelength = std::size_t(position - name);
        *position++ = 0;
        while (position < end && (*position == ' ' || *position == '\t')) ++position;
        char* value = position;
        while (position < end && isValueByte(*position)) ++position;
        // The scan stops at the first byte not allowed in a value, and only CR LF may stand there.
        // A bare LF, a NUL or another control character in a value is therefore refused.
        if (end - position < 2 || position[0] != '\r' || position[1] != '\n') throw refuseField();
        char* valueEnd = position;
        while (valueEnd > value && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t')) --valueEnd;
        *valueEnd = 0;
        *position = 0;
        // An empty value is kept as an empty string, which get() tells apart from a missing line.
        lines_.emplace_back(name, namelength, value, std::size_t(valueEnd - value));
        position += 2;
    }
}

// The order of the checks decides the status: an unsupported method gets 501 before the version is
// looked at (505), and the 400 cases come last.
void Header::validate() const {
    if (method_.kind() == Method::unknown || method_.kind() == Method::CONNECT)
        throw Refusal(501, "not implemented");
    bool http11 = version_.major_ == 1 && version_.minor_ == 1;
    if (!http11 && !(version_.major_ == 1 && version_.minor_ == 0)) throw Refusal(505, "version not supported");
    // Lines are counted rather than looked up, because get() shows only the first of several.
    std::size_t hosts = 0, codings = 0;
    for (auto const& line : lines_) {
        if (line.equals("host")) ++hosts;
        if (line.equals("transfer-encoding")) ++codings;
    }
    // HTTP/1.1 needs exactly one Host line; HTTP/1.0 may leave it out but not repeat it.
    if (hosts > 1 || (http11 && hosts == 0)) throw Refusal(400, "bad request");
    if (codings) {
        if (!http11) throw Refusal(400, "bad request");
        // every coding of every line, in order: only "chunked" alone is implemented
        std::vector<std::string> list;
        for (char const* value = get("transfer-encoding"); value; value = next(value)) {
            SplittedList items(value, ',');
            for (auto item : items.items()) {
                while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
                if (item.empty()) throw Refusal(400, "bad request");
                list.push_back(item);
            }
        }
        // "gzip, chunked" and a repeated "chunked" both make a list of two and get 501.
        if (list.size() != 1 || strcasecmp(list.front().c_str(), "chunked") != 0)
            throw Refusal(501, "not implemented");
        // A message with both a coding and a length has two answers to where its body ends, so it
        // is refused rather than one of them being preferred.
        if (get("content-length")) throw Refusal(400, "bad request");
    }
    // Unlike the other lookups, contentLength() never throws; it reports bad values by their kind,
    // and they are refused here.
    auto length = contentLength();
    if (length.kind() == BodyLength::invalid || length.kind() == BodyLength::negative)
        throw Refusal(400, "bad request");
}

// Returns the first line of that name, in any case. The pointer leads into the header's buffer and
// stays valid only as long as that does.
char const* Header::get(char const* name) const {
    for (auto const& line : lines_)
        if (line.equals(name)) return line.value_;
    return nullptr;
}

// Finds the current line by the address of its value, not by its text, so value must come from
// get() or next() of this same Header; a copy of the text gives null.
char const* Header::next(char const* value) const {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].value_ != value) continue;
        for (std::size_t j = i + 1; j < lines_.size(); ++j)
            if (lines_[j].equals(lines_[i].name_)) return lines_[j].value_;
        return nullptr;
    }
    return nullptr;
}

// "close" wins over "keep-alive" if both are named. With neither, the version decides: connections
// persist from HTTP/1.1 on and not with 1.0.
bool Header::keepalive() const {
    if (char const* connection = get("connection")) {
        SplittedList tokens(connection, ',');
        if (tokens.contains("close")) return false;
        if (tokens.contains("keep-alive")) return true;
    }
    return version_.major_ > 1 || (version_.major_ == 1 && version_.minor_ >= 1);
}

bool Header::chunked() const {
    char const* value = get("transfer-encoding");
    return value && strcasecmp(value, "chunked") == 0;
}

// Reads all lines of that name and accepts repeats only if they agree: "5" and "05" give 5, "5"
// and "6" are invalid. Without a line the result stays absent.
BodyLength Header::contentLength() const {
    BodyLength result;
    for (char const* value = get("content-length"); value; value = next(value)) {
        char const* text = value;
        bool minus = *text == '-';
        if (minus) ++text;
        std::uint64_t number = 0;
        char const* digits = text;
        bool overflow = false;
        for (; *text >= '0' && *text <= '9'; ++text) {
            unsigned digit = unsigned(*text - '0');
            // Tests before multiplying. For 18446744073709551616, one more than the maximum, the
            // last digit 6 meets number 1844674407370955161 and the bound 1844674407370955160, so
            // overflow is set; a last digit of 5 raises the bound by one and passes.
            if (number > (UINT64_MAX - digit) / 10) overflow = true;
            number = number * 10 + digit;
        }
        while (*text == ' ' || *text == '\t') ++text;
        // Refuses a value without digits, one with other text after them ("5, 5" too) and one that
        // does not fit 64 bits.
        if (text == digits || *text || overflow) return BodyLength(BodyLength::invalid, 0);
        // "-0" counts as a valid 0. Other negative numbers keep only their kind, with the value 0.
        BodyLength current(minus && number ? BodyLength::negative : BodyLength::valid, minus ? 0 : number);
        if (result.kind() != BodyLength::absent &&
            (result.kind() != current.kind() || result.value() != current.value()))
            return BodyLength(BodyLength::invalid, 0);
        result = current;
    }
    return result;
}

// Returns 0 when the line is missing or fits none of the formats, which File::notModified() takes
// as no condition.
std::time_t Header::ifModifiedSince() const {
    char const* value = get("if-modified-since");
    if (!value) return 0;
    char const* formats[] = {"%Y-%m-%d %H:%M:%S", "%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                             "%a %b %e %H:%M:%S %Y"};
    for (std::size_t i = 0; i < 4; ++i) {
        // A fresh struct for each format, since a failed strptime() may have filled some fields
        // already.
        struct tm parts {};
        char const* rest = strptime(value, formats[i], &parts);
        if (!rest) continue;
        if (i == 0 && *rest == '.') {
            // a fraction of a second, dropped
            char const* digits = ++rest;
            while (*rest >= '0' && *rest <= '9') ++rest;
            // A dot without digits after it does not fit this format; the next one is tried.
            if (rest == digits) continue;
        }
        // Text left over means that the format did not fit the whole value.
        if (*rest) continue;
        // timegm() reads the fields as UTC; mktime() would shift them by the local time zone.
        return timegm(&parts);
    }
    return 0;
}

// A GET never asks for the interim answer here, whatever its Expect line says.
bool Header::expect100continue() const {
    if (method_.kind() == Method::GET) return false;
    char const* value = get("expect");
    return value && strcasecmp(value, "100-continue") == 0;
}

bool Header::upgradeRequest() const {
    if (method_.kind() != Method::GET) return false;
    char const* upgrade = get("upgrade");
    if (!upgrade || strcasecmp(upgrade, "websocket") != 0) return false;
    // Connection is a list, so "keep-alive, Upgrade" qualifies; a missing line gives an empty list
    // and false.
    return SplittedList(get("connection"), ',').contains("upgrade");
}

bool Header::websocketVersion() const {
    char const* version = get("sec-websocket-version");
    return version && std::strcmp(version, "13") == 0;
}

namespace {

// the Base64 form of 16 bytes: 22 digits, the last one naming 2 bits only, and "=="
bool sixteenBytes(char const* key) {
    static char const digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (!key || std::strlen(key) != 24 || key[22] != '=' || key[23] != '=') return false;
    for (int i = 0; i < 22; ++i)
        if (!std::strchr(digits, key[i]) || !key[i]) return false;
    // 22 digits carry 132 bits, 4 more than 16 bytes need. Those 4 must be zero, so the last
    // digit's value is a multiple of 16: A, Q, g and w stand for 0, 16, 32 and 48.
    return std::strchr("AQgw", key[21]) != nullptr;
}

} // namespace

bool Header::websocket() const {
    if (!upgradeRequest()) return false;
    // an upgrade needs HTTP/1.1 at least (RFC 6455 4.1)
    if (version_.major_ < 1 || (version_.major_ == 1 && version_.minor_ < 1)) return false;
    // Stricter than upgradeRequest(): a request can ask for an upgrade and still fail here for its
    // version or key.
    return sixteenBytes(get("sec-websocket-key")) && websocketVersion();
}

// True when no body is to be read after the header. An invalid or negative length counts as
// complete as well, so validate() has to refuse those.
bool Header::complete() const {
    if (chunked()) return false;
    auto length = contentLength();
    return length.kind() != BodyLength::valid || length.value() == 0;
}

std::ostream& Header::writeto(std::ostream& stream) const {
    stream << method_.word() << ' ' << std::string(resource_.data_, resource_.length_) << " HTTP/"
           << int(version_.major_) << '.' << int(version_.minor_) << '\n';
    for (auto const& line : lines_) {
        // parse() put a NUL over the colon, so the colon is written anew and the text goes on one
        // byte after the name. Blanks before the value are kept, those after it are left out.
        char const* after = line.name_ + line.namelength_ + 1;
        stream << std::string(line.name_, line.namelength_) << ':'
               << std::string(after, std::size_t(line.value_ + line.valuelength_ - after)) << "\r\n";
    }
    return stream;
}

// --- NamedValues, Cookies, Variables

char const* NamedValues::get(char const* name) const {
    // The pointer belongs to the stored string and is valid as long as that entry is.
    auto found = values_.find(name);
    return found == values_.end() ? nullptr : found->second.c_str();
}

void NamedValues::add(char const* name, std::size_t namelength, char const* value, std::size_t valuelength) {
    // Decoding comes after the text has been split, so "%26" or "%3D" within a value cannot act as
    // a separator.
    values_.emplace(Filter::UrlDecode::decode(name, namelength), Filter::UrlDecode::decode(value, valuelength));
}

Cookies::Cookies(Header const& header) {
    for (char const* value = header.get("cookie"); value; value = header.next(value))
        parse(value, std::strlen(value));
}

Cookies::Cookies(char const* text, std::size_t size) { parse(text, size); }

void Cookies::parse(char const* text, std::size_t size) {
    char const* end = text + size;
    // Pieces end at ";" and are split at their first "=": "a=1; b=c=d" gives a as "1" and b as
    // "c=d". A piece without "=" is dropped.
    while (text < end) {
        char const* stop = static_cast<char const*>(std::memchr(text, ';', std::size_t(end - text)));
        if (!stop) stop = end;
        char const* piece = text;
        while (piece < stop && isSpace(*piece)) ++piece;
        char const* equals = static_cast<char const*>(std::memchr(piece, '=', std::size_t(stop - piece)));
        if (equals) add(piece, std::size_t(equals - piece), equals + 1, std::size_t(stop - equals - 1));
        text = stop + 1;
    }
}

Variables::Variables(Resource const& resource) {
    char const* question = static_cast<char const*>(std::memchr(resource.data(), '?', resource.length()));
    // Without a "?" there are no variables; the search is bound by the target's length.
    if (!question) return;
    parse(question + 1, std::size_t(resource.data() + resource.length() - question - 1));
}

void Variables::merge(NamedValues const& other) {
    // The other values are decoded already; passing them through add() would decode them a second
    // time.
    for (auto const& [name, value] : other.values()) values_.emplace(name, value);
}

// Splits like Cookies::parse() but at "&" and without skipping blanks: "x=1&flag&y=" gives x as
// "1" and y as an empty string, and drops "flag".
void Variables::parse(char const* text, std::size_t size) {
    char const* end = text + size;
    while (text < end) {
        char const* stop = static_cast<char const*>(std::memchr(text, '&', std::size_t(end - text)));
        if (!stop) stop = end;
        char const* equals = static_cast<char const*>(std::memchr(text, '=', std::size_t(stop - text)));
        if (equals) add(text, std::size_t(equals - text), equals + 1, std::size_t(stop - equals - 1));
        text = stop + 1;
    }
}

// --- ETags, Features

ETags::ETags(Header const& header, char const* name) {
    // A list may be spread over several lines of the same name; they are gathered into one set.
    for (char const* value = header.get(name); value; value = header.next(value)) {
        char const* text = value;
        while (true) {
            while (*text && isSpace(*text)) ++text;
            char const* comma = std::strchr(text, ',');
            std::string item = comma ? std::string(text, comma) : std::string(text);
            if (item == "*") any_ = true;
            else if (!item.empty()) tags_.insert(item);
            if (!comma) break;
            text = comma + 1;
        }
    }
}

// Weak comparison: a leading W/ is dropped on both sides, so W/"a" matches "a". This suits a 304,
// which needs only equivalent content.
bool ETags::matchesWeakly(std::string const& tag) const {
    auto opaque = [](std::string const& text) { return text.rfind("W/", 0) == 0 ? text.substr(2) : text; };
    std::string wanted = opaque(tag);
    for (auto const& item : tags_)
        if (opaque(item) == wanted) return true;
    return false;
}

// Takes from the header what an answer depends on. The presence of If-None-Match is recorded apart
// from its tags, so even an empty list keeps notModified() from looking at the time.
Features::Features(Header const& header)
    : method_(header.method().kind()), major_(header.version().major()), minor_(header.version().minor()),
      ifModifiedSince_(header.ifModifiedSince()), ifNoneMatch_(header.get("if-none-match") != nullptr),
      etags_(header, "if-none-match") {
    // Set for HTTP/1.1 and anything later, not for 1.0 or below.
    if (major_ > 1 || (major_ == 1 && minor_ != 0)) flags_ |= http11;
    if (header.keepalive()) flags_ |= keepAlive;
}

} // namespace Tavolen::Httpd
