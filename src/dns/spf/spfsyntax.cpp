/*
 * Turns the text of an SPF policy into typed terms, throwing on the first error. Terms copies and
 * checks the record, splits it and builds a Term from each token; Term picks the mechanism or
 * modifier by its keyword and passes the rest of the token to the domain, address and CIDR
 * parsers. Domain-specs and CIDR suffixes read only a prefix and report its size, and the
 * functions that call them refuse whatever is left over. At the end the mechanisms are moved in
 * front of the modifiers, an order that redirect() relies on.
 */
#include "dns/spf/spfsyntax.h"
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <strings.h>
#include <stdexcept>
#include <string>

namespace Tavolen::Dns::Spf2 {

namespace {

// Domain::Spec::locate() catches exactly this exception type to try the next candidate, so the two
// must change together.
[[noreturn]] void error(char const* message) { throw std::runtime_error(message); }

bool isdigit(char c) { return c >= '0' && c <= '9'; }
// The cast is needed because the ctype functions are undefined for negative values, which a plain
// char can hold.
bool isalpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isalnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isprint(char c) { return std::isprint(static_cast<unsigned char>(c)) != 0; }

// checks a macro-string of the given size; appends its expands when wanted
void checkMacroString(char const* text, std::size_t size, std::vector<Macro::Expand>* expands) {
    for (std::size_t i = 0; i < size;) {
        if (!isprint(text[i])) error("non-printable character in macro");
        if (text[i] != '%') {
            ++i;
            continue;
        }
        // Expand looks for its '}' up to the terminating NUL, not up to size. With size 3 over
        // "%{d}" it comes out 4 long, and the next check refuses it.
        Macro::Expand expand(text + i, false);
        // an expand that runs past the end of the string is not part of it
        if (i + expand.size() > size) error("invalid macro expand");
        if (expands) expands->push_back(expand);
        // Skips the whole expand, so the second '%' of "%%" is not taken for a new opening. An
        // expand is at least 2 long, so the loop always advances.
        i += expand.size();
    }
}

// up to max digits, not starting with 0 (a lone 0 excepted); the value and the digits consumed
std::size_t digits(char const* text, std::size_t max, std::uint32_t& value) {
    value = 0;
    // A leading 0 ends the number at once: "024" gives 0 with one digit consumed, and the "24"
    // left behind makes the caller fail.
    if (text[0] == '0') return 1;
    std::size_t n = 0;
    while (n < max && isdigit(text[n])) value = value * 10 + std::uint32_t(text[n++] - '0');
    return n;
}

// does the token continue with the keyword (any case) followed by the end or the separator?
// 1: followed by the end, 2: followed by the separator, 0: no match
int keyword(char const* token, char const* word, char separator) {
    std::size_t n = std::strlen(word);
    if (strncasecmp(token, word, n) != 0) return 0;
    // The character behind the word decides, so "a" does not match "all" or "a.b". Reading
    // token[n] stays in bounds because the n characters before it matched and none of them was the
    // NUL.
    if (token[n] == '\0') return 1;
    if (token[n] == separator) return 2;
    return 0;
}

} // namespace

// --- macros ---

namespace Macro {

Expand::Expand(char const* text, bool explanation) : data_(text) {
    if (text[0] != '%') error("invalid opening bracket for macro");
    // The escapes are complete with two characters, which is the initial value of size_.
    if (text[1] == '%' || text[1] == '_' || text[1] == '-') return;
    if (text[1] != '{') error("invalid opening bracket for macro");
    char const* close = std::strchr(text + 2, '}');
    if (!close) error("macro closing bracket missing");
    // The size counts both ends: "%{d2r-}" has its '}' at index 6 and gets size 7, then digits 2,
    // reverse and one delimiter.
    size_ = std::size_t(close - text) + 1;
    if (size_ <= 3) error("macro letter missing");
    char const* letters = explanation ? "slodiphcrtv" : "slodiphv";
    if (!std::strchr(letters, text[2])) error("unrecognized macro");
    char const* p = text + 3;
    while (isdigit(*p)) {
        hasDigits_ = true;
        digits_ = digits_ * 10 + unsigned(*p - '0');
        // Capping after each digit keeps the next multiplication far from overflow, however long
        // the run of digits is.
        if (digits_ > 1000000) digits_ = 1000000;
        ++p;
    }
    if (*p == 'r') {
        reverse_ = true;
        ++p;
    }
    // The test for NUL comes first because strchr also finds the terminator of its own string and
    // would let the loop run past the end.
    while (*p && std::strchr(".-+,/_=", *p)) {
        ++delimiters_;
        ++p;
    }
    // Digits, 'r' and delimiters must come in this order. What stops the scan must be the first
    // '}', so size_ agrees with what was parsed.
    if (*p != '}') error("invalid macro expand");
}

String::String(char const* text, std::size_t size) : data_(text), size_(size) {
    checkMacroString(text, size, &expands_);
}

} // namespace Macro

// --- domain-specs ---

namespace Domain {

std::size_t End::size() const {
    // The cases are positions in the variant declared in End; reordering its alternatives would
    // break them and macro().
    switch (value_.index()) {
    case 1:
        return std::get<TopLabel>(value_).size;
    case 2:
        return std::get<Macro::Expand>(value_).size();
    default:
        throw std::bad_variant_access();
    }
}

// Finds where the domain-spec ends by searching from the right for a top label and for a
// macro-expand, then taking whichever starts further right. In "%{i}.example.com" the macro is at
// 0 and ".com" at 12, so the label wins and "%{i}.example" becomes the macro-string.
End Spec::locate(char const* text) {
    std::size_t n = std::strlen(text);

    // the rightmost good top label
    char const* label = nullptr;
    std::size_t labelSize = 0;
    for (std::size_t end = n; end > 0;) {
        char const* dot = static_cast<char const*>(memrchr(text, '.', end));
        if (!dot) break;
        char const* p = dot + 1;
        std::size_t scanned = 0, letters = 0;
        while (isalnum(p[scanned]) || p[scanned] == '-') {
            // A hyphen counts as a non-digit here, so ".1-2" can be a top label while ".12"
            // cannot. The test below still refuses a hyphen at either edge.
            if (!isdigit(p[scanned])) ++letters;
            ++scanned;
        }
        if (scanned > 0 && letters > 0 && p[0] != '-' && p[scanned - 1] != '-') {
            label = dot;
            // In "example.com." the last dot has no label behind it and is passed over; ".com"
            // then takes that dot along and gets size 5.
            labelSize = 1 + scanned + (p[scanned] == '.' ? 1 : 0);
            break;
        }
        end = std::size_t(dot - text);
    }

    // the rightmost valid macro-expand
    char const* macro = nullptr;
    std::optional<Macro::Expand> expand;
    for (std::size_t end = n; end > 0;) {
        char const* percent = static_cast<char const*>(memrchr(text, '%', end));
        if (!percent) break;
        // A '%' that opens no valid expand is not an error yet, since the search goes on to its
        // left. For "%%" the second '%' fails when nothing fitting follows, and the first one then
        // succeeds.
        try {
            expand.emplace(percent, false);
            macro = percent;
            break;
        } catch (std::runtime_error const&) {
            end = std::size_t(percent - text);
        }
    }

    if (!label && !macro) error("no end-marker for domain");
    if (macro && (!label || macro > label)) return End(macro, *expand);
    return End(label, TopLabel{labelSize});
}

// end_ must stay declared before string_ in the class, since members are initialised in that order
// and the string's length is taken from end_. "example.com" splits into "example" and ".com", and
// String then checks the first part.
Spec::Spec(char const* text) : end_(locate(text)), string_(text, std::size_t(end_.data() - text)) {}

} // namespace Domain

// --- CIDR suffixes ---

namespace Cidr {

Ip4::Ip4(char const* text) {
    if (text[0] != '/' || !isdigit(text[1])) error("invalid ipv4-cidr-length");
    // Two digits at most: "/128" reads as 12 and leaves the "8" to the caller, which refuses it,
    // while "/33" fails on the range check below.
    std::size_t n = digits(text + 1, 2, length_);
    if (length_ > 32) error("illegal ipv4-cidr-length");
    consumed_ = 1 + n;
}

Ip6::Ip6(char const* text) {
    if (text[0] != '/' || !isdigit(text[1])) error("invalid ipv6-cidr-length");
    std::size_t n = digits(text + 1, 3, length_);
    if (length_ > 128) error("illegal ipv6-cidr-length");
    consumed_ = 1 + n;
}

Dual::Dual(char const* text) {
    if (text[0] != '/') error("invalid dual-cidr-length");
    // A second slash right away means that there is no IPv4 length, as in "//64"; consumed_ then
    // stays 0 and the IPv6 test starts at the same place.
    if (text[1] != '/') {
        Ip4 ip4(text);
        has4_ = true;
        length4_ = ip4.length();
        consumed_ = ip4.consumed();
    }
    if (text[consumed_] == '/' && text[consumed_ + 1] == '/') {
        // Ip6 expects a single slash, so it starts at the second one and the first is added to the
        // count. For "/24//64" that is 3 + 1 + 3 = 7.
        Ip6 ip6(text + consumed_ + 1);
        has6_ = true;
        length6_ = ip6.length();
        consumed_ += 1 + ip6.consumed();
    }
}

} // namespace Cidr

// --- terms ---

namespace Record {

namespace {

// domain-spec with an optional dual CIDR suffix behind it (a, mx)
template <typename M>
M domainWithCidr(char qualifier, char const* value, char const* trailing) {
    Domain::Spec spec(value);
    // For "example.com/24" the spec covers 11 characters and rest points at "/24".
    char const* rest = value + spec.size();
    std::optional<Cidr::Dual> cidr;
    if (*rest) {
        cidr.emplace(rest);
        rest += cidr->consumed();
    }
    if (*rest) error(trailing);
    return M(qualifier, std::move(spec), cidr);
}

Domain::Spec domainOnly(char const* value, char const* trailing) {
    Domain::Spec spec(value);
    if (value[spec.size()]) error(trailing);
    return spec;
}

template <typename CIDR, int VERSION>
Mechanism::Ip<CIDR, VERSION> address(char qualifier, char const* value) {
    char const* slash = std::strchr(value, '/');
    // The address is copied out because it ends at the slash, not at a NUL. A literal of the other
    // IP version parses but is refused by the version check.
    std::string literal(value, slash ? std::size_t(slash - value) : std::strlen(value));
    // only the standard text forms: a dotted quad for IPv4, RFC 4291 text for IPv6
    std::optional<DNS::Ip> parsed = DNS::Ip::strict(literal.c_str());
    if (!parsed || parsed->version() != VERSION) error("syntax error in ip address");
    DNS::Ip const& ip = *parsed;
    std::optional<CIDR> cidr;
    if (slash) {
        cidr.emplace(slash);
        if (slash[cidr->consumed()]) error("trailing characters behind ip4/ip6 mechanism");
    }
    return Mechanism::Ip<CIDR, VERSION>(qualifier, ip, cidr);
}

void unknownModifier(char const* token) {
    char const* equals = std::strchr(token, '=');
    // A token that matched no keyword ends up here, so a misspelt mechanism such as "mxx" fails
    // for want of a '='.
    if (!equals || equals == token) error("missing '=' for unknown modifier");
    if (!isalpha(token[0])) error("unknown-modifier does not start with alpha");
    for (char const* p = token + 1; p < equals; ++p)
        if (!isalnum(*p) && !std::strchr("_-.", *p)) error("syntax error in modifier name");
    // The value is only checked, not kept, hence no list for the expands.
    checkMacroString(equals + 1, std::strlen(equals + 1), nullptr);
}

// "a/24", "mx//64": the mechanism for the current domain with a CIDR suffix
template <typename M>
M cidrOnly(char qualifier, char const* suffix, char const* trailing) {
    Cidr::Dual cidr(suffix);
    if (suffix[cidr.consumed()]) error(trailing);
    return M(qualifier, std::nullopt, cidr);
}

} // namespace

Term::Term(char const* token) {
    char qualifier = 0;
    // The NUL test keeps strchr from matching its own terminator and stepping past an empty token.
    if (*token && std::strchr("+-?~", *token)) qualifier = *token++;

    // The slash forms need a test of their own because keyword() knows one separator at a time.
    // Only 2 counts here: a bare "a" gives 1 and is left to the ':' test further down. The suffix
    // is passed with its slash, which Dual requires, whereas the ':' forms skip their separator.
    if (keyword(token, "a", '/') == 2) {
        value_ = cidrOnly<Mechanism::A>(qualifier, token + 1, "trailing bytes in mechanism a");
        kind_ = a;
    } else if (keyword(token, "mx", '/') == 2) {
        value_ = cidrOnly<Mechanism::Mx>(qualifier, token + 2, "trailing bytes in mechanism mx");
        kind_ = mx;
    } else if (int m = keyword(token, "a", ':')) {
        value_ = m == 1 ? Mechanism::A(qualifier, std::nullopt, std::nullopt)
                        : domainWithCidr<Mechanism::A>(qualifier, token + 2, "trailing bytes in mechanism a");
        kind_ = a;
    } else if (int m = keyword(token, "mx", ':')) {
        value_ = m == 1 ? Mechanism::Mx(qualifier, std::nullopt, std::nullopt)
                        : domainWithCidr<Mechanism::Mx>(qualifier, token + 3, "trailing bytes in mechanism mx");
        kind_ = mx;
    } else if (int m = keyword(token, "ptr", ':')) {
        if (m == 1)
            value_ = Mechanism::Ptr(qualifier, std::nullopt);
        else
            value_ = Mechanism::Ptr(qualifier, domainOnly(token + 4, "trailing bytes in mechanism ptr"));
        kind_ = ptr;
    } else if (int m = keyword(token, "ip4", ':')) {
        if (m == 1) error("mechanism ip4 with no value");
        value_ = address<Cidr::Ip4, 4>(qualifier, token + 4);
        kind_ = ip4;
    } else if (int m = keyword(token, "ip6", ':')) {
        if (m == 1) error("mechanism ip6 with no value");
        value_ = address<Cidr::Ip6, 6>(qualifier, token + 4);
        kind_ = ip6;
    } else if (int m = keyword(token, "exists", ':')) {
        if (m == 1) error("value missing for mechanism exists");
        value_ = Mechanism::Exists(qualifier, domainOnly(token + 7, "trailing bytes in mechanism exists"));
        kind_ = exists;
    } else if (int m = keyword(token, "include", ':')) {
        if (m == 1) error("value missing for mechanism include");
        value_ = Mechanism::Include(qualifier, domainOnly(token + 8, "trailing bytes in mechanism include"));
        kind_ = include;
    } else if (int m = keyword(token, "all", ':')) {
        if (m == 2) error("mechanism all cannot have parameters");
        value_ = Mechanism::All(qualifier);
        kind_ = all;
    } else if (qualifier) {
        // The mechanisms have all been tried by now, so "-redirect=..." and an unknown name with a
        // qualifier both stop here.
        error("modifiers with a qualifier are not allowed");
    } else if (int m = keyword(token, "redirect", '=')) {
        if (m == 1) error("value missing for modifier redirect");
        value_ = Modifier::Redirect(domainOnly(token + 9, "trailing bytes in modifier redirect"));
        kind_ = redirect;
    } else if (int m = keyword(token, "exp", '=')) {
        if (m == 1) error("value missing for modifier exp");
        value_ = Modifier::Exp(domainOnly(token + 4, "trailing bytes in modifier exp"));
        kind_ = exp;
    } else {
        unknownModifier(token);
        value_ = Modifier::Unknown();
        kind_ = unknown;
    }
}

// The copy is needed because strtok_r writes NULs into the text and the terms keep pointers into
// it.
Terms::Terms(char const* text, unsigned long length) : text_(new char[length + 1]) {
    // a record is printable ASCII and blanks: a NUL would hide the terms behind it
    for (unsigned long i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7e) error("invalid character in record");
    }
    std::memcpy(text_.get(), text, length);
    text_[length] = '\0';
    bool redirect = false, explanation = false;
    char* save = nullptr;
    for (char* token = strtok_r(text_.get(), " \r\n\t", &save); token; token = strtok_r(nullptr, " \r\n\t", &save)) {
        // The reference is valid only until the next emplace_back, which may move the vector's
        // elements.
        Term& term = terms_.emplace_back(token);
        if (term.mechanism()) ++mechanisms_;
        if (term.kind() == Record::redirect) {
            if (redirect) error("more than one redirect");
            redirect = true;
        }
        if (term.kind() == Record::exp) {
            if (explanation) error("more than one exp");
            explanation = true;
        }
    }
    // Terms may be moved about because their pointers lead into text_, not into the vector. "mx
    // redirect=b.com -all" becomes mx, -all, redirect with mechanisms_ at 2, the index of the
    // first modifier.
    std::stable_partition(terms_.begin(), terms_.end(), [](Term const& term) { return term.mechanism(); });
}

Term const* Terms::redirect() const {
    // Starts at the first modifier, which holds only after the constructor's partition. The
    // constructor refuses a second redirect, so the first match is the only one.
    for (std::size_t i = mechanisms_; i < terms_.size(); ++i)
        if (terms_[i].kind() == Record::redirect) return &terms_[i];
    return nullptr;
}

} // namespace Record

} // namespace Tavolen::Dns::Spf2
