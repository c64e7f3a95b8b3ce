/*
 * Computes the results of the built-in template modifiers. A modify() method typically reads its
 * input as text, works on a local copy and returns a new value, or calls keep() to leave by
 * exception so that the input value stands. Modifiers such as cat, indent and spacify work out
 * their result size with add and multiply and pass it to check before building; regular-expression
 * replacement, whose size is not known ahead, writes through LimitedAppender instead. Both paths
 * read the one atomic limit and end in TooLarge. Letter case is changed by the ASCII helpers here,
 * byte by byte.
 */
#include "template/modifiers.h"
#include <algorithm>
#include <atomic>
#include <boost/regex.hpp>
#include <climits>
#include <clocale>
#include <cstdio>
#include <ctime>
#include <locale.h>
#include <stdexcept>
#include "template/crypto.h"
#include "template/dates.h"
#include "template/escapers.h"

namespace Quillet {

namespace {

// 16 MiB, or 16777216 bytes. It is atomic because it can be set while modifiers run; relaxed reads
// are enough, as no other data depends on its value.
std::atomic<size_t> limit{16u * 1024u * 1024u};

// its own type, so that the regular-expression modifier tells it from the matcher's errors
class TooLarge : public std::runtime_error {
public:
    TooLarge() : std::runtime_error("modifier result too large") {}
};

[[noreturn]] void tooLarge() { throw TooLarge(); }

// throws when a result of this many bytes (or an overflowing count) would pass the limit
void check(size_t size) {
    // A result of exactly the limit still passes.
    if (size > limit.load(std::memory_order_relaxed)) tooLarge();
}

// A product that does not fit size_t counts as too large; a wrapped one could look small and slip
// under the limit.
size_t multiply(size_t a, size_t b) {
    size_t result;
    if (__builtin_mul_overflow(a, b, &result)) tooLarge();
    return result;
}

size_t add(size_t a, size_t b) {
    size_t result;
    if (__builtin_add_overflow(a, b, &result)) tooLarge();
    return result;
}

using Parameters = std::vector<VariantValue>;

// Since this never returns, callers can use it as a guard and go on as if its condition were
// false.
[[noreturn]] void keep() { throw Modifier::NoModification(); }

// the C locale's character classes, whatever the process locale is
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// an output iterator that stops a regular-expression result at the limit
class LimitedAppender {
public:
    using iterator_category = std::output_iterator_tag;
    using value_type = void;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = void;

    // Holds a pointer, not the string, because output iterators are copied by value: all copies
    // must append to the same target.
    explicit LimitedAppender(std::string& target) : target_(&target) {}
    // Called once per output byte. The test is >= because one more byte is about to be added, so
    // the string can reach the limit but not pass it.
    LimitedAppender& operator=(char c) {
        size_t most = limit.load(std::memory_order_relaxed);
        if (target_->size() >= most) tooLarge();
        // grow as a string does, but never beyond the limit
        if (target_->size() == target_->capacity())
            target_->reserve(std::min(most, std::max<size_t>(64, target_->capacity() * 2)));
        target_->push_back(c);
        return *this;
    }
    // Dereferencing and advancing do nothing; the assignment alone appends, as in
    // std::back_insert_iterator.
    LimitedAppender& operator*() { return *this; }
    LimitedAppender& operator++() { return *this; }
    LimitedAppender operator++(int) { return *this; }

private:
    std::string* target_;
};

// every occurrence of search replaced, each search resuming after the replacement
std::string replaceAll(std::string const& text, std::string const& search, std::string const& replacement) {
    // The first pass only counts, so the size can be checked and reserved before anything is
    // built. The search text must not be empty, or found would never move on. Matches do not
    // overlap: "aa" occurs once in "aaa".
    size_t count = 0;
    for (size_t found = text.find(search); found != std::string::npos; found = text.find(search, found + search.size()))
        ++count;
    if (count == 0) return text;
    // Only a longer replacement can make the text grow. Replacing "," by "; " in "a,b,c" adds 2 *
    // (2 - 1) bytes to 5, giving 7.
    if (replacement.size() > search.size()) check(add(text.size(), multiply(count, replacement.size() - search.size())));
    std::string result;
    result.reserve(text.size() - count * search.size() + count * replacement.size());
    size_t start = 0;
    for (size_t found = text.find(search); found != std::string::npos; found = text.find(search, start)) {
        result.append(text, start, found - start);
        result.append(replacement);
        start = found + search.size();
    }
    result.append(text, start, std::string::npos);
    return result;
}

// Hashes the text and returns it as lower-case hexadecimal, two digits per byte. The size must
// match what the function writes and may not exceed the 64 bytes of the buffer. Without a loaded
// OpenSSL it throws NoModification.
VariantValue digest(Value const& input, Internal::Dynamic::Function<Internal::OpenSSL::Digest> const& function, size_t size) {
    if (!Internal::OpenSSL::instance().loaded()) keep();
    std::string text = input.toString();
    unsigned char buffer[64];
    function(reinterpret_cast<unsigned char const*>(text.data()), text.size(), buffer);
    static char const digits[] = "0123456789abcdef";
    std::string result;
    result.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High half first: the byte 0xAF becomes "af".
        result.push_back(digits[buffer[i] >> 4]);
        result.push_back(digits[buffer[i] & 15]);
    }
    return VariantValue(std::move(result));
}

// The escaper changes the text in place, so its final size is known, and checked, only afterwards.
VariantValue encodeWith(char const* escaper, Value const& input, bool encode) {
    std::string text = input.toString();
    if (encode) Internal::Escaper::get(escaper)->encode(text);
    else Internal::Escaper::get(escaper)->decode(text);
    check(text.size());
    return VariantValue(std::move(text));
}

// Created on first use and kept for the life of the process; initialization of a function's static
// is thread-safe.
locale_t cLocale() {
    static locale_t const locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

} // namespace

size_t Modifier::resultLimit() { return limit.load(); }
void Modifier::setResultLimit(size_t bytes) { limit.store(bytes); }

namespace Internal {

// Only the bytes a to z change, so UTF-8 sequences pass through intact.
VariantValue ToUpperModifier::modify(Value const& input, Parameters const&) {
    std::string text = input.toString();
    for (char& c : text) c = upper(c);
    return VariantValue(std::move(text));
}

VariantValue ToLowerModifier::modify(Value const& input, Parameters const&) {
    std::string text = input.toString();
    for (char& c : text) c = lower(c);
    return VariantValue(std::move(text));
}

// Upper-cases the first letter of each word, but leaves words that contain a digit alone unless a
// single true parameter is given. "ab c3d" becomes "Ab c3d", or "Ab C3d" with the parameter.
VariantValue CapitalizeModifier::modify(Value const& input, Parameters const& parameters) {
    bool const digitsToo = parameters.size() == 1 && parameters[0].toBoolean();
    std::string text = input.toString();
    bool digit = false;
    // backwards, so that a word's digits are known when its start is reached
    for (size_t i = text.size(); i-- > 0;) {
        auto c = static_cast<unsigned char>(text[i]);
        if (isDigit(c)) digit = true;
        // The separator at i closes the word that starts at i + 1, all of which has been seen by
        // now. The digit mark is then cleared for the word before it.
        if (isSpace(c) || c == 0) {
            if (!(digit && !digitsToo) && i + 1 < text.size() && text[i + 1] != 0) text[i + 1] = upper(text[i + 1]);
            digit = false;
        }
    }
    // The first word has no separator before it, so the loop cannot finish it.
    if (!(digit && !digitsToo) && !text.empty()) text[0] = upper(text[0]);
    return VariantValue(std::move(text));
}

VariantValue CatModifier::modify(Value const& input, Parameters const& parameters) {
    std::string text = input.toString();
    // The parameters are converted once and kept, so the total is known before the text grows.
    std::vector<std::string> parts;
    size_t size = text.size();
    for (auto const& parameter : parameters) {
        parts.push_back(parameter.toString());
        size = add(size, parts.back().size());
    }
    check(size);
    text.reserve(size);
    for (auto const& part : parts) text += part;
    return VariantValue(std::move(text));
}

VariantValue CountWordsModifier::modify(Value const& input, Parameters const&) {
    // Compiled once and shared by later calls. Submatch -1 makes the iterator yield the pieces
    // between the separators: "a - b" gives "a", "-" and "b", of which two count as words. Empty
    // pieces do not count either.
    static boost::regex const separator("\\s+");
    // a piece is a word when it holds an ASCII letter or digit or a byte of a UTF-8 sequence
    auto wordByte = [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte >= 0x80 || isDigit(byte) || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
    };
    std::string text = input.toString();
    long count = 0;
    boost::sregex_token_iterator piece(text.begin(), text.end(), separator, -1), end;
    for (; piece != end; ++piece)
        if (std::any_of(piece->first, piece->second, wordByte)) ++count;
    return VariantValue(count);
}

// Counts bytes, not code points, so a two-byte UTF-8 letter adds 2. White space is left out unless
// the first parameter is true.
VariantValue CountCharactersModifier::modify(Value const& input, Parameters const& parameters) {
    std::string text = input.toString();
    if (!parameters.empty() && parameters[0].toBoolean()) return VariantValue(static_cast<long>(text.size()));
    long count = 0;
    for (char c : text)
        if (!isSpace(static_cast<unsigned char>(c))) ++count;
    return VariantValue(count);
}

VariantValue CountParagraphsModifier::modify(Value const& input, Parameters const&) {
    long count = 0;
    for (char c : input.toString())
        if (c == '\n' || c == '\r') ++count;
    return VariantValue(count);
}

// Emptiness is judged on the text form. Input with text, or a call without a default, keeps the
// original value and its kind.
VariantValue DefaultModifier::modify(Value const& input, Parameters const& parameters) {
    if (!input.toString().empty() || parameters.empty()) keep();
    return VariantValue(parameters[0].toString());
}

VariantValue EscapeModifier::modify(Value const& input, Parameters const& parameters) {
    std::string name = parameters.empty() ? "html" : parameters[0].toString();
    std::string text = input.toString();
    Escaper::get(name)->encode(text);
    check(text.size());
    return VariantValue(std::move(text));
}

// Puts the unit, repeated count times, before each line. The defaults are four and a space; a
// count of zero or less returns the text as it is.
VariantValue IndentModifier::modify(Value const& input, Parameters const& parameters) {
    auto count = static_cast<int32_t>(parameters.empty() ? 4 : parameters[0].toInteger());
    std::string unit = parameters.size() >= 2 ? parameters[1].toString() : " ";
    std::string text = input.toString();
    if (count <= 0) return VariantValue(std::move(text));
    // One more than the line feeds, because the first line gets a prefix too; an empty text
    // therefore becomes a lone prefix. "a\nb" with 2 and "." needs 3 + 2 * 2 = 7 bytes:
    // "..a\n..b".
    size_t lines = 1;
    for (char c : text)
        if (c == '\n') ++lines;
    size_t prefixSize = multiply(unit.size(), static_cast<size_t>(count));
    check(add(text.size(), multiply(prefixSize, lines)));
    std::string prefix;
    prefix.reserve(prefixSize);
    for (int32_t i = 0; i < count; ++i) prefix += unit;
    std::string result;
    result.reserve(text.size() + prefixSize * lines);
    result += prefix;
    for (char c : text) {
        result.push_back(c);
        if (c == '\n') result += prefix;
    }
    return VariantValue(std::move(result));
}

VariantValue ReplaceModifier::modify(Value const& input, Parameters const& parameters) {
    if (parameters.size() < 2) keep();
    std::string search = parameters[0].toString();
    // an empty search text would match everywhere without end
    if (search.empty()) keep();
    return VariantValue(replaceAll(input.toString(), search, parameters[1].toString()));
}

VariantValue Nl2brModifier::modify(Value const& input, Parameters const&) {
    return VariantValue(replaceAll(input.toString(), "\n", "<br />"));
}

VariantValue SpacifyModifier::modify(Value const& input, Parameters const& parameters) {
    std::string separator = parameters.empty() ? " " : parameters[0].toString();
    std::string text = input.toString();
    // Must come before the size calculation, where text.size() - 1 would wrap around for an empty
    // text.
    if (text.empty()) {
        if (!separator.empty()) keep();
        return VariantValue(std::move(text));
    }
    if (separator.empty()) return VariantValue(std::move(text));
    // Separators go between bytes only: "abc" with "-" takes 3 + 2 * 1 = 5 bytes, "a-b-c".
    check(add(text.size(), multiply(text.size() - 1, separator.size())));
    std::string result;
    result.reserve(text.size() + (text.size() - 1) * separator.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (i) result += separator;
        result.push_back(text[i]);
    }
    return VariantValue(std::move(result));
}

// Shortens the text to length bytes, the ellipsis included. Unless cutWords is set, a word that
// the cut would split is dropped whole.
VariantValue TruncateModifier::modify(Value const& input, Parameters const& parameters) {
    int32_t length = 80;
    std::string ellipsis = "...";
    bool cutWords = false;
    if (!parameters.empty()) {
        length = static_cast<int32_t>(parameters[0].toInteger());
        if (length == 0) return VariantValue(std::string());
        if (parameters.size() >= 2) ellipsis = parameters[1].toString();
        if (parameters.size() >= 3) cutWords = parameters[2].toBoolean();
    }
    std::string text = input.toString();
    // A negative length becomes a huge unsigned number here, so the text is returned uncut.
    auto wanted = static_cast<size_t>(static_cast<int64_t>(length));
    if (wanted >= text.size()) return VariantValue(std::move(text));
    // The minimum stops the subtraction at zero. An ellipsis longer than the wanted length is
    // still added in full.
    size_t n = wanted - std::min(wanted, ellipsis.size());
    if (!cutWords) {
        // one byte more, so that a word ending exactly at n counts as complete
        static boost::regex const lastWord("\\s+?(\\S+)?$");
        // Removes the last white space and any partial word after it. For "hello big world" and
        // length 11, n is 8, the piece is "hello big" and the result "hello..."; length 12 gives n
        // = 9, the piece "hello big " and the result "hello big...". A piece without white space
        // stays and is cut at n.
        text = boost::regex_replace(text.substr(0, n + 1), lastWord, "", boost::format_first_only);
    }
    return VariantValue(text.substr(0, n) + ellipsis);
}

VariantValue CountModifier::modify(Value const& input, Parameters const&) {
    return VariantValue(static_cast<long>(input.memberCount()));
}

VariantValue StrlenModifier::modify(Value const& input, Parameters const&) {
    return VariantValue(static_cast<long>(input.toString().size()));
}

// A value with members is not empty whatever its text form; otherwise the text decides.
VariantValue EmptyModifier::modify(Value const& input, Parameters const&) {
    if (input.memberCount() != 0) return VariantValue(false);
    return VariantValue(input.toString().empty());
}

VariantValue UcFirstModifier::modify(Value const& input, Parameters const&) {
    std::string text = input.toString();
    if (text.empty()) keep();
    text[0] = upper(text[0]);
    return VariantValue(std::move(text));
}

// The parameter is a set of characters to strip from both ends, not a prefix or suffix.
VariantValue TrimModifier::modify(Value const& input, Parameters const& parameters) {
    std::string set = parameters.empty() ? std::string(" \t\n\r") : parameters[0].toString();
    std::string text = input.toString();
    size_t first = text.find_first_not_of(set);
    // Nothing but stripped characters, or no text at all; past this point last is a valid
    // position.
    if (first == std::string::npos) return VariantValue(std::string());
    size_t last = text.find_last_not_of(set);
    return VariantValue(text.substr(first, last - first + 1));
}

VariantValue RegexReplaceModifier::modify(Value const& input, Parameters const& parameters) {
    if (parameters.size() < 2) keep();
    std::string text = input.toString();
    std::string result;
    try {
        boost::regex expression(parameters[0].toString());
        std::string format = parameters[1].toString();
        boost::regex_replace(LimitedAppender(result), text.begin(), text.end(), expression, format);
    } catch (TooLarge const&) {
        // TooLarge is itself a runtime_error, so it needs this earlier handler; the next one would
        // turn it into a kept input.
        throw;
    } catch (std::runtime_error const&) {
        // an invalid expression (boost::regex_error), or one too complex for the matcher
        keep();
    }
    return VariantValue(std::move(result));
}

VariantValue SubStrModifier::modify(Value const& input, Parameters const& parameters) {
    if (parameters.empty()) keep();
    std::string text = input.toString();
    // A negative start turns into a huge unsigned value and fails the range test below. A start
    // equal to the size passes and gives an empty text.
    auto start = static_cast<uint64_t>(parameters[0].toInteger());
    if (start > text.size()) keep();
    // A negative length, as when none is given, means up to the end; substr shortens one that runs
    // past it.
    int64_t length = parameters.size() >= 2 ? parameters[1].toInteger() : -1;
    if (length < 0) return VariantValue(text.substr(start));
    return VariantValue(text.substr(start, static_cast<uint64_t>(length)));
}

// Returns the text from the first match on, or the part before it if the second parameter is true.
// "user@host" with "@" gives "@host" or "user". Without a match the result is a
// default-constructed value.
VariantValue StrStrModifier::modify(Value const& input, Parameters const& parameters) {
    if (parameters.empty()) keep();
    std::string text = input.toString();
    size_t found = text.find(parameters[0].toString());
    if (found == std::string::npos) return VariantValue();
    bool before = parameters.size() >= 2 && parameters[1].toBoolean();
    return VariantValue(before ? text.substr(0, found) : text.substr(found));
}

// The position is a byte offset from 0, and -1 means not found.
VariantValue StrPosModifier::modify(Value const& input, Parameters const& parameters) {
    if (parameters.empty()) keep();
    size_t found = input.toString().find(parameters[0].toString());
    return VariantValue(found == std::string::npos ? -1L : static_cast<long>(found));
}

// Parameters are the number of decimals, the decimal point and the thousands separator. Only the
// first byte of the last two is used; an empty point leaves ".", and an empty or absent separator
// means no grouping.
VariantValue NumberFormatModifier::modify(Value const& input, Parameters const& parameters) {
    if (parameters.empty()) keep();
    auto decimals = static_cast<int32_t>(parameters[0].toInteger());
    // as a stream in fixed notation does: a negative precision means six decimals
    if (decimals < 0) decimals = 6;
    char point = '.';
    if (parameters.size() >= 2) {
        std::string text = parameters[1].toString();
        if (!text.empty()) point = text[0];
    }
    char separator = 0;
    if (parameters.size() >= 3) {
        std::string text = parameters[2].toString();
        if (!text.empty()) separator = text[0];
    }
    // at most 309 digits before the point, a third as many separators, a sign and the point
    size_t const integral = 512;
    check(add(integral, static_cast<size_t>(decimals)));
    double number = input.toDouble();
    // The terminating zero of snprintf fits as well, since sign, digits and point stay far below
    // 512.
    std::string digits(integral + static_cast<size_t>(decimals), '\0');
    int written = snprintf(digits.data(), digits.size(), "%.*f", decimals, number);
    if (written < 0) return VariantValue(std::string());
    digits.resize(static_cast<size_t>(written));

    size_t start = digits[0] == '-' ? 1 : 0;
    size_t dot = digits.find('.');
    size_t end = dot == std::string::npos ? digits.size() : dot;
    std::string result(digits, 0, start);
    // False for "inf" and "nan", whose letters must not be grouped.
    bool numeric = end > start && isDigit(static_cast<unsigned char>(digits[start]));
    for (size_t i = start; i < end; ++i) {
        result.push_back(digits[i]);
        size_t remaining = end - i - 1;
        // A separator follows a digit when a multiple of three digits remains before the point. In
        // 1234567 that is after the 1 (6 left) and the 4 (3 left): "1,234,567".
        if (separator && numeric && remaining > 0 && remaining % 3 == 0) result.push_back(separator);
    }
    if (dot != std::string::npos) {
        result.push_back(point);
        result.append(digits, dot + 1, std::string::npos);
    }
    return VariantValue(std::move(result));
}

// Empty input means the current time, digits alone are seconds since 1970, and other text goes
// through parseDate. Text that cannot be parsed or formatted is returned as it is. "86400" gives
// "Jan  2, 1970", where %e pads the day with a space.
VariantValue DateFormatModifier::modify(Value const& input, Parameters const& parameters) {
    std::string format = parameters.empty() ? std::string("%b %e, %Y") : parameters[0].toString();
    std::string text = input.toString();
    int64_t moment;
    if (text.empty()) {
        moment = now();
    } else if (text.find_first_not_of("0123456789") == std::string::npos) {
        moment = input.toInteger();
    } else {
        auto parsed = parseDate(text, now());
        if (!parsed) return VariantValue(std::move(text));
        moment = *parsed;
    }
    time_t seconds = static_cast<time_t>(moment);
    struct tm broken;
    // The broken-down time is UTC. The call fails when the year does not fit struct tm.
    if (!gmtime_r(&seconds, &broken)) return VariantValue(std::move(text));
    char buffer[256];
    size_t size = strftime_l(buffer, sizeof buffer, format.c_str(), &broken, cLocale());
    // strftime_l returns 0 when the result does not fit the buffer, and also when it is empty.
    if (size == 0) return VariantValue(std::move(text));
    return VariantValue(std::string(buffer, size));
}

VariantValue UrlencodeModifier::modify(Value const& input, Parameters const&) { return encodeWith("url", input, true); }
VariantValue UrldecodeModifier::modify(Value const& input, Parameters const&) { return encodeWith("url", input, false); }

VariantValue RangeModifier::modify(Value const& input, Parameters const& parameters) {
    if (parameters.empty()) keep();
    auto iterator = input.iterator();
    // Without an iterator the value cannot be walked, so it is kept.
    if (!iterator) keep();
    // Positions count from 1, so with one parameter this lower bound excludes nothing and the
    // first members up to that number are taken.
    int64_t first = 0;
    int64_t last = parameters[0].toInteger();
    if (parameters.size() >= 2) {
        first = parameters[0].toInteger();
        if (__builtin_add_overflow(first, parameters[1].toInteger(), &last))
            last = parameters[1].toInteger() < 0 ? INT64_MIN : INT64_MAX;
    }
    VariantValue::Map members;
    for (int64_t position = 1; iterator->valid(); iterator->next(), ++position) {
        if (position < first) continue;
        if (position > last) break;
        members[iterator->key().toString()] = iterator->value();
    }
    return VariantValue(std::move(members));
}

// The sizes passed by this and the next three methods are the digest lengths in bytes; the
// hexadecimal result is twice as long, here 32 characters.
VariantValue Md5Modifier::modify(Value const& input, Parameters const&) {
    return digest(input, OpenSSL::instance().MD5, 16);
}
VariantValue Sha1Modifier::modify(Value const& input, Parameters const&) {
    return digest(input, OpenSSL::instance().SHA1, 20);
}
VariantValue Sha256Modifier::modify(Value const& input, Parameters const&) {
    return digest(input, OpenSSL::instance().SHA256, 32);
}
VariantValue Sha512Modifier::modify(Value const& input, Parameters const&) {
    return digest(input, OpenSSL::instance().SHA512, 64);
}

VariantValue Base64EncodeModifier::modify(Value const& input, Parameters const&) {
    return encodeWith("base64", input, true);
}
VariantValue Base64DecodeModifier::modify(Value const& input, Parameters const&) {
    return encodeWith("base64", input, false);
}

} // namespace Internal

// The definitions behind the extern declarations. The classes have no fields, so one object can
// serve any number of calls.
Internal::ToUpperModifier toupper;
Internal::ToLowerModifier tolower;
Internal::CapitalizeModifier capitalize;
Internal::CatModifier cat;
Internal::CountWordsModifier count_words;
Internal::CountCharactersModifier count_characters;
Internal::CountParagraphsModifier count_paragraphs;
Internal::DefaultModifier _default;
Internal::EscapeModifier escape;
Internal::IndentModifier indent;
Internal::ReplaceModifier replace;
Internal::Nl2brModifier nl2br;
Internal::SpacifyModifier spacify;
Internal::TruncateModifier truncate;
Internal::CountModifier count;
Internal::StrlenModifier strlen;
Internal::EmptyModifier empty;
Internal::UcFirstModifier ucfirst;
Internal::TrimModifier trim;
Internal::RegexReplaceModifier regex_replace;
Internal::SubStrModifier substr;
Internal::StrStrModifier strstr;
Internal::StrPosModifier strpos;
Internal::NumberFormatModifier number_format;
Internal::DateFormatModifier date_format;
Internal::UrlencodeModifier urlencode;
Internal::UrldecodeModifier urldecode;
Internal::RangeModifier range_modifier;
Internal::Md5Modifier md5;
Internal::Sha1Modifier sha1;
Internal::Sha256Modifier sha256;
Internal::Sha512Modifier sha512;
Internal::Base64EncodeModifier base64_encode;
Internal::Base64DecodeModifier base64_decode;

} // namespace Quillet
