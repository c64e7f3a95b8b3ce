/*
 * Parses header text into addresses, mailboxes, groups and lists of them, and writes them back in
 * full or ASCII form. A parsing constructor reads from the start of its input, throws
 * std::runtime_error on bad syntax and reports through size() how many bytes it used; the
 * enclosing parser takes that count to find the next character, such as '@', '>' or ','. Control
 * runs from a list through DelimDetector to Target or Mailbox, then to Address with its local part
 * and domain. For output each level writes its separators and lets its items encode themselves;
 * towards a LineLength, one WordWrap spans the whole list.
 */
#include "mime/address.h"
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <strings.h>
#include "dns/resolver/ipaddress.h"
#include "mime/filter/headerwords.h"
#include "mime/filter/sinks.h"
#include "mime/filter/text.h"

namespace Tavolen::Mime {

namespace {

// Puts a backslash before each quote or backslash, so a"b becomes "a\"b"; unescaped, the inner
// quote would end the string early for a reader.
std::string quoted(std::string const& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// the offset of the domain: the local part must be followed by "@"
std::size_t domainOffset(LocalPart const& local, char const* data, std::size_t size) {
    // The size test comes first, so that data is not read at its end when the local part used up
    // the input.
    if (local.size() >= size || data[local.size()] != '@') throw std::runtime_error("missing @");
    return local.size() + 1;
}

} // namespace

// Reads words separated by dots, each a quoted string or an atom, and stops at the first word not
// followed by a dot. The '@' is not looked for here; Address does that through domainOffset.
LocalPart::LocalPart(char const* data, std::size_t size) {
    for (;;) {
        if (size_ < size && data[size_] == '"') {
            QuotedString word(data + size_, size - size_);
            // An empty quoted string ends the loop without being counted. Alone it leads to "empty
            // local part" below; after a dot, as in a.""@d, size_ stays in front of the quote and
            // domainOffset throws "missing @".
            if (word.value().empty()) break;
            value_ += word.value();
            size_ += word.size();
            if (word.nonascii()) nonascii_ = true;
        } else {
            Atom atom(data + size_, size - size_, true);
            if (atom.size() == 0) throw std::runtime_error("invalid local part");
            size_ += atom.size();
            // Only pure ASCII atoms can hold encoded words, so they go through the decoder, which
            // writes into value_ by way of the sink. Raw 8-bit atoms are taken over unchanged and
            // set nonascii_; decoded ones do not set it, even if their result is not ASCII.
            if (atom.ascii()) {
                Filter::String sink(&value_);
                Filter::MimeHeaderDecode decoder("utf-8", &sink);
                decoder.process(atom.text(), atom.length(), false);
            } else {
                value_.append(atom.text(), atom.length());
                nonascii_ = true;
            }
        }
        if (size_ >= size || data[size_] != '.') break;
        value_ += '.';
        // A dot at the very end of the input is kept and ends the loop, where another round would
        // throw on an atom of zero bytes. Within an Address such input still fails, as no '@' is
        // left.
        if (++size_ == size) break;
    }
    if (value_.empty()) throw std::runtime_error("empty local part");
}

// Accepts whitespace before and after the domain and counts it in size_ but leaves it out of
// value_. So in "<a@b >" the Mailbox finds '>' right behind the address.
DomainPart::DomainPart(char const* data, std::size_t size) {
    std::size_t pos = Whitespace(data, size, true).size();
    if (pos >= size) throw std::runtime_error("empty domain part");
    if (data[pos] == '[') {
        value_ = "[";
        ++pos;
        for (;;) {
            if (pos >= size) throw std::runtime_error("unfinished domain literal");
            char c = data[pos++];
            if (c == ']') break;
            // The cast is needed because isprint is undefined for negative char values. Tabs and
            // line breaks are not printable and throw, while the next statement drops plain
            // spaces.
            if (!std::isprint(static_cast<unsigned char>(c)) || c == '[' || c == '\\')
                throw std::runtime_error("invalid character in email address");
            if (c != ' ') value_ += c;
        }
        pos += Whitespace(data + pos, size - pos, true).size();
        if (value_.size() > 5 && strncasecmp(value_.c_str(), "[ipv6:", 6) == 0) {
            Dns::IpAddress ip(value_.c_str() + 6);
            if (ip.version() == 4) throw std::runtime_error("not an ipv6 address, but ipv6: prefix used");
        } else {
            Dns::IpAddress ip(value_.c_str() + 1);
            if (ip.version() != 4) throw std::runtime_error("not an ipv4 address");
        }
        value_ += "]";
    } else {
        // Atoms joined by single dots. length() measures the text that is kept and size() the
        // input that is used up, so pos must advance by size(). A dot after the last label stays
        // in value_; a dot at the start yields no atom and throws below.
        for (;;) {
            Atom atom(data + pos, size - pos, false);
            if (atom.length() == 0) break;
            value_.append(atom.text(), atom.length());
            pos += atom.size();
            if (pos < size && data[pos] == '.') {
                value_ += '.';
                ++pos;
            } else {
                break;
            }
        }
        if (value_.empty()) throw std::runtime_error("invalid domain name");
        pos += Whitespace(data + pos, size - pos, true).size();
    }
    size_ = pos;
}

Address::Address(char const* data, std::size_t size, bool strict)
    : local_(data, size),
      domain_(data + domainOffset(local_, data, size), size - domainOffset(local_, data, size)) {
    if (strict && this->size() < size)
        throw std::runtime_error("trailing bytes after email address: " +
                                 std::string(data + this->size(), size - this->size()));
    initialize();
}

Address::Address(LocalPart local, DomainPart domain) : local_(std::move(local)), domain_(std::move(domain)) {
    initialize();
}

// A host name without a Unicode form is passed on as zero bytes, which DomainPart rejects with
// "empty domain part".
Address::Address(LocalPart local, Dns::Hostname const& hostname)
    : local_(std::move(local)),
      domain_(hostname.unicode() ? hostname.unicode() : "",
              hostname.unicode() ? std::strlen(hostname.unicode()) : 0) {
    initialize();
}

// Derives the domain forms, the international flag and the finished texts from local_ and domain_.
// Every constructor must call it last, since encode() and operator== read only these stored
// results for the domain.
void Address::initialize() {
    std::string const& domain = domain_.value();
    if (domain.empty() || domain[0] == '[') {
        // An address literal is no host name, so it bypasses Hostname and both forms are the same;
        // only the local part can then make the address international.
        unicode_ = asciiDomain_ = domain;
    } else {
        Dns::Hostname hostname(domain.c_str(), true);
        unicode_ = hostname.unicode() ? hostname.unicode() : "";
        asciiDomain_ = hostname.ascii() ? hostname.ascii() : "";
    }
    // Forms that differ in letter case alone do not make an address international.
    international_ = unicode_ != asciiDomain_ && strcasecmp(unicode_.c_str(), asciiDomain_.c_str()) != 0;
    Formatting formatting(local_.value());
    if (!formatting.ascii()) international_ = true;
    // the forms written once each, without copies of their parts
    std::string quotedLocal;
    // Both branches are existing strings, so the reference binds without a copy. quotedLocal is
    // declared outside the expression because the quoted text has to live until the joins below.
    std::string const& local = formatting.dottedatom() ? local_.value() : (quotedLocal = quoted(local_.value()));
    auto join = [](std::string& out, std::string const& left, std::string const& right) {
        out.clear();
        out.reserve(left.size() + 1 + right.size());
        out += left;
        out += '@';
        out += right;
    };
    join(full_, local, unicode_);
    // ascii_ stays empty for an address that is not international; encode() takes the empty string
    // as the sign to use full_.
    ascii_.clear();
    if (international_) {
        if (!formatting.ascii()) {
            // The encoded word is made from the raw value, not from the quoted text, as the quotes
            // would otherwise become part of the encoded name.
            Filter::EncodedMimeWord word(local_.value().data(), local_.value().size(), SIZE_MAX / 2,
                                         Filter::MimeHeaderEncoding::Phrase);
            join(ascii_, word.text(), asciiDomain_);
        } else {
            join(ascii_, local, asciiDomain_);
        }
    }
}

bool Address::operator==(Address const& other) const {
    // strcasecmp stops at a zero byte, so the sizes are compared too: "a" differs from "a"
    // followed by a zero byte and more text.
    return strcasecmp(local_.value().c_str(), other.local_.value().c_str()) == 0 &&
           local_.value().size() == other.local_.value().size() &&
           strcasecmp(asciiDomain_.c_str(), other.asciiDomain_.c_str()) == 0;
}

std::size_t Address::encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const {
    // ascii_ is chosen just for an international address on an output without eightbit; otherwise
    // full_ is written. The reference names a member rather than a temporary, so the bytes handed
    // to append live as long as this Address.
    std::string const& text = ((!international_ || !capabilities.eightbit()) && !ascii_.empty()) ? ascii_ : full_;
    return result->append(text.data(), text.size(), persistent);
}

// An international domain is no obstacle, since it has an ASCII form. The test asks how the local
// part was read, not what it contains: one that came in as an ASCII encoded word passes even
// without eightbit.
bool Address::encodable(Capabilities const& capabilities) const {
    return capabilities.eightbit() || !local_.nonascii();
}

namespace {
bool opens(DisplayName const& name, char const* data, std::size_t size) {
    return name.size() < size && data[name.size()] == '<';
}
} // namespace

// First reads a display name and looks for '<' behind it. If there is none, as in "john@d" where
// the name stops at '@', the address is parsed again from the start of the input. The members
// depend on each other in declaration order: name_, open_, address_, close_.
Mailbox::Mailbox(char const* data, std::size_t size, bool strict)
    : name_(data, size),
      open_(opens(name_, data, size)),
      address_(open_.value() ? Address(data + name_.size() + 1, size - name_.size() - 1, false)
                             : Address(data, size, false)) {
    if (open_.value()) {
        // For "<a@b>" with an empty name this is 0 + 1 + 3 = 4, the offset of '>'.
        std::size_t at = name_.size() + 1 + address_.size();
        close_ = Optional(at < size && data[at] == '>');
    } else {
        // What was read as a name was the beginning of the address; kept, it would be counted
        // twice in size() and written as a name.
        name_ = DisplayName(Internal("", 0));
    }
    // Without '<' neither flag is set, so this throws only for a '<' that is not closed. The '>'
    // in "a@b>" is left unread for the strict test or the enclosing list to reject.
    if (open_.value() != close_.value()) throw std::runtime_error("unmatched '<' and '>' brackets");
    if (strict && this->size() < size) throw std::runtime_error("Did not manage to process all the input");
}

Mailbox::Mailbox(char const* name, std::size_t nameSize, char const* address, std::size_t addressSize)
    : name_(Internal(name, nameSize)), address_(address, addressSize, true) {}

std::size_t Mailbox::size() const {
    return name_.size() + (open_.value() ? 1 : 0) + address_.size() + (close_.value() ? 1 : 0);
}

// The brackets depend on the name, not on open_: "<a@b>" is written as "a@b", and a mailbox built
// from a separate name and address gets its brackets although it never parsed any. The separators
// are literals and so always persistent.
std::size_t Mailbox::encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const {
    if (name_.value().empty()) return address_.encode(result, capabilities, persistent);
    std::size_t total = name_.encode(result, capabilities, persistent);
    total += result->append(" <", 2, true);
    total += address_.encode(result, capabilities, persistent);
    return total + result->append(">", 1, true);
}

std::size_t Mailbox::encode(Filter::WordWrap* result, Capabilities const& capabilities, bool persistent) const {
    // The cast selects the Address overload for a plain Result, which hands over the whole address
    // in one append.
    if (name_.value().empty()) return address_.encode(static_cast<Filter::Result*>(result), capabilities, persistent);
    std::size_t total = name_.encode(result, capabilities, persistent);
    total += result->process(" <", 2, true);
    total += address_.encode(static_cast<Filter::Result*>(result), capabilities, persistent);
    return total + result->process(">", 1, true);
}

// A bare address needs no wrapper and goes out directly. Otherwise the local wrapper must be
// flushed before it goes out of scope, and the flushed count belongs to the total.
std::size_t Mailbox::encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const {
    if (name_.value().empty()) return address_.encode(static_cast<Filter::Result*>(result), capabilities, persistent);
    Filter::WordWrap wrap(capabilities, result);
    std::size_t total = encode(&wrap, capabilities, persistent);
    return total + wrap.flush();
}

// An item may start only at the beginning or after a delimiter, which expecting records. In "a@b,,
// c@d" the callback uses 3 bytes, the two commas and the space move pos to 6, and the second item
// ends at 9. Skipped whitespace and delimiters count as used, also at the end; where the callback
// returns 0, pos stays at the start of that item.
std::size_t DelimDetector::parse(char const* data, std::size_t size) {
    bool expecting = true;
    std::size_t pos = 0;
    while (pos < size) {
        char c = data[pos];
        if (std::isspace(static_cast<unsigned char>(c)) || c == delimiter_) {
            if (c == delimiter_) expecting = true;
            ++pos;
            continue;
        }
        if (!expecting) break;
        std::size_t used = callback_(data + pos, size - pos);
        if (used == 0) break;
        pos += used;
        expecting = false;
    }
    total_ += pos;
    return pos;
}

// A name followed by ':' opens a group; anything else is parsed again from the start as a single
// mailbox. In "Team: a@d, b@e;" the members start at offset 5, parse() uses 9 bytes and stops at
// ';' in offset 14, and size_ becomes 15.
Target::Target(char const* data, std::size_t size, bool strict) : name_(data, size) {
    if (name_.size() < size && data[name_.size()] == ':' && !name_.value().empty()) {
        group_ = Optional(true);
        std::size_t pos = name_.size() + 1;
        DelimDetector members(
            [this](char const* item, std::size_t length) -> std::size_t {
                if (item[0] == ';') return 0;  // the end of the group (also of an empty one)
                auto mailbox = std::make_shared<Mailbox const>(item, length, false);
                std::size_t used = mailbox->size();
                if (used < length && item[used] != ',' && item[used] != ';')
                    throw std::runtime_error("characters left behind target");
                mailboxes_.push_back(std::move(mailbox));
                return used;
            },
            ',');
        pos += members.parse(data + pos, size - pos);
        // Input that ends before the ';' is accepted as a complete group.
        if (pos < size) {
            if (data[pos] != ';') throw std::runtime_error("semicolon expected after group");
            ++pos;
        }
        size_ = pos;
    } else {
        name_ = DisplayName(Internal("", 0));
        auto mailbox = std::make_shared<Mailbox const>(data, size, strict);
        size_ = mailbox->size();
        mailboxes_.push_back(std::move(mailbox));
    }
    if (strict && size_ < size) throw std::runtime_error("Did not manage to process everything");
}

// One body for both outputs: WordWrap takes text through process, Result through append, and the
// static type of result also picks the matching encode overload of each mailbox.
template <typename Output>
std::size_t Target::write(Output* result, Capabilities const& capabilities, bool persistent) const {
    auto put = [&](char const* text, std::size_t length) -> std::size_t {
        if constexpr (std::is_same_v<Output, Filter::WordWrap>) return result->process(text, length, true);
        else return result->append(text, length, true);
    };
    bool isGroup = group_.value() && !name_.value().empty();
    std::size_t total = 0;
    if (isGroup) {
        total += name_.encode(result, capabilities, persistent);
        total += put(": ", 2);
    }
    for (std::size_t i = 0; i < mailboxes_.size(); ++i) {
        if (i > 0) total += put(", ", 2);
        total += mailboxes_[i]->encode(result, capabilities, persistent);
    }
    if (isGroup) total += put(";", 1);
    return total;
}

std::size_t Target::encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const {
    return write(result, capabilities, persistent);
}

std::size_t Target::encode(Filter::WordWrap* result, Capabilities const& capabilities, bool persistent) const {
    return write(result, capabilities, persistent);
}

std::size_t Target::encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const {
    Filter::WordWrap wrap(capabilities, result);
    std::size_t total = write(&wrap, capabilities, persistent);
    return total + wrap.flush();
}

bool Target::encodable(Capabilities const& capabilities) const {
    if (capabilities.eightbit()) return true;
    for (auto const& mailbox : mailboxes_)
        if (!mailbox->encodable(capabilities)) return false;
    return true;
}

// Searches the members of a group just like a single mailbox; display names play no part.
bool Target::contains(Address const& address) const {
    for (auto const& mailbox : mailboxes_)
        if (mailbox->address() == address) return true;
    return false;
}

// Each item is given the whole remaining text, so it is parsed non-strictly and the character
// behind it is checked here. A group is used up as one item, which keeps its inner commas from
// splitting the list. Empty or blank input gives an empty list, even when strict.
Targets::Targets(char const* data, std::size_t size, bool strict) {
    DelimDetector detector(
        [this](char const* item, std::size_t length) -> std::size_t {
            auto target = std::make_shared<Target>(item, length, false);
            std::size_t used = target->size();
            if (used < length && item[used] != ',') throw std::runtime_error("characters left behind target");
            targets_.push_back(std::move(target));
            return used;
        },
        ',');
    size_ = detector.parse(data, size);
    if (strict && size_ < size) throw std::runtime_error("Did not manage to process everything");
}

// Copies only the pointers, so both lists share the same Target objects. Afterwards size_ is the
// sum of both inputs, no longer an offset into one text.
Targets& Targets::append(Targets const& other) {
    targets_.insert(targets_.end(), other.targets_.begin(), other.targets_.end());
    size_ += other.size_;
    return *this;
}

namespace {
template <typename List>
std::size_t writeList(List const& items, Filter::Result* result, Capabilities const& capabilities, bool persistent) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) total += result->append(", ", 2, true);
        total += items[i]->encode(result, capabilities, persistent);
    }
    return total;
}

// Items are encoded into the shared wrapper, not through their own LineLength overloads, which
// would each set up and flush a wrapper and lose the line state between items.
template <typename List>
std::size_t wrapList(List const& items, Filter::LineLength* result, Capabilities const& capabilities,
                     bool persistent) {
    Filter::WordWrap wrap(capabilities, result);
    std::size_t total = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) total += wrap.process(", ", 2, true);
        total += items[i]->encode(&wrap, capabilities, persistent);
    }
    return total + wrap.flush();
}
} // namespace

std::size_t Targets::encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const {
    return writeList(targets_, result, capabilities, persistent);
}

std::size_t Targets::encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const {
    return wrapList(targets_, result, capabilities, persistent);
}

bool Targets::encodable(Capabilities const& capabilities) const {
    for (auto const& target : targets_)
        if (!target->encodable(capabilities)) return false;
    return true;
}

bool Targets::contains(Address const& address) const {
    for (auto const& target : targets_)
        if (target->contains(address)) return true;
    return false;
}

// Works like Targets but without groups: in "Team: a@d;" no '@' follows the first word, so Address
// throws "missing @".
Mailboxes::Mailboxes(char const* data, std::size_t size, bool strict) {
    DelimDetector detector(
        [this](char const* item, std::size_t length) -> std::size_t {
            auto mailbox = std::make_shared<Mailbox const>(item, length, false);
            std::size_t used = mailbox->size();
            if (used < length && item[used] != ',') throw std::runtime_error("characters left behind target");
            mailboxes_.push_back(std::move(mailbox));
            return used;
        },
        ',');
    size_ = detector.parse(data, size);
    if (strict && size_ < size) throw std::runtime_error("Did not manage to process everything");
}

std::size_t Mailboxes::encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const {
    return writeList(mailboxes_, result, capabilities, persistent);
}

std::size_t Mailboxes::encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const {
    return wrapList(mailboxes_, result, capabilities, persistent);
}

bool Mailboxes::encodable(Capabilities const& capabilities) const {
    for (auto const& mailbox : mailboxes_)
        if (!mailbox->encodable(capabilities)) return false;
    return true;
}

} // namespace Tavolen::Mime
