#include "http/server/header.h"
#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <strings.h>
#include "mime/filter/codecs.h"

namespace Tavolen::Httpd {

namespace {

char const* const methodWords[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// the decimal number at the start of the text (digits only, saturating at 255)
unsigned char smallNumber(char const* text, char const* end) {
    unsigned value = 0;
    while (text < end && *text >= '0' && *text <= '9') {
        value = value * 10 + unsigned(*text++ - '0');
        if (value > 255) value = 255;
    }
    return static_cast<unsigned char>(value);
}

} // namespace

// --- Method

Method::Method(char const* text, std::size_t size) {
    for (int kind = 0; kind < unknown; ++kind) {
        std::size_t length = std::strlen(methodWords[kind]);
        if (size < length || std::memcmp(text, methodWords[kind], length) != 0) continue;
        kind_ = kind;
        size_ = length;
        break;
    }
    while (size_ < size && text[size_] == ' ') ++size_;
}

char const* Method::word() const { return kind_ < unknown ? methodWords[kind_] : "<not recognized>"; }

// --- Line, SplittedList

bool Line::equals(char const* name) const { return strcasecmp(name_, name) == 0; }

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

Header::Header(Header const& that)
    : data_(new char[that.size_ + 1]), size_(that.size_), owned_(true), method_(that.method_),
      resource_(that.resource_), version_(that.version_) {
    std::memcpy(data_, that.data_, size_);
    data_[size_] = 0;
    auto rebase = [&](char const* pointer) { return data_ + (pointer - that.data_); };
    resource_.data_ = rebase(that.resource_.data_);
    lines_.reserve(that.lines_.size());
    for (auto const& line : that.lines_)
        lines_.emplace_back(rebase(line.name_), line.namelength_, rebase(line.value_), line.valuelength_);
}

Header::~Header() {
    if (owned_) delete[] data_;
}

void Header::parse() {
    char* position = data_;
    char* end = data_ + size_;

    method_ = Method(position, size_);
    position += method_.size();

    // the target runs to the first white space
    char* target = position;
    while (position < end && !isSpace(*position)) ++position;
    char* targetEnd = position;
    char* linefeed = static_cast<char*>(std::memchr(targetEnd, '\n', std::size_t(end - targetEnd)));
    if (!linefeed) throw std::runtime_error("invalid header");
    // the white space after the target becomes terminators (the line feed included)
    while (position <= linefeed && isSpace(*position)) *position++ = 0;
    resource_.data_ = target;
    resource_.length_ = std::size_t(targetEnd - target);
    resource_.size_ = std::size_t(position - target);

    // the version, when the rest of the line has a slash
    version_.major_ = 1;
    version_.minor_ = 0;
    char* slash = position < linefeed ? static_cast<char*>(std::memchr(position, '/', std::size_t(linefeed - position)))
                                      : nullptr;
    if (slash) {
        version_.major_ = smallNumber(slash + 1, linefeed);
        char* dot = static_cast<char*>(std::memchr(slash, '.', std::size_t(linefeed - slash)));
        if (dot) version_.minor_ = smallNumber(dot + 1, linefeed);
    }
    position = linefeed + 1;
    while (position < end && isSpace(*position) && *position != '\r' && *position != '\n') ++position;
    version_.size_ = std::size_t(position - data_);

    // the header lines
    while (position < end && *position != '\r' && *position != '\n') {
        char* lineEnd = static_cast<char*>(std::memchr(position, '\n', std::size_t(end - position)));
        char* stop = lineEnd ? lineEnd : end;
        char* colon = static_cast<char*>(std::memchr(position, ':', std::size_t(stop - position)));
        if (!colon) throw std::runtime_error("colon is missing");
        *colon = 0;
        char* name = position;
        std::size_t namelength = std::size_t(colon - position);
        char* value = colon + 1;
        while (value < end && (*value == ' ' || *value == '\t')) ++value;
        char* crlf = nullptr;
        for (char* scan = value; scan + 1 < end; ++scan) {
            if (scan[0] == '\r' && scan[1] == '\n') {
                crlf = scan;
                break;
            }
        }
        if (!crlf) throw std::runtime_error("end-of-line at http header missing");
        *crlf = 0;
        lines_.emplace_back(name, namelength, value, std::size_t(crlf - value));
        position = crlf + 2;
    }
}

char const* Header::get(char const* name) const {
    for (auto const& line : lines_)
        if (line.equals(name)) return line.value_;
    return nullptr;
}

char const* Header::next(char const* value) const {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].value_ != value) continue;
        for (std::size_t j = i + 1; j < lines_.size(); ++j)
            if (lines_[j].equals(lines_[i].name_)) return lines_[j].value_;
        return nullptr;
    }
    return nullptr;
}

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
            if (number > (UINT64_MAX - digit) / 10) overflow = true;
            number = number * 10 + digit;
        }
        while (*text == ' ' || *text == '\t') ++text;
        if (text == digits || *text || overflow) return BodyLength(BodyLength::invalid, 0);
        BodyLength current(minus && number ? BodyLength::negative : BodyLength::valid, minus ? 0 : number);
        if (result.kind() != BodyLength::absent &&
            (result.kind() != current.kind() || result.value() != current.value()))
            return BodyLength(BodyLength::invalid, 0);
        result = current;
    }
    return result;
}

std::time_t Header::ifModifiedSince() const {
    char const* value = get("if-modified-since");
    if (!value) return 0;
    char const* formats[] = {"%Y-%m-%d %H:%M:%S", "%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                             "%a %b %e %H:%M:%S %Y"};
    for (std::size_t i = 0; i < 4; ++i) {
        struct tm parts {};
        char const* rest = strptime(value, formats[i], &parts);
        if (!rest) continue;
        if (i == 0 && *rest == '.') {
            // a fraction of a second, dropped
            char const* digits = ++rest;
            while (*rest >= '0' && *rest <= '9') ++rest;
            if (rest == digits) continue;
        }
        if (*rest) continue;
        return timegm(&parts);
    }
    return std::time(nullptr);
}

bool Header::expect100continue() const {
    if (method_.kind() == Method::GET) return false;
    char const* value = get("expect");
    return value && strcasecmp(value, "100-continue") == 0;
}

bool Header::websocket() const {
    if (method_.kind() != Method::GET) return false;
    char const* upgrade = get("upgrade");
    if (!upgrade || strcasecmp(upgrade, "websocket") != 0) return false;
    if (!SplittedList(get("connection"), ',').contains("upgrade")) return false;
    if (!get("sec-websocket-key")) return false;
    char const* version = get("sec-websocket-version");
    return version && std::strtol(version, nullptr, 10) == 13;
}

bool Header::complete() const {
    if (method_.kind() == Method::GET) return true;
    if (chunked()) return false;
    auto length = contentLength();
    return length.kind() != BodyLength::valid || length.value() == 0;
}

std::ostream& Header::writeto(std::ostream& stream) const {
    stream << method_.word() << ' ' << std::string(resource_.data_, resource_.length_) << " HTTP/"
           << int(version_.major_) << '.' << int(version_.minor_) << '\n';
    for (auto const& line : lines_) {
        char const* after = line.name_ + line.namelength_ + 1;
        stream << std::string(line.name_, line.namelength_) << ':'
               << std::string(after, std::size_t(line.value_ + line.valuelength_ - after)) << "\r\n";
    }
    return stream;
}

// --- NamedValues, Cookies, Variables

char const* NamedValues::get(char const* name) const {
    auto found = values_.find(name);
    return found == values_.end() ? nullptr : found->second.c_str();
}

void NamedValues::add(char const* name, std::size_t namelength, char const* value, std::size_t valuelength) {
    values_.emplace(Filter::UrlDecode::decode(name, namelength), Filter::UrlDecode::decode(value, valuelength));
}

Cookies::Cookies(Header const& header) {
    for (char const* value = header.get("cookie"); value; value = header.next(value))
        parse(value, std::strlen(value));
}

Cookies::Cookies(char const* text, std::size_t size) { parse(text, size); }

void Cookies::parse(char const* text, std::size_t size) {
    char const* end = text + size;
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
    if (!question) return;
    parse(question + 1, std::size_t(resource.data() + resource.length() - question - 1));
}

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

Features::Features(Header const& header)
    : method_(header.method().kind()), major_(header.version().major()), minor_(header.version().minor()),
      ifModifiedSince_(header.ifModifiedSince()), etags_(header, "if-none-match") {
    if (major_ > 1 || (major_ == 1 && minor_ != 0)) flags_ |= http11;
    if (header.keepalive()) flags_ |= keepAlive;
}

} // namespace Tavolen::Httpd
