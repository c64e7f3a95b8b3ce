/*
 * Finds the public suffix of a domain and the registrable name just above it, from a list of text
 * rules. parse sorts the rules into exact ones, found by key, and wildcards, tried one after
 * another. lookup picks the rule for a name, suffix turns it into text, and organization keeps one
 * label more than that. Rules and results are pointers into the list or the caller's name, so both
 * must outlive them.
 */
#include "dns/names/publicsuffixes.h"
#include <cstring>
#include <fnmatch.h>
#include <stdexcept>
#include <strings.h>

namespace Tavolen::Dns {

extern unsigned char const src_public_suffix_list_dat[];
extern std::size_t const src_public_suffix_list_dat_len;

// Gives the name and its shorter tails as pointers into it, longest first: "a.b.c" yields "a.b.c",
// "b.c" and "c". An empty label or a final dot ends the walk.
SplittedDomain::SplittedDomain(char const* domain) {
    if (domain == nullptr) return;
    push_back(domain);
    for (char const* p = domain; *p; ++p) {
        if (*p != '.') continue;
        if (p[1] == '.' || p[1] == '\0') break;
        push_back(p + 1);
    }
}

PublicSuffixes::Suffix::Suffix(char const* text, std::size_t length) : text_(text), length_(length) {
    if (length_ > 0 && *text_ == '!') {
        exception_ = true;
        ++text_;
        --length_;
    }
}

bool PublicSuffixes::Order::less(Key a, Key b) {
    // Length decides first, so "com" sorts before "co.uk"; with equal lengths one count bounds
    // both texts and neither needs a NUL.
    if (a.length != b.length) return a.length < b.length;
    return strncasecmp(a.text, b.text, a.length) < 0;
}

PublicSuffixes const& PublicSuffixes::instance() {
    static PublicSuffixes const list(reinterpret_cast<char const*>(src_public_suffix_list_dat),
                                     src_public_suffix_list_dat_len);
    return list;
}

PublicSuffixes::PublicSuffixes(char const* data, std::size_t size) { parse(data, size); }

PublicSuffixes::PublicSuffixes(std::string_view list) : own_(list) {
    // every rule must end at a NUL byte, since rules point into this copy
    for (char& c : own_)
        if (c == '\n' || c == '\r') c = '\0';
    // parse takes a line only when it meets the terminator, so a last rule without a newline would
    // be lost otherwise.
    own_.push_back('\0');
    parse(own_.data(), own_.size());
}

void PublicSuffixes::parse(char const* data, std::size_t size) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != '\0' && data[i] != '\n') continue;
        char const* line = data + start;
        std::size_t length = i - start;
        start = i + 1;
        // a rule is the first word of its line; comments start with "//"
        std::size_t skip = 0;
        while (skip < length && (line[skip] == ' ' || line[skip] == '\t')) ++skip;
        line += skip;
        length -= skip;
        if (length == 0 || line[0] == '/') continue;
        std::size_t word = 0;
        while (word < length && line[word] != ' ' && line[word] != '\t') ++word;
        if (word < length) continue; // text after the rule: not a rule we can point to
        if (std::memchr(line, '*', word) != nullptr) wildcards_.emplace(line, word);
        else rules_.emplace(line, word);
    }
}

bool PublicSuffixes::matches(Wildcard const& rule, char const* candidate) {
    char const* text = rule.text();
    if (text[0] == '*' && text[1] == '.' && std::strchr(text + 1, '*') == nullptr) {
        // "*" stands for exactly one label
        char const* dot = std::strchr(candidate, '.');
        if (dot == nullptr || dot == candidate) return false;
        // For "*.ck" the rest after the first dot must have 4 - 2 = 2 characters: "foo.ck"
        // matches, while "a.foo.ck" leaves "foo.ck" and does not.
        return std::strlen(dot + 1) == rule.length() - 2 && strcasecmp(dot + 1, text + 2) == 0;
    }
    // In these other patterns a star may span several labels, as fnmatch treats only a leading dot
    // specially here.
    return fnmatch(text, candidate, FNM_NOESCAPE | FNM_PERIOD | FNM_CASEFOLD) == 0;
}

PublicSuffixes::Found PublicSuffixes::lookup(char const* domain) const {
    Found found;
    if (domain == nullptr) return found;
    for (char const* candidate : SplittedDomain(domain)) {
        Key key{candidate, std::strlen(candidate)};
        if (*candidate == '!') {
            ++key.text;
            --key.length;
        }
        auto it = rules_.find(key);
        if (it != rules_.end()) {
            // The longest match is kept, yet the walk goes on to shorter candidates, because an
            // exception found there still overrides it.
            if (it->exception()) return Found{&*it, candidate};
            if (found.rule == nullptr) found = Found{&*it, candidate};
            continue;
        }
        if (found.rule != nullptr) continue;
        for (auto const& wildcard : wildcards_) {
            if (!matches(wildcard, candidate)) continue;
            found = Found{&wildcard, candidate};
            break;
        }
    }
    return found;
}

PublicSuffixes::Suffix const* PublicSuffixes::match(char const* domain) const { return lookup(domain).rule; }

char const* PublicSuffixes::suffix(char const* domain) const {
    Found found = lookup(domain);
    if (found.rule == nullptr) return nullptr;
    // The text "*.ck" is no domain itself, so the matched part of the caller's name is returned:
    // "foo.ck" for "a.foo.ck".
    if (dynamic_cast<Wildcard const*>(found.rule) != nullptr) return found.candidate;
    if (!found.rule->exception()) return found.rule->text();
    // an exception rule names a registrable domain: the suffix is the rule
    // without its first label
    char const* dot = std::strchr(found.rule->text(), '.');
    return dot == nullptr || dot[1] == '\0' ? nullptr : dot + 1;
}

char const* PublicSuffixes::organization(char const* domain) const {
    char const* tail = suffix(domain);
    if (tail == nullptr) return nullptr;
    std::size_t length = std::strlen(domain), size = std::strlen(tail);
    if (size >= length) return nullptr;
    // The suffix may be text of the list, so its place comes from lengths, not pointers. For
    // "mail.example.co.uk" and "co.uk" it is 18 - 5 = 13; the dot at 12 leads there, and the label
    // begun last gives "example.co.uk".
    std::size_t position = length - size;
    char const* label = domain;
    for (char const* p = domain; *p; ++p) {
        if (*p != '.') continue;
        std::size_t after = std::size_t(p - domain) + 1;
        if (after - 1 > position) return nullptr;
        if (after == position) return label;
        if (p[1] == '.' || p[1] == '\0') return nullptr;
        label = p + 1;
    }
    return nullptr;
}

namespace {

// the organisational domain: a pointer into the name
char const* organizationOf(PublicSuffixes const& list, char const* name) {
    if (name == nullptr) throw std::runtime_error("null domain");
    char const* found = list.organization(name);
    if (found == nullptr) throw std::runtime_error("No organization found");
    return found;
}

} // namespace

Organization::Organization(char const* name) : Hostname(organizationOf(PublicSuffixes::instance(), name), false) {}
Organization::Organization(PublicSuffixes const& list, char const* name)
    : Hostname(organizationOf(list, name), false) {}

} // namespace Tavolen::Dns
