/*
 * Checks a DKIM signature of a received message and leaves a result and a reason in a status
 * object. The overloads of initialize form a chain: selector and domain lead to DNS records, the
 * records are tried until one passes, a usable record yields a public key, and the key overload
 * does the hashing and the signature check. That last overload is virtual, so DkimStatus puts its
 * identity check in front of it wherever the caller enters the chain. ShrinkingHeader picks the
 * signed lines and NakedSignature empties the b tag; both feed one canonical text, whose order
 * decides the outcome.
 */
#include "mail/dkim/verify.h"
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <strings.h>
#include "dns/resolver/blocking.h"
#include "dns/resolver/error.h"
#include "dns/names/hostname.h"
#include "dns/resolver/resources.h"
#include "mail/dkim/signing.h"
#include "mime/header.h"
#include "mime/object.h"
#include "openssl/crypto/base64.h"
#include "openssl/library/exception.h"
#include "openssl/crypto/keys.h"
#include "openssl/crypto/signature.h"

namespace Tavolen::Mime {

// Results are compared by address, so code must use these pointers; another "pass" literal need
// not compare equal to this one.
char const* const Status::pass = "pass";
char const* const Status::fail = "fail";
char const* const Status::permerror = "permerror";
char const* const Status::temperror = "temperror";
char const* const Status::none = "none";

namespace {

std::string withoutSpace(std::string const& text) {
    std::string out;
    // Blanks inside the text go too, which joins a base64 value folded over several lines. The
    // cast matters because isspace is undefined for negative char values.
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
    return out;
}

// whether the colon-separated list holds the item (blanks around items ignored)
bool listed(std::string const& list, char const* item, bool ignoreCase) {
    std::size_t start = 0;
    // The bound is inclusive, so an empty list still yields one empty entry. For "*:email" the
    // entries start at 0 and 2, then start becomes 8, past the size of 7, and the loop ends.
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string entry = withoutSpace(list.substr(start, end - start));
        if (ignoreCase ? strcasecmp(entry.c_str(), item) == 0 : entry == item) return true;
        start = end + 1;
    }
    return false;
}

// a decimal number of the given maximum; throws for anything else
unsigned long long number(std::string const& text, unsigned long long maximum) {
    std::string digits = withoutSpace(text);
    // A sign or a decimal point is refused here. The largest 64-bit value has 20 digits; a
    // 20-digit text above it makes stoull throw, which callers see as the same kind of failure.
    if (digits.empty() || digits.size() > 20 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
        throw std::runtime_error("not a number");
    unsigned long long value = std::stoull(digits);
    if (value > maximum) throw std::out_of_range("number out of range");
    return value;
}

// Whether the parsed header passed over a line that is no field (a line without a colon
// that continues nothing). Common readers end the header there, so the signer and they
// saw another message than the one this header and body describe. Looks at the text the
// header was parsed from, when its lines still point into it.
bool skippedLine(Object const& object) {
    Object::ExtHeader const& header = object.header();
    std::size_t const consumed = header.consumed();
    std::uintptr_t const end = reinterpret_cast<std::uintptr_t>(object.body().data());
    // The subtraction below relies on the body following the header directly in memory; this test
    // keeps it from wrapping below zero.
    if (consumed == 0 || end < consumed) return false;
    std::uintptr_t const start = end - consumed;
    bool parsed = false;
    for (auto const& line : header.lines()) {
        auto at = reinterpret_cast<std::uintptr_t>(line.data());
        // One line pointing into the range shows that the bytes before the body really are the
        // header text. Addresses are compared as integers because ordering pointers into different
        // buffers is not defined. Without such a line those bytes are never read.
        if (at >= start && at < end) {
            parsed = true;
            break;
        }
    }
    if (!parsed) return false;
    char const* p = object.body().data() - consumed;
    char const* const stop = object.body().data();
    while (p < stop) {
        char const* newline = static_cast<char const*>(std::memchr(p, '\n', std::size_t(stop - p)));
        char const* next = newline ? newline + 1 : stop;
        std::size_t length = std::size_t(next - p);
        bool blank = (length == 1 && p[0] == '\n') || (length == 2 && p[0] == '\r' && p[1] == '\n');
        if (blank) break;
        // A line starting with a blank or tab continues the one before and needs no colon. In
        // "Subject: x", "hello", blank line, the second line makes this return true; text after
        // the blank line is not looked at.
        if (p[0] != ' ' && p[0] != '\t' && !std::memchr(p, ':', length)) return true;
        p = next;
    }
    return false;
}

// Maps the signature's algorithm to the bare hash name used in a key record's list. An unknown
// algorithm throws, which the record overload turns into permerror.
char const* hashName(std::string const& algorithm) {
    if (strcasecmp(algorithm.c_str(), "rsa-sha1") == 0) return "sha1";
    if (strcasecmp(algorithm.c_str(), "rsa-sha256") == 0) return "sha256";
    if (strcasecmp(algorithm.c_str(), "rsa-sha512") == 0) return "sha512";
    throw std::runtime_error("unsupported digest algorithm");
}

} // namespace

char const* SignatureStatus::initialize(Dns::Context& context, Object const& object, DkimSignature const& signature) {
    // The same pointer is test and reason: null means the signature could be read, anything else
    // says why not.
    if (signature.malformed()) return set(permerror, signature.malformed());
    if (signature.domain().empty() || signature.selector().empty())
        return set(permerror, "Domain or selector not set in signature");
    try {
        Dns::Hostname domain(signature.domain().c_str(), false);
        // Selector "s1" and domain "example.org" give "s1._domainkey.example.org".
        std::string name = signature.selector() + "._domainkey." + (domain.ascii() ? domain.ascii() : "");
        Dns::DkimRecords records(context, name.c_str());
        return initialize(object, signature, records);
    } catch (Dns::Exception const& e) {
        // A temporary DNS failure gets its own result, so the caller can tell a verification worth
        // repeating from a final refusal.
        if (e.temporary()) return set(temperror, "Temporary exception fetching DNS");
        return set(permerror, "Permanent error fetching DNS");
    } catch (std::exception const&) {
        return set(permerror, "Permanent error fetching DNS");
    }
}

char const* SignatureStatus::initialize(Object const& object, DkimSignature const& signature,
                                        Dns::DkimRecords const& records) {
    if (signature.malformed()) return set(permerror, signature.malformed());
    if (records.empty()) return set(permerror, nullptr);
    // Several keys may be published under one name, so a record that does not fit must not end the
    // search. After a loop without a pass, result and reason are those of the last record.
    for (auto const& record : records)
        if (initialize(object, signature, record) == pass) break;
    return result_;
}

char const* SignatureStatus::initialize(Object const& object, DkimSignature const& signature,
                                        Dns::DkimRecord const& record) {
    // Empty tags of the record count as their defaults: no key type means rsa, no service type
    // means any service, and no hash list allows all algorithms known here.
    if (!record.keyType().empty() && record.keyType() != "rsa") return set(permerror, "Only RSA keys are supported");
    if (!record.serviceType().empty() && !listed(record.serviceType(), "*", false) &&
        !listed(record.serviceType(), "email", false))
        return set(permerror, "DNS record does not support email");
    try {
        if (!record.hashAlgorithms().empty() && !listed(record.hashAlgorithms(), hashName(signature.algorithm()), true))
            return set(permerror, "Algorithm key does not match signature");
        if (record.publicKey().empty()) return set(permerror, "DNS public key is empty");
        // Flags form a list too, so "y:s" is strict just like "s".
        bool strict = listed(record.flags(), "s", false);
        OpenSSL::PublicKey key(record.publicKey());
        // short keys are too easy to break: a signature made with one proves nothing
        if (OpenSSL::Rsa(key).size() * 8 < 1024) return set(permerror, "Public key shorter than 1024 bits");
        // This call is virtual: for a DkimStatus it lands in the override, which uses the strict
        // flag before the base verification runs.
        return initialize(object, signature, key, strict);
    } catch (std::exception const&) {
        // OpenSSL keeps errors in a queue per thread; entries left behind could be taken for the
        // failure of a later, unrelated call.
        OpenSSL::clearErrors();
        return set(permerror, "Unknown, caught exception");
    }
}

char const* SignatureStatus::initialize(Object const& object, DkimSignature const& signature,
                                        OpenSSL::PublicKey const& key, bool) {
    // Repeated from the overloads above because a caller holding a key can enter here directly.
    if (signature.malformed()) return set(permerror, signature.malformed());
    if (!signature.complete()) return set(permerror, "Not all parameters set in signature");
    // the ARC message signature has no v= and always asks the key record
    if (signature.key().equals("DKIM-Signature", 14)) {
        if (withoutSpace(signature.version()) != "1") return set(permerror, "Unsupported signature version");
        std::string const& q = signature.tag("q");
        // The count tells an absent q, which is accepted, from one present but empty, which is
        // refused.
        if (signature.tags().count("q") && !listed(q, "dns/txt", true))
            return set(permerror, "Unsupported query method");
    }
    try {
        Algorithm algorithm(signature.algorithm().c_str());
        Canonicalization canonicalization(signature.canonicalization().c_str());
        // Both values may be folded in the header. b is decoded to bytes for the key check, while
        // bh stays base64 and is compared as text, so a leftover blank would make equal hashes
        // differ.
        std::string b = withoutSpace(signature.signature());
        std::string decoded = OpenSSL::Base64::decode(b);
        std::string bh = withoutSpace(signature.hash());

        bool from = std::any_of(signature.headers().begin(), signature.headers().end(),
                                [](std::string const& name) { return strcasecmp(name.c_str(), "from") == 0; });
        // A signature that leaves out From says nothing about the author shown to the reader, so
        // it is refused before any hashing.
        if (!from) return set(permerror, "From field not signed");
        if (!signature.expiration().empty()) {
            unsigned long long expiry = number(signature.expiration(), ~0ull);
            // An expiry equal to the current second still holds. A value that is no number throws
            // and ends as permerror.
            if (expiry < static_cast<unsigned long long>(dkimNow())) return set(permerror, "Signature expired");
        }

        if (skippedLine(object)) return set(fail, "Header holds a line without a colon");
        Header const& header = object.header();
        CanonicalizedHeader canonical(Capabilities::utf8(), canonicalization.headerSimple());
        ShrinkingHeader lines(&header);
        // The order of the signed names is the order of the hashed text. A name without a
        // remaining line adds nothing: "from:from" with one From line takes it once, and a second
        // From line added later would be picked up and change the hash.
        for (auto const& name : signature.headers())
            if (Line const* line = lines.next(name)) canonical.add(*line);

        std::optional<BodyHashes> ownBodies;
        // Shared hashes are used when they belong to this very body, compared by address.
        // Otherwise a local set is built in ownBodies, which is declared outside so that it
        // outlives the pointer.
        BodyHashes* hashes = bodies_ && &bodies_->body() == &object.body() ? bodies_ : &ownBodies.emplace(object.body());
        bool const simple = canonicalization.bodySimple();
        std::size_t length = std::string::npos;
        if (!signature.length().empty()) {
            // l=0 signs no byte at all
            length = std::size_t(number(signature.length(), ~0ull));
            // a length past the canonical body cannot be what was signed
            if (length > hashes->canonical(simple).size()) return set(fail, "Body hash does not match");
        }
        // The body is compared before the public key operation, so a changed body gets its own
        // reason and costs no key check.
        if (hashes->hash(simple, algorithm, length) != bh) return set(fail, "Body hash does not match");

        // the line the signature was read from (the ARC message signature finds its own)
        Value const& value = signature.original(header);
        Line const* own = nullptr;
        for (auto const& line : header.lines())
            if (&line.value() == &value) {
                own = &line;
                break;
            }
        if (!own) return set(fail, "Could not find original signature in mime");
        // The signature's own line comes last, after all the listed names, with its b value
        // emptied because b could not be part of what it signs. The name is copied as it stood in
        // the message, which simple canonicalization depends on.
        NakedSignature naked(own->value().data(), own->value().size());
        std::string text(own->key().data(), own->key().consumed());
        text += naked.str();
        text += "\r\n";
        Line nakedLine(text.c_str());
        canonical.add(nakedLine);

        OpenSSL::Signature check(key, decoded.data(), decoded.size(), algorithm.digest());
        if (!check.verify(canonical.text())) return set(fail, "Header hash does not match");
        // a pass carries no reason, not even one left by an earlier record
        return set(pass, nullptr);
    } catch (std::exception const&) {
        OpenSSL::clearErrors();
        return set(permerror, "Unknown, caught exception");
    }
}

char const* DkimStatus::initialize(Object const& object, DkimSignature const& signature, OpenSSL::PublicKey const& key,
                                   bool strict) {
    std::string const& d = signature.domain();
    std::string auid = signature.tag("i");
    // Without an i tag the identity is the signing domain itself. The last @ is the one searched
    // for, since a quoted local part may contain another.
    if (auid.empty()) auid = "@" + d;
    std::size_t at = auid.rfind('@');
    bool good = !d.empty() && at != std::string::npos && at + 1 < auid.size();
    if (good) {
        std::string part = auid.substr(at + 1);
        bool equal = strcasecmp(part.c_str(), d.c_str()) == 0;
        // For d=example.org (11 characters) and "mail.example.org" (16), index 16 - 11 - 1 = 4
        // holds the dot, so it lies below d. "badexample.org" has "d" at index 2 and is refused.
        // The size test keeps the index in range.
        bool below = part.size() > d.size() + 1 && part[part.size() - d.size() - 1] == '.' &&
                     strcasecmp(part.c_str() + part.size() - d.size(), d.c_str()) == 0;
        good = strict ? equal : (equal || below);
    }
    if (!good) return set(permerror, "Invalid AUID");
    return SignatureStatus::initialize(object, signature, key, strict);
}

NakedSignature::NakedSignature(char const* data, std::size_t size) {
    // A tag name can begin only at the start or after a semicolon, so "b=" inside another value is
    // left alone. "a=x; b=AB CD; d=y" becomes "a=x; b=; d=y".
    enum { Start, Name, MaybeB, Value, BValue } state = Start;
    for (std::size_t i = 0; i < size; ++i) {
        char c = data[i];
        switch (state) {
        case Start:
            text_.push_back(c);
            if (std::isspace(static_cast<unsigned char>(c)) || c == ';') break;
            state = c == '=' ? Value : c == 'b' ? MaybeB : Name;
            break;
        case Name:
            text_.push_back(c);
            if (c == ';') state = Start;
            else if (c == '=') state = Value;
            break;
        case MaybeB:
            text_.push_back(c);
            // One more character decides: "b=" starts the value to drop, whereas "bh" goes on as
            // an ordinary name and keeps its value.
            state = c == ';' ? Start : c == '=' ? BValue : Name;
            break;
        case Value:
            text_.push_back(c);
            if (c == ';') state = Start;
            break;
        case BValue:
            if (c == ';') {
                text_.push_back(c);
                state = Start;
            }
            break;
        }
    }
}

namespace {

// Index and lookup both go through this, which makes header names match regardless of case.
std::string lowered(char const* data, std::size_t size) {
    std::string key(data, size);
    for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

} // namespace

ShrinkingHeader::ShrinkingHeader(Header const* header) : header_(header) {
    auto const& lines = header_->lines();
    for (std::size_t i = lines.size(); i-- > 0;)
        names_[lowered(lines[i].key().data(), lines[i].key().size())].positions.push_back(i);
}

Line const* ShrinkingHeader::next(std::string const& name) {
    auto found = names_.find(lowered(name.data(), name.size()));
    if (found == names_.end()) return nullptr;
    Lines& lines = found->second;
    // taken only grows, so a line is handed out once and a used-up name keeps returning null.
    if (lines.taken >= lines.positions.size()) return nullptr;
    return &header_->lines()[lines.positions[lines.taken++]];
}

bool DkimSignature::valid(Object const& object, Dns::DkimRecord const& record) const {
    // Each call uses a fresh status without shared body hashes, so the body is hashed anew;
    // callers with several signatures save work by using a DkimStatus and bodies().
    DkimStatus status(this);
    return status.initialize(object, *this, record) == Status::pass;
}

bool DkimSignature::valid(Object const& object, Dns::DkimRecords const& records) const {
    DkimStatus status(this);
    return status.initialize(object, *this, records) == Status::pass;
}

bool DkimSignature::valid(Object const& object, OpenSSL::PublicKey const& key, bool strict) const {
    DkimStatus status(this);
    return status.initialize(object, *this, key, strict) == Status::pass;
}

} // namespace Tavolen::Mime
