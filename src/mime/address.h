#pragma once
// Addresses (local part "@" domain), mailboxes (an address with a display name), groups
// and the address lists of From, To, Cc, Bcc, Reply-To and Sender.
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "dns/names/hostname.h"
#include "mime/capabilities.h"
#include "mime/params.h"
#include "mime/tokens.h"

namespace Tavolen::Mime {

class LocalPart {
public:
    LocalPart(char const* data, std::size_t size);
    virtual ~LocalPart() = default;
    // quoted strings unescaped, encoded words decoded to UTF-8, dots kept
    std::string const& value() const { return value_; }
    std::size_t size() const { return size_; }
    // a byte of 0x80 or above was read literally
    bool nonascii() const { return nonascii_; }

private:
    std::string value_;
    std::size_t size_ = 0;
    bool nonascii_ = false;
};

class DomainPart {
public:
    DomainPart(char const* data, std::size_t size);
    virtual ~DomainPart() = default;
    // host name labels joined by dots, or an address literal with its brackets
    std::string const& value() const { return value_; }
    std::size_t size() const { return size_; }

private:
    std::string value_;
    std::size_t size_ = 0;
};

class Address : public HeaderField {
public:
    // strict: the address must use the whole input
    Address(char const* data, std::size_t size, bool strict);
    Address(LocalPart local, DomainPart domain);
    Address(LocalPart local, Dns::Hostname const& hostname);

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
    bool encodable(Capabilities const& capabilities) const override;

    // local parts compare without regard to case, domains by their ASCII form
    bool operator==(Address const& other) const;
    bool operator!=(Address const& other) const { return !(*this == other); }

    LocalPart const& local() const { return local_; }
    DomainPart const& domain() const { return domain_; }
    // the domain's Unicode and ASCII forms
    std::string const& unicodeDomain() const { return unicode_; }
    std::string const& asciiDomain() const { return asciiDomain_; }
    // a non-ASCII local part, or a domain whose two forms differ
    bool international() const { return international_; }
    // the address with the Unicode domain
    std::string const& full() const { return full_; }
    // The address in pure ASCII, made only for an international address (else empty).
    // An international local part becomes an RFC 2047 encoded word here: that is a
    // header form only and never an SMTP envelope address (the SMTP client fails such
    // a recipient instead of sending this).
    std::string const& ascii() const { return ascii_; }
    // bytes consumed
    std::size_t size() const { return local_.size() + 1 + domain_.size(); }

private:
    void initialize();

    LocalPart local_;
    Require at_;
    DomainPart domain_;
    std::string unicode_;
    std::string asciiDomain_;
    bool international_ = false;
    std::string full_;
    std::string ascii_;
};

class Mailbox : public HeaderField {
public:
    Mailbox(char const* data, std::size_t size, bool strict);
    // a name and an address the program supplies (the address parsed strictly)
    Mailbox(char const* name, std::size_t nameSize, char const* address, std::size_t addressSize);

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::WordWrap* result, Capabilities const& capabilities, bool persistent) const override;
    bool encodable(Capabilities const& capabilities) const override { return address_.encodable(capabilities); }

    DisplayName const& name() const { return name_; }
    Address const& address() const { return address_; }
    std::size_t size() const;

private:
    DisplayName name_;
    Optional open_;
    Address address_;
    Optional close_;
};

// Splits a list at a delimiter; each item goes to the callback, which returns the bytes
// it consumed (0 stops). Empty items are skipped; an item not followed by the delimiter
// ends the list.
class DelimDetector {
public:
    DelimDetector(std::function<std::size_t(char const*, std::size_t)> callback, char delimiter)
        : callback_(std::move(callback)), delimiter_(delimiter) {}
    virtual ~DelimDetector() = default;
    std::size_t parse(char const* data, std::size_t size);
    std::size_t total() const { return total_; }

private:
    std::function<std::size_t(char const*, std::size_t)> callback_;
    char delimiter_;
    std::size_t total_ = 0;
};

// A mailbox, or a named group of mailboxes ("Team: a@d, b@e;"; an empty group such as
// "undisclosed-recipients:;" is accepted and written "name: ;").
class Target : public HeaderField {
public:
    Target(char const* data, std::size_t size, bool strict);

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::WordWrap* result, Capabilities const& capabilities, bool persistent) const override;
    bool encodable(Capabilities const& capabilities) const override;

    bool contains(Address const& address) const;
    DisplayName const& name() const { return name_; }
    bool group() const { return group_.value(); }
    std::vector<std::shared_ptr<Mailbox const>> const& mailboxes() const { return mailboxes_; }
    std::size_t size() const { return size_; }

private:
    template <typename Output>
    std::size_t write(Output* result, Capabilities const& capabilities, bool persistent) const;

    DisplayName name_;
    Optional group_;
    std::vector<std::shared_ptr<Mailbox const>> mailboxes_;
    std::size_t size_ = 0;
};

class Targets : public HeaderField {
public:
    // an empty list
    Targets() = default;
    Targets(char const* data, std::size_t size, bool strict);
    // adds the entries of another list (they keep pointing into its source text)
    Targets& append(Targets const& other);

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const override;
    bool encodable(Capabilities const& capabilities) const override;

    bool contains(Address const& address) const;
    std::vector<std::shared_ptr<Target>> const& targets() const { return targets_; }
    std::size_t size() const { return size_; }

private:
    std::vector<std::shared_ptr<Target>> targets_;
    std::size_t size_ = 0;
};

class Mailboxes : public HeaderField {
public:
    Mailboxes(char const* data, std::size_t size, bool strict);

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const override;
    bool encodable(Capabilities const& capabilities) const override;

    std::vector<std::shared_ptr<Mailbox const>> const& mailboxes() const { return mailboxes_; }
    std::size_t size() const { return size_; }

private:
    std::vector<std::shared_ptr<Mailbox const>> mailboxes_;
    std::size_t size_ = 0;
};

} // namespace Tavolen::Mime
