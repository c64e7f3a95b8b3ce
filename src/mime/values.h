#pragma once
// Content-ID, Date and identifier values of composed messages, and the 8-bit test.
#include <cstdint>
#include <ctime>
#include <string>
#include "mime/capabilities.h"

namespace Tavolen::Mime {

// "<" identifier ">"
class ContentID : public HeaderField {
public:
    // parses a value: white space, then "<" through the first ">" (the rest is ignored);
    // throws "Invalid content-id: " and the text otherwise
    ContentID(char const* data, std::size_t size);
    // a new identifier from a number (a counter or a hash of the content): the same
    // low 32 bits give the same identifier
    explicit ContentID(std::uint64_t seed);

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const override;

    std::string const& value() const { return value_; }
    // "cid:" and the identifier without its brackets, made on first use and kept
    std::string const& url() const;

private:
    std::string value_;
    mutable std::string url_;
};

// A point in time written as the value of a Date field, always in UTC.
class DateTime : public HeaderField {
public:
    static char const* const months[12];
    static char const* const days[7];

    explicit DateTime(std::time_t seconds);

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;

    std::string text() const { return std::string(buffer_, length_); }

private:
    char buffer_[100];
    std::size_t length_ = 0;
};

// A fresh identifier in the form of a Message-ID: "<" unique key ">" with "@" at index 19.
class RandomID {
public:
    RandomID();
    // from a given key (the forms of the unique key: a UUID or 32 hexadecimal digits)
    explicit RandomID(std::string const& key);
    virtual ~RandomID() = default;
    std::string const& str() const { return value_; }
    operator std::string const&() const { return value_; }

private:
    std::string value_;
};

// Whether a text needs an 8-bit transport.
class Bits {
public:
    explicit Bits(char const* text);
    virtual ~Bits() = default;
    bool eightbit() const { return eightbit_; }

private:
    bool eightbit_ = false;
};

} // namespace Tavolen::Mime
