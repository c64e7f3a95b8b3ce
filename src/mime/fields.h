#pragma once
// The fields that describe a body: Content-Type, Content-Disposition and
// Content-Transfer-Encoding, and the generator of multipart boundaries.
#include <string>
#include "mime/capabilities.h"
#include "mime/params.h"

namespace Tavolen::Mime {

class Header;
class Object;

// The type and parameters of a Content-Type value. The type text is not copied: it
// points into the parsed text, which must outlive the value.
class ContentType : public HeaderField {
public:
    class Type {
    public:
        Type(char const* data, std::size_t size);
        virtual ~Type() = default;
        // the main type, the subtype, the whole type text equal the text, ignoring case
        bool main(char const* text) const;
        bool sub(char const* text) const;
        bool equals(char const* text) const;
        bool equals(std::string const& text) const;
        std::string str() const { return std::string(main_, length_); }
        char const* data() const { return main_; }
        std::size_t length() const { return length_; }
        // bytes consumed, the semicolon included
        std::size_t size() const { return size_; }

    private:
        char const* main_ = nullptr;
        char const* sub_ = nullptr;
        std::size_t length_ = 0;
        std::size_t size_ = 0;
    };

    // strict: a multipart type must carry a boundary parameter
    ContentType(char const* data, std::size_t size, bool strict);

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const override;

    Type const& type() const { return type_; }
    Params const& params() const { return params_; }
    Params& params() { return params_; }
    bool multipart() const { return type_.main("multipart"); }
    bool applicationZip() const;
    // a default file name for a few common types, or null
    char const* defaultName() const;

private:
    Type type_;
    Params params_;
};

class ContentDisposition : public HeaderField {
public:
    class Setting {
    public:
        Setting(char const* data, std::size_t size);
        virtual ~Setting() = default;
        char const* data() const { return text_; }
        std::size_t length() const { return length_; }
        std::size_t size() const { return size_; }
        std::string str() const { return std::string(text_, length_); }

    private:
        char const* text_ = nullptr;
        std::size_t length_ = 0;
        std::size_t size_ = 0;
    };

    ContentDisposition(char const* data, std::size_t size);

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const override;

    Setting const& setting() const { return setting_; }
    Params const& params() const { return params_; }
    Params& params() { return params_; }

private:
    Setting setting_;
    Params params_;
};

// The transfer encoding of a body: 7bit when the field is absent or names no known one.
class ContentTransferEncoding : public HeaderField {
public:
    enum Kind : int {
        QuotedPrintable = QuotedPrintableKind,
        Base64 = Base64Kind,
        EightBit = EightBitKind,
        SevenBit = SevenBitKind,
        Binary = BinaryKind,
    };

    explicit ContentTransferEncoding(Kind kind = SevenBit) : kind_(kind) {}
    explicit ContentTransferEncoding(Object const& object);
    explicit ContentTransferEncoding(Header const& header);
    explicit ContentTransferEncoding(Header const* header);

    // the kind the header names; 7bit on any failure
    static Kind extract(Header const& header);
    // the header names an encoding of its own ("x-" and a token, RFC 2045 6.3), which we
    // cannot decode
    static bool privateLabel(Header const& header);
    // throws "unknown transfer encoding"
    static Kind parse(char const* data, std::size_t size);
    // the text starts with the name (ignoring case) and has only white space after it
    static bool equals(char const* data, std::size_t size, char const* name, std::size_t length);

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;

    Kind kind() const { return kind_; }
    char const* name() const;
    bool operator==(ContentTransferEncoding const& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// A fresh boundary: 48 characters of [0-9a-zA-Z], from one generator per thread.
class RandomBoundary {
public:
    RandomBoundary();
    virtual ~RandomBoundary() = default;
    std::string const& value() const { return value_; }

private:
    std::string value_;
};

} // namespace Tavolen::Mime
