/*
 * Turns parts of a message's JSON document, with configured defaults, into what delivery asks for:
 * queue names, delivery status notification settings, the security level, source preferences, the
 * next attempt, the smarthost and header edits. Most constructors read their JSON value once and
 * getters then answer from it, falling back to the configuration where the document says nothing.
 * Queues comes before Dsn, which takes its notification queue into account. Dsn also passes its
 * original recipient through OriginalRecipient and drops one that cannot be written. NextAttempt
 * writes into the document itself, and Headers changes the mail header it is given.
 */
#include "email/message/options.h"
#include "capacity/securitywords.h"
#include <cctype>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include "base/json/utf8.h"
#include "base/logging/global.h"
#include "base/toolbox/datetime.h"
#include "config/sections/rabbit.h"
#include "config/sections/sections.h"
#include "email/message/address.h"
#include "mime/header.h"

namespace Email {

using Tavolen::JSON::Name;
using Tavolen::JSON::Value;

namespace {

// a string's text, another value's JSON text, null for null
char const* textOf(Value const& value) { return value.type() == fjson_type_null ? nullptr : value.c_str(); }

// An empty setting counts as not set. The pointer is into the string passed in, so it is good only
// as long as that string lives unchanged.
char const* orNull(std::string const& text) { return text.empty() ? nullptr : text.c_str(); }

Tavolen::Dns::IpAddress unspecified() { return Tavolen::Dns::IpAddress(DNS::Ip(in_addr{})); }

// A value that is no string and a string that does not parse strictly both end as the unspecified
// address, so a caller cannot tell a missing address from a malformed one.
Tavolen::Dns::IpAddress addressOf(Value const& value) {
    if (value.type() != fjson_type_string) return unspecified();
    std::optional<DNS::Ip> ip = DNS::Ip::strict(value.c_str());
    return ip ? Tavolen::Dns::IpAddress(*ip) : unspecified();
}

bool hexadecimal(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Expects a character already checked as hexadecimal. Setting bit 0x20 folds upper case to lower:
// 'F' (0x46) becomes 'f' (0x66), which gives 15.
unsigned digit(char c) { return c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10); }

// a character of an atom (RFC 5322 3.2.3)
bool atomic(char c) {
    // The test for 0 is needed because strchr also finds the terminating null of its list, which
    // would make a null byte an atom character.
    return std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c));
}

// Expects a point that character() accepted; nothing here checks the range. U+20AC takes the
// three-byte branch and comes out as E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t point) {
    if (point < 0x80) {
        out += char(point);
    } else if (point < 0x800) {
        out += char(0xC0 | (point >> 6));
        out += char(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += char(0xE0 | (point >> 12));
        out += char(0x80 | ((point >> 6) & 0x3F));
        out += char(0x80 | (point & 0x3F));
    } else {
        out += char(0xF0 | (point >> 18));
        out += char(0x80 | ((point >> 12) & 0x3F));
        out += char(0x80 | ((point >> 6) & 0x3F));
        out += char(0x80 | (point & 0x3F));
    }
}

// a code point that is no control, no surrogate and not past the last one
bool character(std::uint32_t point) {
    return point >= 0x20 && point != 0x7f && !(point >= 0x80 && point < 0xa0) &&
           !(point >= 0xd800 && point <= 0xdfff) && point <= 0x10ffff;
}

// the address form of RFC 6533 3 decoded into out: well-formed UTF-8 characters but
// controls, "+", "=" and "\", and "\x{" one to six digits "}" for a character
bool utf8Form(std::string_view text, std::string* out) {
    // Checking the whole text first lets the loop copy bytes one at a time, and guarantees that a
    // lead byte 0xc2 further down has a byte after it to look at.
    if (!Tavolen::JSON::validUtf8(text.data(), text.size())) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            if (text.substr(i, 3) != "\\x{") return false;
            std::size_t const close = text.find('}', i + 3);
            // Needs one to six digits. Six hold at most 0xFFFFFF, so the sum below cannot overflow
            // 32 bits; character() then refuses what lies past 0x10FFFF.
            if (close == std::string_view::npos || close == i + 3 || close - (i + 3) > 6) return false;
            std::uint32_t point = 0;
            for (std::size_t j = i + 3; j < close; ++j) {
                if (!hexadecimal(text[j])) return false;
                point = point * 16 + digit(text[j]);
            }
            if (!character(point)) return false;
            appendUtf8(*out, point);
            // Leaves i on the closing brace, and the loop's increment steps past it.
            i = close;
            continue;
        }
        // Spaces are refused here as well as controls; bytes from 0x80 up go on as parts of
        // characters already validated.
        if (c < 0x21 || c == 0x7f || c == '+' || c == '=') return false;
        // a C1 control written as it is
        if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) return false;
        *out += char(c);
    }
    return true;
}

} // namespace

// ---- OriginalRecipient

bool decodeXtext(std::string_view text, unsigned char lowest, std::string* out) {
    // "+" and two upper-case hexadecimal digits (RFC 3461 4)
    auto upper = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    // Writes as it goes, so after a false return out may hold the part decoded before the bad
    // character. A null out only checks the text.
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c == '+') {
            // The bound is tested first, so a "+" with fewer than two characters after it is
            // refused without reading past the end. "+2B" decodes to 0x2B, a "+".
            if (i + 2 >= text.size() || !upper(text[i + 1]) || !upper(text[i + 2])) return false;
            unsigned const decoded = digit(text[i + 1]) * 16 + digit(text[i + 2]);
            if (decoded < lowest || decoded > 0x7e) return false;
            if (out) *out += char(decoded);
            i += 2;
            continue;
        }
        if (c < 0x21 || c > 0x7e || c == '=') return false;
        if (out) *out += char(c);
    }
    return true;
}

OriginalRecipient::OriginalRecipient(std::string_view value) {
    // an address type is an atom, so the first ";" ends it; the address may hold more
    std::size_t const semicolon = value.find(';');
    if (semicolon != std::string_view::npos && semicolon > 0) {
        std::string_view const type = value.substr(0, semicolon);
        bool atom = true;
        for (char c : type) atom = atom && atomic(c);
        if (atom) type_ = type;
    }
    std::string_view const address = type_.empty() ? value : value.substr(semicolon + 1);
    // A value over 500 bytes, type included, is not decoded and so stays raw. The type is compared
    // without regard to case; types other than "utf-8" are read as xtext, where an escaped space
    // (0x20) is allowed.
    if (!type_.empty() && !address.empty() && value.size() <= 500)
        encoded_ = strcasecmp(type_.c_str(), "utf-8") == 0 ? utf8Form(address, &address_)
                                                          : decodeXtext(address, 0x20, &address_);
    // Assigns rather than appends, which discards whatever a failed decoding had already put into
    // address_.
    if (!encoded_) address_ = address;
}

bool OriginalRecipient::writable() const {
    // as SMTP carries it: checked as it was decoded (well-formed, no controls, at most 500)
    if (encoded_) return true;
    if (!Tavolen::JSON::validUtf8(address_.data(), address_.size())) return false;
    // the longest form the writer may give it: "utf-8;" or "rfc822;", an escape of
    // six for a character that xtext or the UTF-8 form encodes, three a byte for other
    // characters ("\x{...}" to a server without SMTPUTF8)
    std::size_t length = 7;
    // Adds up the worst case: "a+b" needs 7 + 1 + 6 + 1 = 15. A two-byte character counts 6, just
    // enough for an escape such as "\x{E9}".
    for (std::size_t i = 0; i < address_.size(); ++i) {
        auto const c = static_cast<unsigned char>(address_[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c == 0xc2 && i + 1 < address_.size() && static_cast<unsigned char>(address_[i + 1]) < 0xa0) return false;
        length += c >= 0x80 ? 3 : (c <= 0x20 || c == '+' || c == '=' || c == '\\') ? 6 : 1;
    }
    return length <= 500;
}

// ---- Queues

Queues::Queues(Value const& queues, Config::Rabbit const& config)
    : queues_(queues), config_(config), dsn_(config.dsn()) {
    // A "dsn" member that is present but null still replaces the configured queue, and Dsn then
    // requests no notifications.
    if (queues_.type() == fjson_type_object && queues_.contains("dsn")) dsn_ = queues_.get("dsn");
}

// Presence decides, not content: a member set to null returns null and so switches the configured
// queue off for this message, while an absent one yields the fallback.
char const* Queues::get(char const* name, char const* fallback) const {
    if (queues_.type() == fjson_type_object && queues_.contains(name)) return textOf(queues_.get(name));
    return fallback;
}

char const* Queues::results() const { return get("results", orNull(config_.results())); }
char const* Queues::failure() const { return get("failure", orNull(config_.failure())); }
char const* Queues::success() const { return get("success", orNull(config_.success())); }
char const* Queues::retry() const { return get("retry", orNull(config_.retry())); }
std::uint64_t Queues::limit() const { return config_.maxMessageSize(); }

// ---- Dsn

Dsn::Dsn(JsonAddress const& envelope, Value const& dsn, Queues const& queues, Config::Dsn const* defaults)
    : dsn_(dsn) {
    if (dsn_.type() == fjson_type_object) {
        notify_ = textOf(dsn_.get("notify"));
        orcpt_ = textOf(dsn_.get("orcpt"));
        // only what can be written validly goes on: an original recipient with control
        // characters, bytes that are no UTF-8 or too long for the parameter is left out,
        // as the writer leaves out one that is no address
        if (orcpt_ && !OriginalRecipient(orcpt_).writable()) orcpt_ = nullptr;
        ret_ = textOf(dsn_.get("ret"));
        envid_ = textOf(dsn_.get("envid"));
    }
    // Without configured defaults "NEVER" matches none of the words looked for below, so no
    // notification bit is set.
    if (!notify_) notify_ = defaults ? defaults->notify().c_str() : "NEVER";
    if (!ret_) ret_ = defaults ? defaults->ret().c_str() : "HDRS";
    headersOnly_ = std::strcmp(ret_, "HDRS") == 0;
    // With an envelope that is not valid or no notification queue there is nowhere to send a
    // notification, so the bits stay as they were initialised; the text fields above are filled in
    // regardless.
    if (!envelope.valid() || queues.dsn().type() == fjson_type_null) return;
    // Walks the comma-separated list, ignoring case and blanks before a word: "SUCCESS, delay"
    // sets Success and Delay. Unknown words set nothing.
    for (char const* item = notify_; item;) {
        char const* comma = std::strchr(item, ',');
        std::size_t length = comma ? std::size_t(comma - item) : std::strlen(item);
        std::size_t skip = 0;
        while (skip < length && (item[skip] == ' ' || item[skip] == '\t')) ++skip;
        std::string word(item + skip, length - skip);
        if (strcasecmp(word.c_str(), "SUCCESS") == 0) bits_ |= Success;
        else if (strcasecmp(word.c_str(), "FAILURE") == 0) bits_ |= Failure;
        else if (strcasecmp(word.c_str(), "DELAY") == 0) bits_ |= Delay;
        item = comma ? comma + 1 : nullptr;
    }
}

// ---- Security

Security::Security(char const* word) {
    if (!word) return;
    // the one vocabulary of capacity rows and messages
    if (auto level = Capacity::securityLevel(word)) {
        value_ = *level;
        return;
    }
    // a TLS demand is never weakened silently: an unknown word refuses the message
    std::string shown(word, strnlen(word, 64));
    // The copy stops at the terminator or after 64 bytes. A character other than null at that
    // position therefore means the word was cut, which the dots show.
    if (word[shown.size()] != 0) shown += "...";
    problem_ = "5.0.0 Unknown security \"" + shown + "\": one of " + Capacity::securityWordList();
}

// ---- Preferences

Preferences::Preferences(Value const& value)
    : from_(addressOf(value.get("from"))), to_(addressOf(value.get("to"))) {
    Value time = value.get("time");
    if (time.type() == fjson_type_string) time_ = Tavolen::Toolbox::DateTime(time.c_str()).seconds();
}

// ---- NextAttempt

NextAttempt::NextAttempt(Value* document) : document_(document), value_(fjson_type_object) {
    // Puts a fresh object in the document at once, in place of any "nextattempt" it had. The
    // document is held by pointer and must outlive this object.
    document_->set(Name("nextattempt"), value_);
}

// Makes the value an object again after clear(); one that is still an object is left alone, with
// what it holds.
void NextAttempt::ensure() {
    if (value_.type() == fjson_type_object) return;
    value_ = Value(fjson_type_object);
    document_->set(Name("nextattempt"), value_);
}

void NextAttempt::clear(bool lock) {
    value_ = Value();
    document_->set(Name("nextattempt"), value_);
    touch(lock);
}

// ---- Smarthost

Smarthost::Smarthost(Value const& smarthost, Config::Smarthost const& config) : smarthost_(smarthost), config_(config) {
    // A host name that does not convert throws out of this constructor, unlike in replace(), which
    // catches it.
    if (smarthost_.type() == fjson_type_null) return;
    Value hostname = smarthost_.get("hostname");
    if (hostname.type() == fjson_type_string) hostname_ = Tavolen::Dns::Hostname(hostname.c_str(), false);
}

void Smarthost::replace(Value const& smarthost) {
    smarthost_ = smarthost;
    // Emptied before the new name is read, so that a missing or unconvertible one cannot leave the
    // previous smarthost's name in use.
    hostname_ = Tavolen::Dns::Hostname();
    Value hostname = smarthost_.type() == fjson_type_object ? smarthost_.get("hostname") : Value();
    if (hostname.type() != fjson_type_string) return;
    try {
        hostname_ = Tavolen::Dns::Hostname(hostname.c_str(), false);
    } catch (std::exception const&) {
        // a name that does not convert leaves the host name empty
    }
}

// The configured name serves only when the document has no smarthost. One that lacks a usable
// "hostname" gives an empty name, not the configured one.
Tavolen::Dns::Hostname const& Smarthost::hostname() const {
    return smarthost_.type() == fjson_type_null ? config_.hostname : hostname_;
}

int Smarthost::port() const {
    if (smarthost_.type() == fjson_type_null) return config_.port == 0 ? 25 : config_.port;
    Value port = smarthost_.get("port");
    switch (port.type()) {
    case fjson_type_boolean:
        return port.boolean() ? 1 : 25;
    case fjson_type_int:
    case fjson_type_double: {
        // Kept in 64 bits until the range is checked, so a large number cannot wrap into a valid
        // port when narrowed: 65561 gives 25 because it is out of range, not because it was cut to
        // 16 bits.
        std::int64_t number = port.numeric();
        return number > 0 && number <= 65535 ? int(number) : 25;
    }
    default:
        return 25;
    }
}

char const* Smarthost::username() const {
    if (smarthost_.type() == fjson_type_null) return orNull(config_.username);
    // An object with members speaks for itself: {"hostname": "h"} has no user name and returns
    // null instead of borrowing the configured one. An empty object falls through to the
    // configuration.
    if (smarthost_.type() == fjson_type_object && smarthost_.size() > 0) return textOf(smarthost_.get("username"));
    return orNull(config_.username);
}

char const* Smarthost::password() const {
    if (smarthost_.type() == fjson_type_null) return orNull(config_.password);
    return textOf(smarthost_.get("password"));
}

// ---- Headers

namespace {

// printable ASCII without the colon
bool fieldName(char const* name) {
    if (!name || !*name) return false;
    // Bytes from 0x80 up fail either way: where char is signed they are negative and below 33,
    // where it is unsigned they are above 126.
    for (char const* p = name; *p; ++p)
        if (*p < 33 || *p > 126 || *p == ':') return false;
    return true;
}

// no line end other than CR LF followed by a blank (a fold)
bool safeValue(char const* value) {
    // Keeps a value from starting a header line of its own: CR LF and a space continues the field
    // and passes, CR LF and "Bcc: x" does not. Looking ahead stays inside the text, as each
    // comparison stops at the terminating null.
    for (char const* p = value; *p; ++p) {
        if (*p == '\r') {
            if (p[1] != '\n' || (p[2] != ' ' && p[2] != '\t')) return false;
            ++p;
        } else if (*p == '\n') {
            return false;
        }
    }
    return true;
}

// A refused operation is logged and skipped, and the others still run. The value is null for
// "remove", which has only a name to check.
bool acceptable(char const* operation, char const* name, char const* value) {
    if (fieldName(name) && (!value || safeValue(value))) return true;
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
        << "header operation \"" << operation << "\" skipped: "
        << (fieldName(name) ? "value with a line end" : "invalid header name");
    return false;
}

} // namespace

// Calls the function once per string: {"X-A": ["1", 2, "3"]} gives two calls for X-A, with "1" and
// "3". Values of other types are passed over without a log line.
void Headers::split(Value const& value, std::function<void(char const*, char const*)> const& function) {
    if (value.type() != fjson_type_object) return;
    value.members([&](char const* name, Value const& member) {
        if (member.type() == fjson_type_string) {
            function(name, member.c_str());
        } else if (member.type() == fjson_type_array) {
            std::size_t count = member.size();
            for (std::size_t i = 0; i < count; ++i) {
                Value element = member.get(int(i));
                if (element.type() == fjson_type_string) function(name, element.c_str());
            }
        }
    });
}

// The order is fixed, whatever the order in the document: remove, prepend, replace, update, add,
// append. A field can thus be removed and added anew in one go, since the removal cannot hit the
// new one.
void Headers::apply(Tavolen::Mime::Header& header) const {
    if (headers_.type() != fjson_type_object) return;
    Value remove = headers_.get("remove");
    auto removeOne = [&](Value const& name) {
        if (name.type() != fjson_type_string) return;
        if (acceptable("remove", name.c_str(), nullptr)) header.remove(name.c_str());
    };
    if (remove.type() == fjson_type_array) {
        std::size_t count = remove.size();
        for (std::size_t i = 0; i < count; ++i) removeOne(remove.get(int(i)));
    } else {
        removeOne(remove);
    }
    split(headers_.get("prepend"), [&](char const* name, char const* value) {
        if (acceptable("prepend", name, value)) header.prepend(name, value);
    });
    split(headers_.get("replace"), [&](char const* name, char const* value) {
        if (acceptable("replace", name, value)) header.set(name, value);
    });
    split(headers_.get("update"), [&](char const* name, char const* value) {
        // Looks at the header as the earlier operations left it, so a field that "remove" took out
        // is not brought back by "update".
        if (acceptable("update", name, value) && header.contains(name)) header.set(name, value);
    });
    // Both words do the same; fields under "add" go in before those under "append".
    for (char const* operation : {"add", "append"}) {
        split(headers_.get(operation), [&](char const* name, char const* value) {
            if (acceptable(operation, name, value)) header.append(name, value);
        });
    }
}

} // namespace Email
