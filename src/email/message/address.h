#pragma once
// E-mail addresses handled as addresses (envelope sender, recipient, SMTP commands,
// notifications): parsed strictly, leniently, or taken from a JSON value, each with a
// UTF-8 form and an ASCII form for hops without SMTPUTF8.
#include <memory>
#include <optional>
#include <string>
#include "base/json/value.h"
#include "dns/names/hostname.h"
#include "mime/address.h"

namespace Email {

class Address {
public:
    virtual ~Address() = default;
    // the ASCII form (the UTF-8 form for an address that is not international)
    virtual std::string const& ascii() const = 0;
    virtual std::string const& utf8() const = 0;
    // whether the address needs SMTPUTF8
    virtual bool international() const = 0;
    virtual Tavolen::Dns::Hostname const& domain() const = 0;
    virtual std::string const& local() const = 0;
    // the address type of delivery status notifications: "utf-8" or "rfc822"
    virtual char const* prefix() const { return international() ? "utf-8" : "rfc822"; }
};

// A complete, well-formed address; nothing but white space may follow it.
class StrictAddress : public Address {
public:
    // throws std::runtime_error (the MIME parser's texts) or the host name's exception
    StrictAddress(char const* text, std::size_t size);

    std::string const& ascii() const override { return address_.international() ? address_.ascii() : address_.full(); }
    std::string const& utf8() const override { return address_.full(); }
    bool international() const override { return address_.international(); }
    Tavolen::Dns::Hostname const& domain() const override { return domain_; }
    // quoted strings unquoted, encoded words decoded
    std::string const& local() const override { return address_.local().value(); }

private:
    Tavolen::Mime::Address address_;
    Tavolen::Dns::Hostname domain_;
};

// Any text with an "@" and a usable host name after the last "@"; the local part is
// taken as it stands.
class LooseAddress : public Address {
public:
    // throws std::runtime_error "address must contain '@' character", "missing local
    // part" or "invalid or empty hostname", or the host name's exception
    LooseAddress(char const* text, std::size_t size);

    std::string const& ascii() const override { return international_ ? ascii_ : utf8_; }
    std::string const& utf8() const override { return utf8_; }
    bool international() const override { return international_; }
    Tavolen::Dns::Hostname const& domain() const override { return hostname_; }
    std::string const& local() const override { return local_; }

private:
    Tavolen::Dns::Hostname hostname_;
    std::string local_;
    std::string ascii_;
    std::string utf8_;
    bool international_ = false;
};

// An address from a member of a message document. Strict: never throws, valid() tells
// whether the value parsed. Lenient: a string that does not parse throws. In either
// mode a string with a zero byte inside is no address (valid() is false).
class JsonAddress : public Address {
public:
    JsonAddress(Tavolen::JSON::Value const& value, bool strict);
    JsonAddress(JsonAddress const&) = delete;
    JsonAddress& operator=(JsonAddress const&) = delete;

    bool valid() const { return address_ != nullptr; }
    // the value it was built from, or a string with the UTF-8 form when that differs
    // for an international address
    Tavolen::JSON::Value const& value() const { return value_; }

    // only when valid()
    std::string const& ascii() const override { return address_->ascii(); }
    std::string const& utf8() const override { return address_->utf8(); }
    Tavolen::Dns::Hostname const& domain() const override { return address_->domain(); }
    std::string const& local() const override { return address_->local(); }
    char const* prefix() const override { return address_->prefix(); }
    // also without an address: whether the value's text holds a byte outside ASCII
    bool international() const override;

private:
    Tavolen::JSON::Value value_;
    // the parsed address, held in place: one of the two, or neither
    std::optional<StrictAddress> strict_;
    std::optional<LooseAddress> loose_;
    Address const* address_ = nullptr;
};

} // namespace Email
