#pragma once
// Parameter lists of Content-Type and Content-Disposition ("; name=value" items) with
// RFC 2231 continuations and charsets: parsed, looked up, changed and written back, long
// values split into numbered sections.
#include <memory>
#include <string>
#include <vector>
#include "mime/capabilities.h"
#include "mime/filter/sinks.h"
#include "mime/filter/text.h"
#include "mime/tokens.h"

namespace Tavolen::Filter {

// Percent encoding of RFC 2231 values: everything but printable ASCII outside the
// special set becomes "%" and two lower-case hexadecimal digits.
class Rfc2231 : public HexEncode {
public:
    static constexpr char specials[] = " *'%()<>@,;:\\\"/[]?=";
    explicit Rfc2231(Result* next) : HexEncode(next, specials) {}
};

} // namespace Tavolen::Filter

namespace Tavolen::Mime {

// Marks a syntax element that must be present.
class Require {
public:
    virtual ~Require() = default;
};

// A parameter name with its RFC 2231 suffix ("*", "*N" or "*N*"). The name is not
// copied: it points into the parsed text, or at the name a parameter was built from,
// which must outlive the parameter (callers pass constants such as "boundary").
class ParamKey {
public:
    // throws "invalid parameter key" when no name starts at data
    ParamKey(char const* data, std::size_t size);
    virtual ~ParamKey() = default;

    char const* name() const { return name_; }
    std::size_t length() const { return length_; }
    bool section() const { return section_; }
    bool extended() const { return extended_; }
    std::uint64_t number() const { return number_; }
    // characters consumed: the offset where "=" is expected
    std::size_t size() const { return consumed_; }
    // same name, ignoring case
    bool matches(char const* name, std::size_t length) const;

private:
    char const* name_;
    std::size_t length_ = 0;
    bool section_ = false;
    bool extended_ = false;
    std::uint64_t number_ = 0;
    std::size_t consumed_ = 0;
};

class ParamValue {
public:
    ParamValue(ParamKey const& key, char const* data, std::size_t size, bool strict);
    explicit ParamValue(std::string value) : value_(std::move(value)) {}
    virtual ~ParamValue() = default;
    std::string const& value() const { return value_; }
    std::string& value() { return value_; }
    std::size_t size() const { return consumed_; }

private:
    std::string value_;
    std::size_t consumed_ = 0;
};

// "charset'language'data" of an extended value
class ParamCharset {
public:
    ParamCharset(char const* data, std::size_t size);
    virtual ~ParamCharset() = default;
    std::string const& charset() const { return charset_; }
    char const* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::string charset_;
    char const* data_;
    std::size_t size_;
};

// Percent decoding and charset conversion of an extended value into a text; the state of
// a "%" and of an unfinished character carries over from one section to the next.
class ParamDecoder {
public:
    ParamDecoder(std::string* target, char const* charset);
    virtual ~ParamDecoder() = default;
    void process(char const* data, std::size_t size) { hex_.process(data, size, false); }
    // text that is appended unconverted
    void append(char const* data, std::size_t size) { target_->append(data, size); }

private:
    std::string* target_;
    Filter::String string_;
    Filter::Charset charset_;
    Filter::HexDecode hex_;
};

class Param : public Encodable {
public:
    // parses "name=value"
    Param(char const* data, std::size_t size, bool strict);
    // from a name (kept as a pointer: pass a constant) and a decoded value; throws
    // "invalid key" when the name is not a complete plain key
    Param(char const* name, char const* value, std::size_t size);
    Param(char const* name, std::string value);

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const override;

    ParamKey const& key() const { return key_; }
    std::string name() const { return std::string(key_.name(), key_.length()); }
    std::string const& value() const { return value_.value(); }
    void value(std::string value) { value_.value() = std::move(value); }
    std::size_t size() const { return key_.size() + 1 + value_.size(); }

private:
    friend class PartialParams;
    std::size_t write(Filter::Result* result, std::uint64_t limit, bool persistent) const;

    ParamKey key_;
    Require equals_;
    ParamValue value_;
};

class Params : public Encodable {
public:
    Params() = default;
    // Never fails as a whole: a malformed parameter is skipped to the next ";", a
    // missing ";" ends the list. strict selects the strict grammar of bare values.
    Params(char const* data, std::size_t size, bool strict);

    // the first parameter of that name (ignoring case), or empty
    std::shared_ptr<Param> parameter(char const* name) const;
    // its value, or an empty text (valid while this object lives)
    std::string const& get(char const* name) const;
    // replaces the value of the parameter of that name, or appends a new one; false
    // when the name is invalid. The name is kept as a pointer: pass a constant.
    bool set(char const* name, char const* value);
    bool set(char const* name, std::string const& value);

    std::vector<std::shared_ptr<Param>> const& parameters() const { return list_; }
    bool empty() const { return list_.empty(); }

    // every parameter as "; " and the parameter
    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const override;

private:
    // appends the parameters made of RFC 2231 sections
    void join(std::vector<std::shared_ptr<Param>>& sections);

    std::vector<std::shared_ptr<Param>> list_;
};

// Writes the value bytes of one parameter, starting a new section ("; " line break and
// the next key) when a line would pass the limit. Its destructor closes a quoted value.
class ParamSplitter : public Filter::Filter {
public:
    ParamSplitter(Filter::Result* output, ParamKey const& key, Formatting const& formatting, std::uint64_t limit,
                  bool split);
    ~ParamSplitter() override;
    using Filter::Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;
    // ends the current section and writes the key of the next one
    std::size_t nextline(bool persistent);
    // writes the key of the first section
    std::size_t start();

private:
    std::size_t header();
    std::size_t cost(unsigned char c) const;

    ParamKey const& key_;
    Formatting formatting_;
    std::uint64_t limit_;
    bool split_;
    std::uint64_t section_ = 0;
    std::uint64_t column_ = 0;
    bool filled_ = false;  // the current section has a value byte
    bool quoted_;
    bool extended_;
};

} // namespace Tavolen::Mime
