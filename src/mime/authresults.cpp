/*
 * Reads an authentication service id, its version and a list of method results from text, and
 * writes them back. Parsing runs on byte counts: each token, property or result is built on the
 * rest of the buffer, reports how much it took, and its caller moves the index on by that. Results
 * are read in a loop, and each reads its properties in a loop of its own. Failures travel as
 * exceptions, which strict mode turns into an error and lenient mode into skipped text. Writing
 * follows the same nesting, with kept comments placed where the parser will find them again.
 */
#include "mime/authresults.h"
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <strings.h>
#include "dns/resolver/dmarcrecord.h"
#include "mime/address.h"
#include "mime/filter/text.h"
#include "mime/header.h"
#include "mime/object.h"
#include "mime/tokens.h"

namespace Tavolen::Mime {

namespace {

std::size_t cfws(char const* data, std::size_t size) { return Whitespace(data, size, true).size(); }

// cfws, whose comments (parentheses included) are appended to the text, space-separated:
// what a writer put in comments is kept where it stood
std::size_t cfws(char const* data, std::size_t size, std::string& comments) {
    // The blank run is measured first, then walked for its comments, so the walk cannot go past
    // it. From " (a) (b)" the result is 8 and the text gains "(a) (b)".
    std::size_t const blank = cfws(data, size);
    for (std::size_t p = 0; p < blank;) {
        if (data[p] != '(') {
            ++p;
            continue;
        }
        std::size_t length = Comment(data + p, blank - p).size();
        // A comment of length 0 would leave p where it is and the loop would not end.
        if (length == 0) break;
        if (!comments.empty()) comments += ' ';
        comments.append(data + p, length);
        p += length;
    }
    return blank;
}

std::runtime_error missing(char c) { return std::runtime_error(std::string("missing ") + c); }

// bare when it is a parameter token, else a quoted string
std::string quotedIfNeeded(std::string const& text) {
    if (Formatting(text).param()) return text;
    std::string out = "\"";
    for (char c : text) {
        // The backslash is escaped as well as the quote, so that a reader undoing the escapes gets
        // the same text back: a"b c is written as "a\"b c".
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::size_t write(Filter::Result* result, std::string const& text, bool persistent) {
    return result->append(text.data(), text.size(), persistent);
}

} // namespace

// Takes a quoted string or a bare word and throws when neither is there. A quoted string that
// reads as length 0 falls through to the bare scan, which stops at the quote at once and throws.
AuthenticationValue::AuthenticationValue(std::string& value, char const* data, std::size_t size) {
    if (size > 0 && data[0] == '"') {
        QuotedString quoted(data, size);
        if (quoted.size() > 0) {
            value = quoted.value();
            size_ = quoted.size();
            return;
        }
    }
    std::size_t i = 0;
    while (i < size) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        // Bytes from 0x80 up are accepted, so UTF-8 text passes. The scan ends at a blank, a
        // control character or a separator: "pass;x" gives "pass".
        if (c < 0x80 && (c <= ' ' || c == 0x7F || std::strchr("()<>[]:;@\\\"/?=", c))) break;
        ++i;
    }
    if (i == 0) throw std::runtime_error("Value requires at least one valid character");
    value.assign(data, i);
    size_ = i;
}

AuthenticationKeyword::AuthenticationKeyword(std::string& keyword, char const* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size && (std::isalnum(static_cast<unsigned char>(data[i])) || data[i] == '-')) ++i;
    if (i == 0) throw std::runtime_error("Keyword may not be empty");
    // The index is valid because the empty case has thrown already. The output string is assigned
    // only after both checks, so a failure leaves it as it was.
    if (data[i - 1] == '-') throw std::runtime_error("Keyword may not end in '-'");
    keyword.assign(data, i);
    size_ = i;
}

AuthenticationNoResult::AuthenticationNoResult(char const* data, std::size_t size) {
    std::size_t i = cfws(data, size);
    // Absence is not an error here: the caller asks found(), and size_ is set only on a match.
    if (i >= size || data[i] != ';') return;
    ++i;
    i += cfws(data + i, size - i);
    if (size - i < 4 || std::memcmp(data + i, "none", 4) != 0) return;
    found_ = true;
    size_ = i + 4;
}

// Stop characters inside comments and quoted strings do not count. With ";" as the stop, a "x;y"
// b; c gives 9, the position of the second semicolon.
Mess::Mess(char const* data, std::size_t size, char const* stops) {
    std::size_t i = 0;
    while (i < size && data[i] != '\0' && !std::strchr(stops, data[i])) {
        std::size_t step = 1;
        try {
            if (data[i] == '(') step = Comment(data + i, size - i).size();
            else if (data[i] == '"') step = QuotedString(data + i, size - i).size();
        } catch (std::exception const&) {
            step = 0;
        }
        // A comment or string that cannot be read, such as one left open, swallows the rest of the
        // input, as no later stop character can be told from its content.
        if (step == 0) {
            i = size;
            break;
        }
        i += step;
    }
    size_ = i;
}

// Reads "ptype.property=value" and throws when a part is missing, which the result parser takes as
// the sign that no property starts here.
AuthenticationProperty::AuthenticationProperty(char const* data, std::size_t size) {
    std::size_t i = cfws(data, size);
    i += AuthenticationKeyword(ptype_, data + i, size - i).size();
    i += cfws(data + i, size - i, comment_);
    if (i >= size || data[i] != '.') throw missing('.');
    ++i;
    i += cfws(data + i, size - i, comment_);
    i += AuthenticationKeyword(property_, data + i, size - i).size();
    i += cfws(data + i, size - i, comment_);
    if (i >= size || data[i] != '=') throw missing('=');
    ++i;
    i += cfws(data + i, size - i, comment_);
    // Set before parse(), which adds the length of the value to it.
    consumed_ = i;
    parse(data + i, size - i, false);
    // the comments after the value belong to the property ("header.from=x (p=reject)")
    std::size_t const end = std::size_t(consumed_);
    // For "header.from=x (p=reject)" consumed_ goes from 13 to 24, so the caller resumes after the
    // comment and does not meet it as a stray word.
    if (end < size) consumed_ += cfws(data + end, size - end, comment_);
}

AuthenticationProperty::AuthenticationProperty(std::string ptype, std::string property, std::string const& value)
    : ptype_(std::move(ptype)), property_(std::move(property)) {
    parse(value.data(), value.size(), true);
}

// Tries an address, then a domain with or without "@", then a plain value, and stores fields only
// for the form that fits. A token reader that throws just means the next form is tried. With whole
// set, a form must use up all the text, else it is rejected; without it, the rest is left for the
// caller.
void AuthenticationProperty::parse(char const* data, std::size_t size, bool whole) {
    text_.clear();
    // local part, "@" and domain
    try {
        LocalPart local(data, size);
        std::size_t i = local.size();
        if (i > 0 && i < size && data[i] == '@') {
            std::string domain;
            AuthenticationDomainPart part(domain, data + i + 1, size - i - 1);
            if (!whole || i + 1 + part.size() == size) {
                kind_ = 2;
                localpart_ = local.value();
                domain_ = domain;
                text_ = quotedIfNeeded(localpart_) + "@" + domain_;
                consumed_ += i + 1 + part.size();
                return;
            }
        }
    } catch (std::exception const&) {
    }
    // "@" and a domain, or a domain
    std::size_t skip = size > 0 && data[0] == '@' ? 1 : 0;
    try {
        std::string domain;
        AuthenticationDomainPart part(domain, data + skip, size - skip);
        if (!whole || skip + part.size() == size) {
            kind_ = skip ? 3 : 4;
            domain_ = domain;
            text_ = (skip ? "@" : "") + domain_;
            consumed_ += skip + part.size();
            return;
        }
    } catch (std::exception const&) {
    }
    // a plain value
    kind_ = 1;
    text_.clear();
    // Whole text is taken as it stands, even when empty or with blanks in it, and is quoted on
    // writing if needed. Text from a field must start with a valid value character or a quoted
    // string.
    if (whole) {
        value_.assign(data, size);
        consumed_ += size;
    } else {
        AuthenticationValue value(value_, data + skip, size - skip);
        std::size_t end = skip + value.size();
        // Only the end of the text, a ";" or a space may follow a plain value. The exception
        // leaves the constructor, so no half-read property is stored.
        if (end < size && data[end] != ';' && data[end] != ' ') throw std::runtime_error("not parsable as value");
        consumed_ += end;
    }
    text_ = value_;
}

std::size_t AuthenticationProperty::encode(Filter::Result* result, Capabilities const&, bool) const {
    if (kind_ == 0 || text_.empty()) return 0;
    std::string text = ptype_ + "." + property_ + "=";
    switch (kind_) {
    // The value is built from its parts and not from text_, since text_ holds a plain value
    // without the quotes it may need in a field.
    case 1: text += quotedIfNeeded(value_); break;
    case 2: text += quotedIfNeeded(localpart_) + "@" + domain_; break;
    case 3: text += "@" + domain_; break;
    default: text += domain_; break;
    }
    if (!comment_.empty()) text += " " + comment_;
    return write(result, text, false);
}

// A null pointer becomes an empty string, as std::string may not be built from null.
AuthenticationResult::AuthenticationResult(char const* method, char const* result)
    : method_(method ? method : ""), result_(result ? result : "") {}

// The text must begin at the ";" before the result, which is why callers leave that separator
// unread. A fault in the method, version, result word or reason throws whatever strict is; the
// caller decides what to do with it.
AuthenticationResult::AuthenticationResult(char const* data, std::size_t size, bool strict) {
    std::size_t i = cfws(data, size);
    if (i >= size || data[i] != ';') throw missing(';');
    ++i;
    i += cfws(data + i, size - i);
    i += AuthenticationKeyword(method_, data + i, size - i).size();
    // comments around the method and the result word carry what the writer added
    // ("(p=reject)"): kept, written after the result word
    i += cfws(data + i, size - i, comment_);
    if (i < size && data[i] == '/') {
        ++i;
        i += cfws(data + i, size - i, comment_);
        Digit digit(data + i, size - i);
        if (digit.size() == 0) throw std::runtime_error("No method version number provided, while a '/' is present.");
        // Without a "/" the version stays 1, and 1 is not written back: "dkim/1=pass" returns as
        // "dkim=pass".
        version_ = digit.value();
        i += digit.size();
        i += cfws(data + i, size - i, comment_);
    }
    if (i >= size || data[i] != '=') throw missing('=');
    ++i;
    i += cfws(data + i, size - i, comment_);
    i += AuthenticationKeyword(result_, data + i, size - i).size();
    i += cfws(data + i, size - i, comment_);
    if (size - i >= 7 && std::memcmp(data + i, "reason", 6) == 0) {
        // comments around "=" and after the value stay with the reason
        std::string comments;
        std::size_t j = i + 6 + cfws(data + i + 6, size - i - 6, comments);
        if (j >= size || data[j] != '=') throw missing('=');
        ++j;
        j += cfws(data + j, size - j, comments);
        std::size_t word = j;
        j += AuthenticationValue(reason_, data + j, size - j).size();
        std::size_t const blank = cfws(data + j, size - j, comments);
        // A "=" after the word shows that it was the name of a property and not the reason's
        // value. In "reason= smtp.mailfrom=a.org" the word read is "smtp.mailfrom", so the reason
        // is emptied and i goes back to let the loop below read the property.
        if (j + blank < size && data[j + blank] == '=') {
            reason_.clear();
            i = word;
        } else {
            reasonComment_ = std::move(comments);
            i = j + blank;
        }
    }
    // Reads properties until the text ends or the next ";" comes up. That ";" is left unread,
    // because the next result expects to start with it.
    while (i < size) {
        std::size_t space = cfws(data + i, size - i);
        if (i + space >= size) {
            i = size;
            break;
        }
        std::size_t p = i + space;
        try {
            AuthenticationProperty property(data + p, size - p);
            properties_.push_back(property);
            i = p + property.consumed();
            continue;
        } catch (std::exception const&) {
        }
        if (data[p] == ';') {
            i = p;
            break;
        }
        // Here a is the distance to the next space and b to the next ";". In lenient mode "junk
        // header.d=x" has a = 4 and b = 15, so the word is skipped and header.d is read. In "junk;
        // dkim=pass" a is 5 and b is 4, so the result ends before the word and the caller skips on
        // to the ";".
        std::size_t a = Mess(data + p, size - p, " ").size();
        std::size_t b = Mess(data + p, size - p, ";").size();
        if (strict && a > 0) throw std::runtime_error("error in authentication result");
        // A distance of 0 means a NUL byte, where skipping would make no progress.
        if (b < a || a == 0) {
            i = p;
            break;
        }
        i = p + a;
    }
    consumed_ = i;
}

std::string const& AuthenticationResult::operator[](char const* name) const {
    static std::string const empty;
    std::size_t length = name ? std::strlen(name) : 0;
    for (auto const& property : properties_) {
        std::string full = property.ptype() + "." + property.property();
        // Equal lengths are required first, so "header.d" does not match "header.domain". A null
        // name has length 0 and matches nothing, as the full name has at least its dot.
        if (full.size() == length && strncasecmp(full.c_str(), name, length) == 0) return property.text();
    }
    return empty;
}

std::size_t AuthenticationResult::encode(Filter::Result* result, Capabilities const& capabilities, bool) const {
    // The leading "; " belongs to the result, matching what the parsing constructor expects.
    // Comments on the reason are written only along with a reason, since without one they would be
    // read back as the result's own.
    std::string text = "; " + method_;
    if (version_ != 1) text += "/" + std::to_string(version_);
    text += "=" + result_;
    if (!comment_.empty()) text += " " + comment_;
    if (!reason_.empty()) text += " reason=" + quotedIfNeeded(reason_);
    if (!reason_.empty() && !reasonComment_.empty()) text += " " + reasonComment_;
    std::size_t total = write(result, text, false);
    for (auto const& property : properties_) {
        total += result->append(" ", 1, true);
        total += property.encode(result, capabilities, false);
    }
    return total;
}

AuthenticationResults::AuthenticationResults(char const* data, std::size_t size, bool strict) {
    if (!data) size = 0;
    std::size_t i = cfws(data, size);
    // The id is required in both modes: null or empty input throws here even when strict is off.
    i += AuthenticationValue(servid_, data + i, size - i).size();
    // comments after the id (and the version) are kept, written after them
    i += cfws(data + i, size - i, comment_);
    Digit digit(data + i, size - i);
    if (digit.size() > 0) {
        version_ = digit.value();
        i += digit.size();
        i += cfws(data + i, size - i, comment_);
    }
    // Returns before the strict check at the end, so "; none" is a valid value with an empty list.
    if (AuthenticationNoResult(data + i, size - i).found()) return;
    while (i < size) {
        if (i + cfws(data + i, size - i) >= size) break;
        try {
            AuthenticationResult result(data + i, size - i, strict);
            // A result that took no bytes would leave i in place and be read again without end, so
            // it is handled as a failure.
            if (result.consumed() == 0) throw std::runtime_error("empty result");
            i += result.consumed();
            results_.push_back(std::move(result));
        } catch (std::exception const&) {
            if (strict) throw std::runtime_error("error in authentication result");
            // Lenient recovery steps over the failed result's own ";" and moves to the next one:
            // in "; bad; spf=pass" i goes from 0 to 5. A NUL byte, where Mess stops, is stepped
            // over too. Each failure has to move i by at least one byte for the loop to end.
            std::size_t start = i;
            if (data[i] == ';') ++i;
            i += Mess(data + i, size - i, ";").size();
            if (i < size && data[i] == '\0') ++i;
            if (i == start) ++i;
        }
    }
    if (strict && results_.empty())
        throw std::runtime_error("no information about results was found, and '; none' was not included");
}

char const* dmarcPolicy(int policy) {
    switch (policy) {
    case Dns::DmarcRecord::none: return "none";
    case Dns::DmarcRecord::quarantine: return "quarantine";
    case Dns::DmarcRecord::reject: return "reject";
    default: return nullptr;
    }
}

std::string signaturePrefix(DkimSignature const& signature) {
    // base64 ignores white space: the folds of the field are left out
    std::string b;
    // Blanks are dropped before counting, so a fold inside the first characters does not shorten
    // the prefix: "ab", a fold and "cdEFgh12" give "abcdEFgh". A shorter signature is returned
    // whole.
    for (char c : signature.signature()) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        b.push_back(c);
        if (b.size() == 8) break;
    }
    return b;
}

std::size_t AuthenticationResults::encode(Filter::Result* result, Capabilities const& capabilities,
                                          bool persistent) const {
    // Only the id is passed on with the caller's persistent flag, as it is a member that lives as
    // long as this object. The pieces below are temporaries and go out as not persistent.
    std::size_t total = write(result, servid_, persistent);
    if (version_ != 1) total += write(result, " " + std::to_string(version_), false);
    if (!comment_.empty()) total += write(result, " " + comment_, false);
    // An empty list has to be written as "; none", because strict parsing rejects a value that has
    // neither results nor that word.
    if (results_.empty()) return total + result->append("; none", 6, true);
    for (auto const& item : results_) total += item.encode(result, capabilities, false);
    return total;
}

std::size_t AuthenticationResults::encode(Filter::LineLength* result, Capabilities const& capabilities,
                                          bool persistent) const {
    Filter::WordWrap wrap(capabilities, result);
    // This picks the word-wrapping form, which goes on to the plain one. The flush must come after
    // it, to pass on what the wrapper still holds.
    std::size_t total = encode(&wrap, capabilities, persistent);
    return total + wrap.flush();
}

std::size_t AuthenticationResults::encode(Filter::WordWrap* result, Capabilities const& capabilities,
                                          bool persistent) const {
    // The call is virtual, so a derived class that overrides the plain form gets its own version
    // from here.
    return encode(static_cast<Filter::Result*>(result), capabilities, persistent);
}

// Collects matching fields in header order. A field that does not parse is left out without an
// error. The strict flag decides how much is lost: with it one bad result drops the whole field,
// without it the field stays with the results that could be read.
AuthenticationResultsList::AuthenticationResultsList(Header const& header, std::string const& servid, bool strict) {
    for (auto const& line : header.lines()) {
        if (!line.key().equals("authentication-results", 22)) continue;
        try {
            AuthenticationResults field(line.value().data(), line.value().size(), strict);
            // The id is known only after parsing, so fields of other services are parsed too and
            // then dropped.
            if (field.servid() == servid) fields_.push_back(std::move(field));
        } catch (std::exception const&) {
        }
    }
}

} // namespace Tavolen::Mime
