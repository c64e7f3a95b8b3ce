#include "mime/params.h"
#include "mime/limits.h"
#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace Tavolen::Mime {

namespace {

constexpr char keySpecials[] = "()<>@,;:\\\"/[]? \t=";
constexpr char valueSpecials[] = "()<>@,;:\\\"/[]?=";

inline bool keyCharacter(char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7F && !std::strchr(keySpecials, c);
}

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// the offset of the value: the key must be followed by "="
std::size_t valueOffset(ParamKey const& key, char const* data, std::size_t size) {
    if (key.size() >= size || data[key.size()] != '=') throw std::runtime_error("missing =");
    return key.size() + 1;
}

std::string decodeExtended(char const* data, std::size_t size) {
    ParamCharset parts(data, size);
    std::string out;
    ParamDecoder decoder(&out, parts.charset().c_str());
    decoder.process(parts.data(), parts.size());
    return out;
}

} // namespace

ParamKey::ParamKey(char const* data, std::size_t size) : name_(data) {
    std::size_t i = 0;
    while (i < size && keyCharacter(data[i])) {
        if (data[i] == '*' && i > 0) {
            std::size_t j = i + 1;
            if (j < size && data[j] == '=') {
                extended_ = true;
                consumed_ = j;
                return;
            }
            if (j < size && isDigit(data[j])) {
                std::uint64_t number = 0;
                std::size_t k = j;
                for (; k < size && isDigit(data[k]); ++k) number = number < (UINT64_MAX / 10 - 9) ? number * 10 + std::uint64_t(data[k] - '0') : number;
                bool plainEnd = k < size && data[k] == '=';
                bool starEnd = k + 1 < size && data[k] == '*' && data[k + 1] == '=';
                if (plainEnd || starEnd) {
                    section_ = true;
                    number_ = number;
                    extended_ = starEnd;
                    consumed_ = starEnd ? k + 1 : k;
                    return;
                }
            }
        }
        ++length_;
        ++i;
    }
    consumed_ = i;
    if (length_ == 0) throw std::runtime_error("invalid parameter key");
}

bool ParamKey::matches(char const* name, std::size_t length) const {
    return length == length_ && strncasecmp(name, name_, length) == 0;
}

ParamValue::ParamValue(ParamKey const& key, char const* data, std::size_t size, bool strict) {
    if (size > 0 && data[0] == '"') {
        QuotedString quoted(data, size);
        value_ = quoted.value();
        consumed_ = quoted.size();
    } else {
        std::size_t i = 0;
        for (; i < size; ++i) {
            char c = data[i];
            auto b = static_cast<unsigned char>(c);
            // bytes of 0x80 and above are read as text (bare UTF-8, as some mailers write
            // attachment names); the writer encodes them for a 7-bit hop
            if (strict && (b < 0x20 || b == 0x7F)) throw std::runtime_error("control character in parameter value");
            if (c == ';' || std::isspace(b)) break;
            if (strict && std::strchr(valueSpecials, c)) throw std::runtime_error("invalid character in parameter value");
        }
        value_.assign(data, i);
        consumed_ = i;
    }
    if (key.extended() && !key.section()) value_ = decodeExtended(value_.data(), value_.size());
}

ParamCharset::ParamCharset(char const* data, std::size_t size) {
    auto const* first = static_cast<char const*>(std::memchr(data, '\'', size));
    if (!first) throw std::runtime_error("no charset found");
    std::size_t rest = size - std::size_t(first + 1 - data);
    auto const* second = static_cast<char const*>(std::memchr(first + 1, '\'', rest));
    if (!second) throw std::runtime_error("no language found");
    charset_.assign(data, first);
    data_ = second + 1;
    size_ = std::size_t(data + size - data_);
}

ParamDecoder::ParamDecoder(std::string* target, char const* charset)
    : target_(target), string_(target), charset_("utf-8", charset, &string_), hex_(&charset_) {}

Param::Param(char const* data, std::size_t size, bool strict)
    : key_(data, size),
      value_(key_, data + valueOffset(key_, data, size), size - valueOffset(key_, data, size), strict) {}

Param::Param(char const* name, char const* value, std::size_t size) : Param(name, std::string(value, size)) {}

Param::Param(char const* name, std::string value) : key_(name, std::strlen(name)), value_(std::move(value)) {
    if (key_.size() != std::strlen(name) || key_.section() || key_.extended()) throw std::runtime_error("invalid key");
}

std::size_t Param::encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const {
    return write(result, capabilities.linelimit().characters, persistent);
}

std::size_t Param::encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const {
    return write(result, capabilities.linelimit().characters - 1, persistent);
}

std::size_t Param::write(Filter::Result* result, std::uint64_t limit, bool persistent) const {
    std::string const& value = value_.value();
    Formatting formatting(value);
    // blanks that a folding writer would collapse (two in a row, or at either end) are
    // kept by the extended form
    bool fragile = !value.empty() && (value.front() == ' ' || value.back() == ' ' || value.find("  ") != std::string::npos);
    if (fragile) formatting.add(~Formatting::Ascii);
    bool extended = !formatting.ascii();
    bool quoted = !extended && !formatting.param();
    std::int64_t room = std::int64_t(limit) - std::int64_t(key_.length()) - 1 - (quoted ? 2 : 0) - (extended ? 8 : 0);
    // a name too long for any room: one byte per section, each still with its key
    if (room < 1) room = 1;
    bool split = std::int64_t(value.size()) > room;
    if (!split && (quoted || extended)) {
        std::int64_t sum = 0;
        for (char c : value) {
            auto b = static_cast<unsigned char>(c);
            if (quoted) sum += (c == '"' || c == '\\') ? 2 : 1;
            else sum += (b >= 0x80 || !std::isprint(b) || std::strchr(Filter::Rfc2231::specials, c)) ? 3 : 1;
        }
        split = sum > room;
    }
    std::size_t total = 0;
    {
        ParamSplitter splitter(result, key_, formatting, limit, split);
        total += splitter.start();
        total += splitter.process(value.data(), value.size(), persistent);
    }
    return total;
}

ParamSplitter::ParamSplitter(Filter::Result* output, ParamKey const& key, Formatting const& formatting,
                             std::uint64_t limit, bool split)
    : Filter::Filter(output), key_(key), formatting_(formatting), limit_(limit), split_(split) {
    extended_ = !formatting.ascii();
    quoted_ = !extended_ && !formatting.param();
}

ParamSplitter::~ParamSplitter() {
    if (quoted_) next_->append("\"", 1, true);
}

std::size_t ParamSplitter::cost(unsigned char c) const {
    if (quoted_) return (c == '"' || c == '\\') ? 2 : 1;
    if (!extended_) return 1;
    return (c >= 0x80 || !std::isprint(c) || std::strchr(Tavolen::Filter::Rfc2231::specials, char(c))) ? 3 : 1;
}

std::size_t ParamSplitter::header() {
    std::size_t total = 0;
    std::string text;
    if (split_) total += next_->append("\r\n ", 3, true);
    text.assign(key_.name(), key_.length());
    if (split_) text += "*" + std::to_string(section_);
    if (extended_) text += '*';
    text += '=';
    if (quoted_) text += '"';
    if (extended_ && section_ == 0) text += "utf-8''";
    // a split line also holds the blank of its fold and the ";" that ends it
    column_ = text.size() + (quoted_ ? 1 : 0) + (split_ ? 2 : 0);
    filled_ = false;
    ++section_;
    return total + next_->append(text.data(), text.size(), false);
}

std::size_t ParamSplitter::start() {
    return header();
}

std::size_t ParamSplitter::nextline(bool) {
    std::size_t total = 0;
    if (quoted_) total += next_->append("\"", 1, true);
    total += next_->append(";", 1, true);
    return total + header();
}

std::size_t ParamSplitter::process(char const* data, std::size_t size, bool persistent) {
    std::size_t total = 0, start = 0;
    auto pass = [&](std::size_t end) {
        if (end <= start) return;
        if (extended_) {
            Tavolen::Filter::Rfc2231 encode(next_);
            total += encode.process(data + start, end - start, persistent);
        } else {
            total += next_->append(data + start, end - start, persistent);
        }
        start = end;
    };
    for (std::size_t i = 0; i < size; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        column_ += cost(c);
        // a section takes at least one byte, also when its key alone passes the limit
        if (column_ > limit_ && filled_) {
            pass(i);
            total += nextline(persistent);
            column_ += cost(c);  // the byte opens the new section
        }
        filled_ = true;
        if (quoted_ && (c == '"' || c == '\\')) {
            pass(i);
            total += next_->append("\\", 1, true);
        }
    }
    pass(size);
    return total;
}

Params::Params(char const* data, std::size_t size, bool strict) {
    std::vector<std::shared_ptr<Param>> sections;
    std::size_t pos = 0;
    auto skipWhite = [&]() -> bool {
        try {
            pos += Whitespace(data + pos, size - pos, true).size();
            return true;
        } catch (std::exception const&) {
            pos = size;
            return false;
        }
    };
    while (pos < size) {
        if (!skipWhite() || pos >= size) break;
        std::size_t start = pos;
        try {
            auto param = std::make_shared<Param>(data + pos, size - pos, strict);
            pos += param->size();
            if (param->key().section()) sections.push_back(std::move(param));
            else list_.push_back(std::move(param));
        } catch (std::exception const&) {
            // skip this parameter: up to the next ";", comments and quoted strings whole
            pos = start;
            while (pos < size && data[pos] != ';' && data[pos] != '\0') {
                try {
                    if (data[pos] == '(') pos += Comment(data + pos, size - pos).size();
                    else if (data[pos] == '"') pos += QuotedString(data + pos, size - pos).size();
                    else ++pos;
                } catch (std::exception const&) {
                    pos = size;
                }
            }
        }
        if (!skipWhite() || pos >= size || data[pos] != ';') break;
        ++pos;
    }

    join(sections);
}

void Params::join(std::vector<std::shared_ptr<Param>>& sections) {
    // continuations of one name in one pass: ordered by name and number (the order of
    // appearance kept among equals), then section 0 first, then 1, 2 ... up to the
    // first gap, at most the limit of sections
    if (sections.empty()) return;
    auto less = [](std::shared_ptr<Param> const& a, std::shared_ptr<Param> const& b) {
        ParamKey const& x = a->key();
        ParamKey const& y = b->key();
        int order = strncasecmp(x.name(), y.name(), std::min(x.length(), y.length()));
        if (order != 0) return order < 0;
        if (x.length() != y.length()) return x.length() < y.length();
        return x.number() < y.number();
    };
    std::vector<std::size_t> index(sections.size());
    for (std::size_t i = 0; i < index.size(); ++i) index[i] = i;
    std::stable_sort(index.begin(), index.end(),
                     [&](std::size_t a, std::size_t b) { return less(sections[a], sections[b]); });
    std::size_t const most = limits().sections;
    // each joined parameter with the position of its first section, for the list's order
    std::vector<std::pair<std::size_t, std::shared_ptr<Param>>> joined;
    for (std::size_t i = 0; i < index.size();) {
        std::shared_ptr<Param> first = sections[index[i]];
        ParamKey const& key = first->key();
        std::size_t end = i + 1;
        while (end < index.size() && sections[index[end]]->key().matches(key.name(), key.length())) ++end;
        if (key.number() == 0) {
            std::size_t position = index[i];
            std::uint64_t expected = 1;
            std::size_t taken = 1;
            auto each = [&](auto&& use) {
                for (std::size_t k = i + 1; k < end && taken < most; ++k) {
                    Param const& next = *sections[index[k]];
                    if (next.key().number() < expected) continue;  // a repeated number
                    if (next.key().number() != expected) break;    // a gap
                    use(next);
                    ++expected;
                    ++taken;
                }
            };
            if (key.extended()) {
                std::string out;
                try {
                    std::string raw = first->value();
                    ParamCharset parts(raw.data(), raw.size());
                    ParamDecoder decoder(&out, parts.charset().c_str());
                    decoder.process(parts.data(), parts.size());
                    each([&](Param const& next) {
                        if (next.key().extended()) decoder.process(next.value().data(), next.value().size());
                        else decoder.append(next.value().data(), next.value().size());
                    });
                } catch (std::exception const&) {
                    // keeps what was decoded so far
                }
                first->value(std::move(out));
            } else {
                std::string text = first->value();
                each([&](Param const& next) { text += next.value(); });
                first->value(std::move(text));
            }
            joined.emplace_back(position, std::move(first));
        }
        i = end;
    }
    std::sort(joined.begin(), joined.end(),
              [](auto const& a, auto const& b) { return a.first < b.first; });
    for (auto& entry : joined) list_.push_back(std::move(entry.second));
}

std::shared_ptr<Param> Params::parameter(char const* name) const {
    std::size_t length = std::strlen(name);
    for (auto const& param : list_)
        if (param->key().matches(name, length)) return param;
    return nullptr;
}

std::string const& Params::get(char const* name) const {
    static std::string const empty;
    auto param = parameter(name);
    return param ? param->value() : empty;
}

bool Params::set(char const* name, std::string const& value) {
    try {
        if (auto param = parameter(name)) {
            param->value(value);
            return true;
        }
        list_.push_back(std::make_shared<Param>(name, value));
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

bool Params::set(char const* name, char const* value) {
    return set(name, std::string(value ? value : ""));
}

std::size_t Params::encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const {
    std::size_t total = 0;
    for (auto const& param : list_) {
        total += result->append("; ", 2, true);
        total += param->encode(result, capabilities, persistent);
    }
    return total;
}

std::size_t Params::encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const {
    std::size_t total = 0;
    for (auto const& param : list_) {
        total += result->append("; ", 2, true);
        total += param->encode(result, capabilities, persistent);
    }
    return total;
}

} // namespace Tavolen::Mime
