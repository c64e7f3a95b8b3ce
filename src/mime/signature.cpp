/*
 * Reads DKIM-style tag lists out of header values and writes them back. The signature constructor
 * moves one position through the text; small token constructors check a piece, store its value and
 * report the bytes consumed, by which the position advances. Plain tags land in a map, while h=
 * and z= get lists of their own, and a separate order list records the sequence that encode()
 * follows when writing. Strict reading throws on what breaks the grammar; the collection of an
 * object's signatures falls back to lenient reading so that a broken one still shows up. The
 * replacing stage at the end escapes characters during output and carries partial matches from
 * chunk to chunk.
 */
#include "mime/signature.h"
#include <cctype>
#include <cstring>
#include <set>
#include <stdexcept>
#include <strings.h>
#include "mime/address.h"
#include "mime/filter/text.h"
#include "mime/header.h"
#include "mime/limits.h"
#include "mime/object.h"
#include "mime/tokens.h"

namespace Tavolen::Mime {

namespace {

// The cast matters: char may be signed, and the <cctype> functions are undefined for negative
// values other than EOF, which a byte of 0x80 or above would give.
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t skipSpace(char const* data, std::size_t size) { return Whitespace(data, size, false).size(); }

// Returns the exception instead of throwing it, so that the caller's own throw shows where the
// path ends.
std::runtime_error missing(char c) { return std::runtime_error(std::string("missing ") + c); }

// an error that always leaves the parse of a tag list
class Fatal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// a tag named twice
class Duplicate : public std::runtime_error {
public:
    Duplicate() : std::runtime_error("duplicate names") {}
};

// digits, at most limit of them, read as a number of 64 bits (leading zeros dropped)
std::size_t digits(std::string& value, char const* data, std::size_t size, std::size_t limit, char const* message) {
    // The return value counts the digits consumed, zeros included, while the text is rebuilt from
    // the number: "007" gives "7" and 3. With no digit at all it gives "0" and consumes nothing,
    // so a caller that needs a digit must check first.
    std::size_t count = 0;
    unsigned long long number = 0;
    while (count < size && isDigit(data[count])) {
        unsigned digit = unsigned(data[count] - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. The largest
        // 64-bit value, 18446744073709551615, passes: before its last digit the number is
        // 1844674407370955161 and the bound (max - 5) / 10 is the same. With a last digit of 6 the
        // bound drops by one and it throws.
        if (number > (~0ull - digit) / 10) throw std::runtime_error(message);
        number = number * 10 + digit;
        ++count;
    }
    // The limit applies to the digits as written, so leading zeros use it up too.
    if (count > limit) throw std::runtime_error(message);
    value = std::to_string(number);
    return count;
}

// method arguments and copied values: white space skipped, "=XX" decoded, ended by a
// control byte, ";", "|", DEL or an 8-bit byte
std::size_t quotedText(std::string& out, char const* data, std::size_t size) {
    std::size_t i = 0;
    while (true) {
        // White space is dropped wherever it stands, so folding a long value does not change it; a
        // blank that belongs to the text must be written "=20". "a =20b" is read as "a b".
        i += skipSpace(data + i, size - i);
        if (i >= size) break;
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c < '!' || c == ';' || c == '|' || c >= 0x7F) break;
        if (c == '=') {
            char byte = 0;
            // A decoded byte is added without the test for ending bytes, so "=7C" puts a "|" into
            // the text and "=3B" a ";" where the raw characters would end it. A bad escape throws
            // out of this function.
            DkimQuotedCharacter quoted(byte, data + i, size - i);
            out.push_back(byte);
            i += quoted.size();
        } else {
            out.push_back(char(c));
            ++i;
        }
    }
    // White space before the ending byte is counted as consumed, so the caller stands directly on
    // that byte.
    return i;
}

// Reads a key type, "-" and a hash name, and keeps the text as written without comparing it to a
// list of supported algorithms. For "ed25519-sha256" the first loop stops at 7, the "-" makes it 8
// and the hash name 14.
std::size_t parseAlgorithm(std::string& value, char const* data, std::size_t size) {
    std::size_t i = 0;
    if (size >= 3 && std::memcmp(data, "rsa", 3) == 0) i = 3;
    else {
        if (size == 0 || !isAlpha(data[0])) throw std::runtime_error("invalid algorithm");
        while (i < size && isAlnum(data[i])) ++i;
    }
    if (i >= size || data[i] != '-') throw missing('-');
    ++i;
    auto follows = [&](char const* word) {
        std::size_t n = std::strlen(word);
        // The length is compared first so that memcmp stays within the text.
        return size - i >= n && std::memcmp(data + i, word, n) == 0;
    };
    if (follows("sha1")) i += 4;
    if (follows("sha256")) i += 6;
    else
        while (i < size && isAlnum(data[i])) ++i;
    value.assign(data, i);
    return i;
}

// Dots may separate labels but not begin or end the selector: "s1.mail" is accepted, "s1." throws.
// Since the first character is checked before the loop, data[i - 1] is valid after it.
std::size_t parseSelector(std::string& value, char const* data, std::size_t size) {
    if (size == 0 || !(isAlnum(data[0]) || data[0] == '-')) throw std::runtime_error("invalid selector");
    std::size_t i = 1;
    while (i < size && (isAlnum(data[i]) || data[i] == '-' || data[i] == '.')) ++i;
    if (data[i - 1] == '.') throw std::runtime_error("invalid selector");
    value.assign(data, i);
    return i;
}

std::size_t parseAuid(std::string& value, char const* data, std::size_t size) {
    try {
        // The local part may be left out: for "@example.com" the position stays at 0 and the "@"
        // test follows at once.
        std::size_t i = size > 0 && data[0] == '@' ? 0 : LocalPart(data, size).size();
        if (i >= size || data[i] != '@') throw missing('@');
        ++i;
        std::string domain;
        // The domain is parsed to check and measure it; the value takes the whole identifier,
        // local part and "@" included.
        i += AuthenticationDomainPart(domain, data + i, size - i).size();
        value.assign(data, i);
        return i;
    } catch (std::exception const&) {
        // Whatever failed above, the text is read again from its start as a number, the form i=
        // has in the ARC fields.
        Digit digit(data, size);
        value.assign(data, digit.size());
        return digit.size();
    }
}

// Accepts printable ASCII and white space up to a ";" or the first other byte, and accepts an
// empty value. White space stays in the value, also at its end: "ab ;" gives "ab " and consumes 3.
std::size_t parseGeneric(std::string& value, char const* data, std::size_t size) {
    std::size_t i = 0;
    while (true) {
        std::size_t j = i + skipSpace(data + i, size - i);
        if (j >= size || data[j] < '!' || data[j] > '~' || data[j] == ';') {
            i = j;
            break;
        }
        i = j + 1;
    }
    value.assign(data, i);
    return i;
}

std::string const& sharedEmpty() {
    // Static because tag() hands out a reference, which must outlive the call.
    static std::string const empty;
    return empty;
}

} // namespace

DkimTagName::DkimTagName(std::string& name, char const* data, std::size_t size, bool strict) {
    // An empty name with size 0 is how this token says that no name starts here, so text left in
    // the caller's string must go first.
    name.clear();
    if (size == 0 || !isAlpha(data[0])) return;
    std::size_t i = 1;
    while (i < size && (isAlnum(data[i]) || data[i] == '_')) ++i;
    // names this reader does not know are read and kept, never an error
    (void)strict;
    name.assign(data, i);
    size_ = i;
}

// Hyphens at the end are given back: "simple-" yields "simple" with size 6 and leaves the "-" to
// the caller. Giving back stops at the first character at the latest, as that is a letter.
DkimHypenatedWord::DkimHypenatedWord(std::string& word, char const* data, std::size_t size) {
    if (size == 0 || !isAlpha(data[0])) throw std::runtime_error("invalid hypenated word");
    std::size_t i = 1;
    while (i < size && (isAlnum(data[i]) || data[i] == '-')) ++i;
    while (data[i - 1] == '-') --i;
    word.assign(data, i);
    size_ = i;
}

DkimBase64String::DkimBase64String(std::string& text, char const* data, std::size_t size) {
    auto base64 = [](char c) { return isAlnum(c) || c == '+' || c == '/'; };
    if (size == 0 || !base64(data[0])) throw std::runtime_error("invalid base64 string");
    std::size_t i = 0;
    // White space between the characters is kept in the text, because a long value is usually
    // folded. Nothing is decoded here, so whoever decodes the value has to cope with the blanks.
    while (i < size) {
        if (base64(data[i])) ++i;
        else if (std::size_t n = skipSpace(data + i, size - i)) i += n;
        else break;
    }
    // up to two "=", each perhaps after white space; none after the last one
    std::size_t k = i;
    // k looks ahead over white space while i moves just past an accepted "=". In "ab c= =" the
    // loop above stops at 4, the first "=" moves i to 5, k skips the blank to 6, and the second
    // "=" ends the token at 7.
    for (int pad = 0; pad < 2 && k < size && data[k] == '='; ++pad) {
        i = ++k;
        k += skipSpace(data + k, size - k);
    }
    text.assign(data, i);
    size_ = i;
}

// Takes printable characters other than ":" and ";", the separators of the lists this name stands
// in; white space ends it as well.
DkimFieldname::DkimFieldname(std::string& name, char const* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size && data[i] >= '!' && data[i] <= '~' && data[i] != ':' && data[i] != ';') ++i;
    if (i == 0) throw std::runtime_error("field name requires at least one character");
    name.assign(data, i);
    size_ = i;
}

// The caller must have seen the "=" at data[0]; it is not tested here. White space may stand
// before either digit, so "=4 1" gives 4 * 16 + 1 = 65, the letter A, with 4 bytes consumed. The
// output byte is written after both digits were read.
DkimQuotedCharacter::DkimQuotedCharacter(char& byte, char const* data, std::size_t size) {
    std::size_t i = 1;  // the "="
    int value = 0;
    for (int n = 0; n < 2; ++n) {
        i += skipSpace(data + i, i < size ? size - i : 0);
        if (i >= size) throw std::runtime_error("string too short for quoted chars");
        char c = data[i];
        int digit;
        if (isDigit(c)) digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else throw std::runtime_error("invalid hex character");
        value = value * 16 + digit;
        ++i;
    }
    byte = char(value);
    size_ = i;
}

DkimTagMethod::DkimTagMethod(std::string& method, char const* data, std::size_t size) {
    // The word is stored straight into method, so the "/" and the decoded arguments below are
    // appended to it.
    DkimHypenatedWord word(method, data, size);
    std::size_t i = word.size();
    if (i < size && data[i] == '/') {
        method.push_back('/');
        ++i;
        i += quotedText(method, data + i, size - i);
    }
    size_ = i;
}

std::size_t DkimHeaderFields::maximum() { return 2 * limits().fields; }

DkimHeaderFields::DkimHeaderFields(char const* data, std::size_t size) {
    std::size_t const most = maximum();
    std::string name;
    std::size_t i = DkimFieldname(name, data, size).size();
    names_.push_back(name);
    while (true) {
        i += skipSpace(data + i, size - i);
        if (i >= size || data[i] != ':') break;
        ++i;
        i += skipSpace(data + i, size - i);
        // Stands outside the try block on purpose: the handler below takes a runtime_error as the
        // end of the list, which would turn the refusal into a silently shortened list.
        if (names_.size() == most) throw std::runtime_error("too many header fields in h=");
        try {
            i += DkimFieldname(name, data + i, size - i).size();
            names_.push_back(name);
        } catch (std::runtime_error const&) {
            // A ":" with no name after it ends the list without an error, so "from:to:" gives two
            // names and the last ":" counts as consumed.
            break;
        }
    }
    size_ = i;
}

std::size_t DkimHeaderFields::encode(Filter::Result* result, bool persistent) const {
    // column estimates the place in the output line, and starts at 2 for the "h=" already written
    // by the caller.
    std::size_t total = 0, column = 2;
    for (std::size_t n = 0; n < names_.size(); ++n) {
        std::string const& name = names_[n];
        if (n > 0) {
            // Places the blank so that a line stays within 74 columns: on a full line it goes
            // before the ":", which then opens the next line; at 73 the ":" still fits and the
            // blank follows it.
            if (column >= 74) {
                total += result->append(" :", 2, true);
                column = 1;
            } else if (column == 73) {
                total += result->append(": ", 2, true);
                column = 0;
            } else {
                total += result->append(":", 1, true);
                column += 1;
            }
        }
        // With column at 70, the ":" makes 71 and a name of 7 characters would reach 78, so a
        // blank goes first and the count restarts at 7. A name is not split, even when it is
        // longer than a line by itself.
        if (column + name.size() <= 74) {
            column += name.size();
        } else {
            total += result->append(" ", 1, true);
            column = name.size();
        }
        total += result->append(name.data(), name.size(), persistent);
    }
    return total;
}

DkimCopiedHeaderField::DkimCopiedHeaderField(std::string& field, char const* data, std::size_t size) {
    std::string name;
    std::size_t i = DkimFieldname(name, data, size).size();
    i += skipSpace(data + i, size - i);
    if (i >= size || data[i] != ':') throw missing(':');
    ++i;
    i += skipSpace(data + i, size - i);
    std::string value;
    i += quotedText(value, data + i, size - i);
    // White space around the ":" is not kept: "Subject : a=20b" becomes "Subject:a b". The value
    // may be empty, the name may not.
    field = name + ":" + value;
    size_ = i;
}

DkimCopiedHeaderFields::DkimCopiedHeaderFields(std::vector<std::string>& fields, char const* data, std::size_t size) {
    std::string field;
    // A bad first element throws to the caller before anything is added. A bad later one ends the
    // list at its start and keeps the elements before it.
    std::size_t i = DkimCopiedHeaderField(field, data, size).size();
    fields.push_back(field);
    while (true) {
        i += skipSpace(data + i, size - i);
        if (i >= size || data[i] != '|') break;
        ++i;
        i += skipSpace(data + i, size - i);
        try {
            i += DkimCopiedHeaderField(field, data + i, size - i).size();
            fields.push_back(field);
        } catch (std::runtime_error const&) {
            break;
        }
    }
    size_ = i;
}

AuthenticationDomainPart::AuthenticationDomainPart(std::string& domain, char const* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size && (isAlnum(data[i]) || data[i] == '-' || data[i] == '.')) ++i;
    // The order of the tests counts: i == 0 guards data[i - 1], and once a dot at either end is
    // ruled out, a dot found by memchr must be an inner one. "example.com" passes, "localhost"
    // does not.
    if (i == 0 || data[0] == '.' || data[i - 1] == '.' || std::memchr(data, '.', i) == nullptr)
        throw std::runtime_error("invalid domain part");
    domain.assign(data, i);
    size_ = i;
}

// Each branch consumes what its grammar accepts and does not look at what follows; the signature
// constructor finds leftovers when it expects ";" or the end. The lists h= and z= are read there
// too, so they need no branch.
DkimTagValue::DkimTagValue(std::string const& name, std::string& value, char const* data, std::size_t size,
                           bool strict) {
    if (!strict) {
        size_ = parseGeneric(value, data, size);
        return;
    }
    if (name == "v") {
        std::size_t count = 0;
        while (count < size && isDigit(data[count])) ++count;
        // digits() would read an empty version as 0, so emptiness is caught before it is called.
        // Passing the counted digits as the limit leaves the 64-bit range as the one bound.
        if (count == 0) throw std::runtime_error("version can not be empty");
        size_ = digits(value, data, size, count, "");
    } else if (name == "a") {
        size_ = parseAlgorithm(value, data, size);
    } else if (name == "b" || name == "bh") {
        size_ = DkimBase64String(value, data, size).size();
    } else if (name == "c") {
        std::string word;
        std::size_t i = DkimHypenatedWord(word, data, size).size();
        // word is just scratch space; the value is cut from the source text. For "relaxed/simple"
        // the position goes from 7 to 7 + 1 + 6 = 14. A "/" with nothing after it throws.
        if (i < size && data[i] == '/') i += 1 + DkimHypenatedWord(word, data + i + 1, size - i - 1).size();
        value.assign(data, i);
        size_ = i;
    } else if (name == "d") {
        size_ = AuthenticationDomainPart(value, data, size).size();
    } else if (name == "i") {
        size_ = parseAuid(value, data, size);
    } else if (name == "l") {
        size_ = digits(value, data, size, 76, "length count is too long");
    } else if (name == "q") {
        std::string method;
        std::size_t i = DkimTagMethod(method, data, size).size();
        value = method;
        while (true) {
            // j looks past white space without committing, so that blanks after the last method
            // are left to the caller unless a ":" follows. The value is put together again without
            // them: "dns : dns" becomes "dns:dns".
            std::size_t j = i + skipSpace(data + i, size - i);
            if (j >= size || data[j] != ':') break;
            i = j + 1;
            i += skipSpace(data + i, size - i);
            method.clear();
            try {
                i += DkimTagMethod(method, data + i, size - i).size();
            } catch (std::runtime_error const&) {
                break;
            }
            value += ":" + method;
        }
        size_ = i;
    } else if (name == "s") {
        size_ = parseSelector(value, data, size);
    } else if (name == "t") {
        size_ = digits(value, data, size, 10, "timestamp is too long");
    } else if (name == "x") {
        size_ = digits(value, data, size, 12, "expiration is too long");
    } else {
        size_ = parseGeneric(value, data, size);
    }
}

DkimSignature::DkimSignature(char const* data, std::size_t size, bool strict, bool arc) {
    // The map cannot serve for finding duplicates, since h= and z= are not stored in it and a tag
    // whose value failed to parse is missing from it.
    std::set<std::string> seen;
    std::size_t pos = 0;
    if (!data) size = 0;
    while (size > 0) {
        // Start of the piece being read, moved forward before the name, the "=" and the value. The
        // general handler uses it to tell an error at the end of the text from one inside, and to
        // resume from there.
        std::size_t element = pos;
        try {
            pos += skipSpace(data + pos, size - pos);
            element = pos;
            std::string name;
            pos += DkimTagName(name, data + pos, size - pos, strict).size();
            if (!name.empty() && !seen.insert(name).second) throw Duplicate();
            pos += skipSpace(data + pos, size - pos);
            element = pos;
            if (pos >= size || data[pos] != '=') throw missing('=');
            ++pos;
            pos += skipSpace(data + pos, size - pos);
            element = pos;
            if (name == "h") {
                // Parsed into a local first, so that a throw leaves headers_ as it was.
                DkimHeaderFields fields(data + pos, size - pos);
                pos += fields.size();
                headers_ = fields;
            } else if (name == "z") {
                pos += DkimCopiedHeaderFields(copied_, data + pos, size - pos).size();
            } else {
                std::string value;
                pos += DkimTagValue(name, value, data + pos, size - pos, strict).size();
                tags_[name] = value;
            }
            // Reached after the value was read, so a tag that failed leaves no name behind for
            // encode() to write.
            order_.push_back(name);
            pos += skipSpace(data + pos, size - pos);
            if (pos >= size) break;
            if (data[pos] != ';') {
                // Fatal carries its own message past the general handler, which would replace it
                // with a less exact one. When lenient, the rest of the text is left unread and the
                // tags so far are kept.
                if (strict) throw Fatal("missing ;");
                break;
            }
        } catch (Fatal const& error) {
            // Turned into a plain runtime_error, the type the header promises, as Fatal is local
            // to this source.
            throw std::runtime_error(error.what());
        } catch (Duplicate const&) {
            // Rethrown as it is, in lenient reading too, because DkimSignatures tells a duplicate
            // from other errors by its type.
            throw;
        } catch (std::exception const& error) {
            // The text ended before a single tag reached the map, as for a value of nothing but
            // blanks, so there is nothing to keep.
            if (tags_.empty() && element >= size) throw std::runtime_error(error.what());
            // An error at the very end is let through when tags were read. For "v=1; " the blank
            // after the ";" moves element to the size, no name is found, and the loop ends
            // normally with v= kept.
            if (strict && element < size) throw std::runtime_error("dkim header is invalid");
            // skip to the next ";" outside comments and quoted strings
            pos = element;
            while (pos < size && data[pos] != ';') {
                std::size_t step = 1;
                try {
                    // A whole comment or quoted string is stepped over, so a ";" within it does
                    // not end the skipped tag. If it does not parse, the rest of the text is given
                    // up.
                    if (data[pos] == '(') step = Comment(data + pos, size - pos).size();
                    else if (data[pos] == '"') step = QuotedString(data + pos, size - pos).size();
                } catch (std::exception const&) {
                    step = size - pos;
                }
                // A step of 0 also jumps to the end, so the loop cannot stand still.
                pos += step ? step : size - pos;
            }
            if (pos >= size) break;
        }
        ++pos;  // the ";"
        if (pos >= size) break;
    }
    auto domainAuid = [&] {
        if (!tags_.count("d")) tags_["d"] = "";
        auid_ = "@" + tags_["d"];
    };
    // Has to wait until the loop is done, as tags may come in any order. In the ARC fields i= is
    // the instance number and no identifier, so there the domain is used: d=example.com gives
    // "@example.com".
    if (!arc && tags_.count("i")) auid_ = tags_["i"];
    else domainAuid();
    // ARC fields are exempt because they do not all carry the same tags. A virtual call in a
    // constructor runs this class's complete(), not that of a derived class.
    if (strict && !arc && !complete()) throw std::runtime_error("header is incomplete");
}

std::string const& DkimSignature::tag(std::string const& name) const {
    // Looks up with find(), as operator[] would insert the missing tag. The result refers into the
    // map and is valid while the tag stays there. For "h" and "z" the parser stores nothing here,
    // so their text comes from headers() and copied().
    auto it = tags_.find(name);
    return it == tags_.end() ? sharedEmpty() : it->second;
}

DkimSignature& DkimSignature::set(char const* name, std::string value) {
    tags_[name] = std::move(value);
    // Setting a tag again keeps its place in the order; a second entry would make encode() write
    // the tag twice.
    for (auto const& tag : order_)
        if (tag == name) return *this;
    order_.push_back(name);
    return *this;
}

DkimSignature& DkimSignature::report(bool value) {
    if (value) return set("r", "y");
    // Both containers must drop the name: encode() walks the order list and would still write "r="
    // if it stayed there. One removal is enough, since neither the parser nor set() enters a name
    // twice.
    tags_.erase("r");
    for (auto it = order_.begin(); it != order_.end(); ++it)
        if (*it == "r") {
            order_.erase(it);
            break;
        }
    return *this;
}

DkimSignature& DkimSignature::headers(char const* data, std::size_t size, bool oversign) {
    // Parsed before anything is changed, so a throw leaves the signature as it was.
    DkimHeaderFields fields(data, size);
    if (oversign) {
        // one more entry after the last one of each name (names compare ignoring case,
        // as verifiers pick lines): it stands for a line that does not exist, so a line
        // of that name added later breaks the signature. An entry after every run of
        // equal names would, for a name with lines in two places, make the verifier
        // take an upper line where the signer hashed none.
        std::vector<std::string> doubled;
        auto const& names = fields.names();
        // For From, To, From the first From has a later twin and is copied once, while To and the
        // last From are copied twice: From, To, To, From, From.
        for (std::size_t i = 0; i < names.size(); ++i) {
            doubled.push_back(names[i]);
            bool later = false;
            for (std::size_t j = i + 1; j < names.size() && !later; ++j)
                later = strcasecmp(names[j].c_str(), names[i].c_str()) == 0;
            if (!later) doubled.push_back(names[i]);
        }
        fields.names() = std::move(doubled);
    }
    headers_ = std::move(fields);
    for (auto const& tag : order_)
        if (tag == "h") return *this;
    order_.push_back("h");
    return *this;
}

bool DkimSignature::complete() const {
    // Tests presence, not content. The signed names are checked separately because the parser
    // keeps h= outside the map.
    for (char const* name : {"v", "a", "b", "bh", "d", "s"})
        if (!tags_.count(name)) return false;
    return !headers_.names().empty();
}

Key const& DkimSignature::key() const {
    static Key const key("DKIM-Signature", 14);
    return key;
}

Value const& DkimSignature::original(Header const& header) const {
    // The signature does not remember its line, so matching lines are parsed again and the first
    // with an equal tag map wins. The comparison leaves out h= and z=, which are not in the map. A
    // line that fails strict parsing is passed over, so a signature read leniently from it gets
    // the empty value.
    for (auto const& line : header.lines()) {
        if (!line.key().equals(key())) continue;
        try {
            DkimSignature parsed(line.value().data(), line.value().size(), true, false);
            if (parsed.tags_ == tags_) return line.value();
        } catch (std::exception const&) {
        }
    }
    return empty_value();
}

std::size_t DkimSignature::encode(Filter::Result* result, Capabilities const&, bool persistent) const {
    std::size_t total = 0;
    // Text runs through space, then bar, then on to result: "a b|c" comes out as "a=20b=7Cc". An
    // unescaped "|" would be read back as the separator between two copied fields. The stages are
    // destroyed in reverse order, so each one's successor still exists at that moment.
    auto quoted = [&](std::string const& text) {
        Filter::Replace bar(result, "|", "=7C");
        Filter::Replace space(&bar, " ", "=20");
        return space.process(text.data(), text.size(), persistent);
    };
    for (std::size_t n = 0; n < order_.size(); ++n) {
        std::string const& name = order_[n];
        if (n > 0) total += result->append("; ", 2, true);
        total += result->append(name.data(), name.size(), persistent);
        total += result->append("=", 1, true);
        if (name == "h") {
            total += headers_.encode(result, persistent);
        } else if (name == "z") {
            for (std::size_t i = 0; i < copied_.size(); ++i) {
                if (i > 0) total += result->append("|", 1, true);
                total += quoted(copied_[i]);
            }
        } else if (name == "q") {
            total += quoted(tag(name));
        } else {
            std::string const& value = tag(name);
            total += result->append(value.data(), value.size(), persistent);
        }
    }
    return total;
}

std::size_t DkimSignature::encode(Filter::LineLength* result, Capabilities const& capabilities,
                                  bool persistent) const {
    Filter::WordWrap wrap(capabilities, result);
    std::size_t total = encode(&wrap, capabilities, persistent);
    // What the wrapping stage still holds must be flushed before it goes out of scope, and counts
    // towards the total.
    return total + wrap.flush();
}

std::size_t DkimSignature::encode(Filter::WordWrap* result, Capabilities const& capabilities, bool persistent) const {
    // The cast selects the overload that does the writing; without it this function would call
    // itself forever.
    return encode(static_cast<Filter::Result*>(result), capabilities, persistent);
}

DkimSignatures::DkimSignatures(Object const& object) {
    for (auto const& line : object.header().lines()) {
        if (!line.key().equals("dkim-signature", 14)) continue;
        char const* data = line.value().data();
        std::size_t size = line.value().size();
        try {
            signatures_.push_back(std::make_unique<DkimSignature>(data, size, true, false));
            continue;
        } catch (Duplicate const&) {
            // A signature with a duplicated tag is not read again, as the lenient parser throws on
            // it too; an empty one takes its place in the list.
            signatures_.push_back(std::make_unique<DkimSignature>());
            signatures_.back()->malformed("Duplicated tag in signature");
            continue;
        } catch (std::exception const&) {
        }
        std::unique_ptr<DkimSignature> lenient;
        try {
            lenient = std::make_unique<DkimSignature>(data, size, false, false);
        } catch (std::exception const&) {
            // Lenient reading can still fail, for instance on a duplicate behind the error that
            // stopped the strict one. The empty signature is not complete, which decides the
            // reason given below.
            lenient = std::make_unique<DkimSignature>();
        }
        // malformed() stores the bare pointer, so a reason must outlive the signature, as these
        // string literals do.
        lenient->malformed(lenient->complete() ? "Signature does not parse" : "Not all parameters set in signature");
        signatures_.push_back(std::move(lenient));
    }
}

} // namespace Tavolen::Mime

namespace Tavolen::Filter {

// Null texts become empty ones. Members are initialised in the order of their declaration, so the
// texts must be declared before their lengths, and the search length before fallback_, which has
// one entry for each matched length from 0 up.
Replace::Replace(Result* next, char const* search, char const* replacement)
    : Filter(next),
      search_(search ? search : ""),
      replacement_(replacement ? replacement : ""),
      searchLength_(std::strlen(search_)),
      replacementLength_(std::strlen(replacement_)),
      fallback_(searchLength_ + 1, 0) {
    // the failure function of the search text
    for (std::size_t i = 1, k = 0; i < searchLength_; ++i) {
        while (k > 0 && search_[i] != search_[k]) k = fallback_[k];
        if (search_[i] == search_[k]) ++k;
        // For the search text "aab" the table is 0, 0, 1, 0: after "aa" has matched and the next
        // byte is not "b", the last "a" may still begin an occurrence.
        fallback_[i + 1] = k;
    }
}

Replace::~Replace() {
    // a partial match at the end of the stream was never an occurrence
    if (matched_ > 0) {
        // The held bytes equal the start of the search text, so they are written from there. The
        // next stage must still exist. An exception must not escape, since destructors are
        // noexcept by default and it would end the program.
        try {
            next_->append(search_, matched_, false);
        } catch (...) {
        }
    }
}

std::size_t Replace::process(char const* data, std::size_t size, bool persistent) {
    if (size == 0) return 0;
    // An empty search text would match at every position, so the data passes through unchanged.
    if (searchLength_ == 0) return next_->append(data, size, persistent);
    std::size_t total = 0;
    // What is unwritten: `held` bytes from earlier chunks (they equal the search text
    // from `heldFrom` on), then data[start, i). Its last `matched_` bytes may still
    // start an occurrence; everything before them is settled.
    std::size_t heldFrom = 0, held = matched_, start = 0;
    // Writes the oldest count unwritten bytes, held ones first as they came earlier in the stream.
    // Those are taken from the search text, because the chunk they arrived in is not kept.
    auto settle = [&](std::size_t count) {
        std::size_t fromHeld = count < held ? count : held;
        if (fromHeld > 0) {
            total += next_->append(search_ + heldFrom, fromHeld, false);
            heldFrom += fromHeld;
            held -= fromHeld;
            count -= fromHeld;
        }
        if (count > 0) {
            total += next_->append(data + start, count, persistent);
            start += count;
        }
    };
    for (std::size_t i = 0; i < size; ++i) {
        char c = data[i];
        while (matched_ > 0 && search_[matched_] != c) matched_ = fallback_[matched_];
        // The index stays inside the search text, because a full match resets matched_ to 0 before
        // the next byte.
        if (search_[matched_] == c) ++matched_;
        if (matched_ == searchLength_) {
            std::size_t unwritten = held + (i + 1 - start);
            // Writes what precedes the occurrence. With "aab" sought, "aa" held and "ab" arriving,
            // 4 bytes are unwritten and 3 matched, so one held "a" goes out and then the
            // replacement.
            settle(unwritten - matched_);
            total += next_->append(replacement_, replacementLength_, false);
            // Any bytes still held were part of the occurrence and are replaced with it; the next
            // match starts afresh behind it, so occurrences cannot overlap.
            held = 0;
            start = i + 1;
            matched_ = 0;
        }
    }
    // Keeps back just the matched_ bytes that may begin an occurrence. The next call counts them
    // as held, which is why matched_ is a member while the other positions are local.
    settle(held + (size - start) - matched_);
    return total;
}

} // namespace Tavolen::Filter
