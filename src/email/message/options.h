#pragma once
// The options of an outbox message, each read once when the message is built and falling
// back to the configuration where the document is silent: result queues, DSN parameters,
// TLS demand, the address pair preferred for the next attempt, the next-attempt object,
// the smarthost and the header operations.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include "base/json/value.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"

namespace Config {
class Dsn;
class Rabbit;
struct Smarthost;
} // namespace Config
namespace Tavolen::Mime {
class Header;
}

namespace Email {

class JsonAddress;

// "queues": the result queues of a message. A member that is present replaces the
// configured queue, also when null (no such queue); an empty configured name is none.
class Queues {
public:
    Queues(Tavolen::JSON::Value const& queues, Config::Rabbit const& config);
    virtual ~Queues() = default;

    char const* results() const;
    char const* failure() const;
    char const* success() const;
    char const* retry() const;
    // the member's text when "queues" has it (null for a null member), else the fallback
    char const* get(char const* name, char const* fallback) const;
    // the DSN queue: the "dsn" member when present (null switches notifications off),
    // else the configured one
    Tavolen::JSON::Value const& dsn() const { return dsn_; }
    // the largest document the broker takes (bytes)
    std::uint64_t limit() const;

private:
    Tavolen::JSON::Value queues_;
    Config::Rabbit const& config_;
    Tavolen::JSON::Value dsn_;
};

// xtext (RFC 3461 4: "+" and two upper-case hexadecimal digits) decoded into out (none:
// only checked); false when it does not parse or a decoded byte is not within
// [lowest, 0x7e]
bool decodeXtext(std::string_view text, unsigned char lowest, std::string* out);

// An ORCPT value. As SMTP carries it (RFC 3461 4.2): an address type (an atom), ";" and
// the address in xtext, or for the type "utf-8" in the form of RFC 6533 3 (UTF-8 as it
// is and "\x{" code point "}" groups), at most 500 characters and no control character
// encoded or not; that value goes on to every next hop as it is. Anything else is a plain
// address (as an application may write one), with or without a type and ";" in front.
class OriginalRecipient {
public:
    explicit OriginalRecipient(std::string_view value);
    virtual ~OriginalRecipient() = default;

    // the value is in the form SMTP carries
    bool encoded() const { return encoded_; }
    // the address type before the first ";" when that is an atom, else empty
    std::string const& type() const { return type_; }
    // the address: decoded when encoded, else the text after the type and its ";"
    std::string const& address() const { return address_; }
    // whether every form the SMTP client may write of it is a valid ORCPT parameter that
    // our own server takes: well-formed UTF-8 without control characters, at most 500
    // characters once encoded
    bool writable() const;

private:
    bool encoded_ = false;
    std::string type_;
    std::string address_;
};

// "dsn": the RFC 3461 parameters.
class Dsn {
public:
    static constexpr int Success = 1, Failure = 2, Delay = 4;

    // without defaults (null): "NEVER" and "HDRS"
    Dsn(JsonAddress const& envelope, Tavolen::JSON::Value const& dsn, Queues const& queues,
        Config::Dsn const* defaults);
    virtual ~Dsn() = default;

    // each text null when absent
    char const* notify() const { return notify_; }
    // ORCPT as given (see OriginalRecipient)
    char const* orcpt() const { return orcpt_; }
    char const* ret() const { return ret_; }
    char const* envid() const { return envid_; }
    // ret is exactly "HDRS"
    bool headersOnly() const { return headersOnly_; }
    // Success, Failure and Delay; none without a valid envelope sender or DSN queue
    int bits() const { return bits_; }

private:
    Tavolen::JSON::Value dsn_;
    char const* notify_ = nullptr;
    char const* orcpt_ = nullptr;
    char const* ret_ = nullptr;
    char const* envid_ = nullptr;
    bool headersOnly_ = false;
    int bits_ = 0;
};

// "security", a word of the one vocabulary (capacity/securitywords.h): 0 never (no
// demand), 1 optional or opportunistic (the default), 2 required or always, 3 verified;
// another word is a refusal of the message (`problem`, empty for a known word or none).
class Security {
public:
    explicit Security(char const* word);
    virtual ~Security() = default;
    int value() const { return value_; }
    std::string const& problem() const { return problem_; }

private:
    int value_ = 1;
    std::string problem_;
};

// "nextattempt" as it arrived: the local and remote address to use next (the
// unspecified IPv4 address when absent or unreadable) and the time (0 when absent).
class Preferences {
public:
    explicit Preferences(Tavolen::JSON::Value const& value);
    virtual ~Preferences() = default;

    Tavolen::Dns::IpAddress const& from() const { return from_; }
    Tavolen::Dns::IpAddress const& to() const { return to_; }
    double time() const { return time_; }

private:
    Tavolen::Dns::IpAddress from_;
    Tavolen::Dns::IpAddress to_;
    double time_ = 0;
};

// The "nextattempt" object written for the next attempt. A null object means no retry.
class NextAttempt {
public:
    static constexpr int Untouched = 0, Changed = 1, Locked = 2;

    // a new empty object, put into the document
    explicit NextAttempt(Tavolen::JSON::Value* document);
    virtual ~NextAttempt() = default;

    Tavolen::JSON::Value const& value() const { return value_; }
    int state() const { return state_; }
    void state(int value) { state_ = value; }

    // sets a member, making and storing a new object first when there is none; the
    // state becomes Locked with lock, else Changed unless it is Locked
    template <typename T>
    void set(Tavolen::JSON::Name name, T const& value, bool lock) {
        ensure();
        value_.set(name, Tavolen::JSON::Value(value));
        touch(lock);
    }
    // no next attempt at all (the member stays in the document as null)
    void clear(bool lock);

private:
    void ensure();
    void touch(bool lock) {
        if (lock) state_ = Locked;
        else if (state_ != Locked) state_ = Changed;
    }

    Tavolen::JSON::Value* document_;
    Tavolen::JSON::Value value_;
    int state_ = Untouched;
};

// "smarthost": a host that replaces the recipient's mail exchangers. When the
// document's value is not null all four settings come from it, else from the
// configuration. The password is handed to the SMTP client only.
class Smarthost {
public:
    // throws the host name's exception for a "hostname" that does not convert
    Smarthost(Tavolen::JSON::Value const& smarthost, Config::Smarthost const& config);
    virtual ~Smarthost() = default;

    // empty: no smarthost
    Tavolen::Dns::Hostname const& hostname() const;
    int port() const;
    char const* username() const;
    char const* password() const;

    // replaces the settings by a whole object: the host name is its "hostname" when that
    // is a string and converts, else empty (the recipient's mail servers then)
    void replace(Tavolen::JSON::Value const& smarthost);

private:
    Tavolen::JSON::Value smarthost_;
    Config::Smarthost const& config_;
    Tavolen::Dns::Hostname hostname_;
};

// "headers": operations on the header of the outgoing mail, run in the order "remove",
// "prepend", "replace", "update", "add", "append". A name that is no header field name,
// or a value with a line end that does not fold, is skipped with a warning.
class Headers {
public:
    explicit Headers(Tavolen::JSON::Value const& headers) : headers_(headers) {}
    virtual ~Headers() = default;

    void apply(Tavolen::Mime::Header& header) const;

    // every name and value of an object: a string value, or each string of an array
    static void split(Tavolen::JSON::Value const& value, std::function<void(char const*, char const*)> const& function);

private:
    Tavolen::JSON::Value headers_;
};

} // namespace Email
