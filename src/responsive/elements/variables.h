#pragma once
// Personalisation: the template texts of a document and its blocks, the data set made
// from a queued message's JSON data, and the sender and recipient fields.
//
// A Template compiles once, on first use, and keeps the compiled form; copies share it.
// The cache is filled from const operations without a lock, so a document and all its
// copies are used by one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "responsive/elements/version.h"
#include "template/data.h"
#include "template/source.h"

namespace Quillet {
class Template;
}

namespace Tavolen::Responsive {

class Template {
public:
    // the JSON string up to its first NUL byte, empty text for anything else
    Template(Version const& version, JSON::Value const& json);
    // a text and a syntax level (1 or 2)
    Template(std::string const& text, int syntax);
    Template(Template const&) = default;
    Template& operator=(Template const&) = default;
    virtual ~Template() = default;

    // true when compiled (now or before); false in lenient mode after a compile error;
    // otherwise throws std::runtime_error "Personalization: " and the engine's message
    bool compile(bool lenient) const;
    // without data the text as it is; with data the personalised text; on a template
    // error the text as it is (lenient) or "Personalization: ..." thrown
    std::string process(Quillet::Data const* data, bool lenient) const;

    std::string text() const { return std::string(source_.data(), source_.size()); }
    int syntax() const { return source_.version(); }
    bool compiled() const { return compiled_ != nullptr; }
    // the compiled template, shared by copies; null until compiled
    Quillet::Template const* shared() const { return compiled_.get(); }

private:
    Quillet::Buffer source_;
    mutable std::shared_ptr<Quillet::Template> compiled_;
};

// A data set with one variable per member of a JSON object (anything else: none).
// Values are copies: null, booleans, 64-bit integers, doubles, strings with every byte,
// objects as maps (the first of two equal names stays) and arrays as vectors. Nesting
// is converted without recursion.
class Variables : public Quillet::Data {
public:
    explicit Variables(JSON::Value const& json);
    ~Variables() override = default;

    // one JSON value as a template value
    static Quillet::VariantValue convert(JSON::Value const& json);
};

// A sender or recipient: a name and an address, each a template.
class Address {
public:
    Address() : Address(Version(), JSON::Value()) {}
    // a string is the address; an object gives "name" and "address"
    Address(Version const& version, JSON::Value const& json);
    virtual ~Address() = default;

    // the header value: the address alone, or the 7-bit encoded name and the address in
    // angle brackets; empty text for any failure, an address that is not one whole
    // e-mail address included. Never throws.
    std::string mailbox(Quillet::Data const* data, bool lenient) const;
    // {"name", "address"} with the non-empty ones; an empty object when both are empty
    JSON::Value json(Quillet::Data const* data, bool lenient) const;
    // compiles the name, then the address
    void compile() const;

    Template const& name() const { return name_; }
    Template const& address() const { return address_; }

private:
    Template name_;
    Template address_;
};

class Addresses {
public:
    Addresses() = default;
    // the document member of that name (camel-case rule): a string or an object gives
    // one address, an array one per element, anything else none
    Addresses(Version const& version, JSON::Value const& document, char const* key);
    virtual ~Addresses() = default;

    // the non-empty mailboxes joined with ", "
    std::string mailbox(Quillet::Data const* data, bool lenient) const;
    // an array of the non-empty objects; null when none is left
    JSON::Value json(Quillet::Data const* data, bool lenient) const;
    void compile() const;

    std::vector<Address> const& list() const { return list_; }

private:
    std::vector<Address> list_;
};

} // namespace Tavolen::Responsive
