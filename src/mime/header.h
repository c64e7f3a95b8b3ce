#pragma once
// Header lines: views of name, colon and value in the parsed message or in texts the
// header made itself, found by name without regard to case and changed in place.
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include "mime/capabilities.h"

namespace Tavolen::Mime {

class ContentID;
class ContentType;
class ContentDisposition;
class ContentTransferEncoding;
class DateTime;
class AuthenticationResults;
class DkimHeader;
class DkimSignature;

// A malformed line or a missing delimiter: skip() bytes are stepped over to resume.
class ParseError : public std::runtime_error {
public:
    ParseError(char const* message, std::size_t skip) : std::runtime_error(message), skip_(skip) {}
    std::size_t skip() const { return skip_; }

private:
    std::size_t skip_;
};

// Ends the parse of a message ("Empty header").
class FatalError : public std::runtime_error {
public:
    FatalError() : std::runtime_error("Empty header") {}
};

// The empty line that ends a header section: 2 bytes (CR LF), 1 (LF) or 0 (no bytes left).
class EmptyLine : public std::runtime_error {
public:
    EmptyLine(char const* position, std::size_t length);
    char const* position() const { return position_; }
    std::size_t size() const { return size_; }

private:
    char const* position_;
    std::size_t size_;
};

// A text view: a pointer and a length; owns nothing.
class String {
public:
    String() = default;
    String(char const* data, std::size_t size) : data_(data), size_(size) {}
    virtual ~String() = default;
    char const* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::string str() const { return std::string(data_ ? data_ : "", size_); }

protected:
    char const* data_ = "";
    std::size_t size_ = 0;
};

// A view compared without regard to ASCII case.
class IString : public String {
public:
    using String::String;
    bool operator==(char const* text) const;
    bool equals(char const* data, std::size_t size) const;
    bool equals(String const& other) const { return equals(other.data(), other.size()); }
};

class Key : public IString {
public:
    using IString::IString;
    bool matches(std::initializer_list<char const*> const& names) const;
    // To, Cc, Bcc, Reply-To and their Resent- forms: lists of addresses and groups
    bool containsTargets() const;
};

// The raw text of a value: folded line breaks included, trailing white space excluded.
class Value : public IString {
public:
    using IString::IString;
};

Value const& empty_value();
std::string const& empty_string();

class Line : public String, public Encodable {
public:
    class ExtKey : public Key {
    public:
        // throws EmptyLine at the end of a header section, ParseError for a malformed line
        ExtKey(char const* data, std::size_t size);
        explicit ExtKey(char const* text);
        // name, colon and the blanks after it
        std::size_t consumed() const { return consumed_; }

    private:
        std::size_t consumed_ = 0;
    };

    class ExtValue : public Value {
    public:
        ExtValue(Key const& key, char const* data, std::size_t size);
        ExtValue(Key const& key, char const* text);
        Key const& key() const { return *key_; }
        // the value with its continuation lines and its line end
        std::size_t consumed() const { return consumed_; }

    private:
        friend class Line;
        Key const* key_;
        std::size_t consumed_ = 0;
    };

    Line(char const* data, std::size_t size);
    explicit Line(char const* text);
    Line(Line const& other);
    Line& operator=(Line const& other);

    // parses the line again from a NUL-terminated text, which it views from then on
    void set(char const* text);

    ExtKey const& key() const { return key_; }
    ExtValue const& value() const { return value_; }
    using String::str;
    using Encodable::str;

    // the line for the next hop: unchanged when it can stay, else re-encoded
    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
    // whether encode writes the line as it stands (its line ends aside): no 8-bit text
    // for a 7-bit hop, no line past the hop's limit
    bool unchanged(Capabilities const& capabilities) const;
    // whether the value parses as its field
    bool valid() const;

private:
    std::size_t encodeValue(Filter::LineLength* out, Capabilities const& capabilities, bool persistent) const;

    ExtKey key_;
    ExtValue value_;
};

class Header;

class HeaderIterator : public Encodable {
public:
    HeaderIterator(Header const* header, std::size_t index, String filter = String())
        : header_(header), index_(index), filter_(filter) {}
    bool valid() const;
    Line const& operator*() const;
    Line const* operator->() const { return &**this; }
    Key const& key() const { return (**this).key(); }
    Value const& value() const { return (**this).value(); }
    HeaderIterator& operator++();
    HeaderIterator operator++(int);
    bool operator==(HeaderIterator const& other) const;
    bool operator!=(HeaderIterator const& other) const { return !(*this == other); }
    std::size_t index() const { return index_; }
    String const& filter() const { return filter_; }

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;

private:
    Header const* header_;
    std::size_t index_;
    String filter_;
};

class ReverseHeaderIterator : public Encodable {
public:
    ReverseHeaderIterator(Header const* header, std::size_t index, String filter = String())
        : header_(header), index_(index), filter_(filter) {}
    bool valid() const;
    Line const& line() const;
    Line const& operator*() const { return line(); }
    Line const* operator->() const { return &line(); }
    Key const& key() const { return line().key(); }
    Value const& value() const { return line().value(); }
    ReverseHeaderIterator& operator++();
    ReverseHeaderIterator operator++(int);
    bool operator==(ReverseHeaderIterator const& other) const;
    bool operator!=(ReverseHeaderIterator const& other) const { return !(*this == other); }

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;

private:
    Header const* header_;
    std::size_t index_;
    String filter_;
};

class Header : public Encodable {
public:
    Header() = default;

    std::size_t size() const { return lines_.size(); }
    Line const& operator[](std::size_t index) const { return lines_[index]; }
    std::vector<Line> const& lines() const { return lines_; }

    Value const& get(char const* name) const;
    bool contains(char const* name) const;
    bool contains(String const& name) const;
    bool contains(Key const& key, Value const& value) const;
    std::vector<Value> all(char const* name) const;
    std::vector<Value> all(String const& name) const;

    HeaderIterator begin() const { return HeaderIterator(this, 0); }
    HeaderIterator end() const { return HeaderIterator(this, lines_.size()); }
    ReverseHeaderIterator rbegin() const { return ReverseHeaderIterator(this, 0); }
    ReverseHeaderIterator rend() const { return ReverseHeaderIterator(this, lines_.size()); }
    // the name is kept as a pointer by the iterator: keep it alive while it is used
    HeaderIterator find(char const* name) const;
    HeaderIterator find(String const& name) const;
    ReverseHeaderIterator rfind(char const* name) const;
    ReverseHeaderIterator rfind(String const& name) const;

    bool covers(Header const& other) const;
    bool matches(Header const& other) const { return covers(other) && other.covers(*this); }
    bool valid() const;
    bool sevenbit() const;
    bool eightbit() const { return !sevenbit(); }
    // every line goes to the hop as it stands (Line::unchanged)
    bool unchanged(Capabilities const& capabilities) const;
    bool multipart() const;
    // the content is text: a text type, or no type that parses (text/plain, RFC 2045 5.2)
    bool text() const;

    // a copy of the text in the store, valid while the store lives
    char const* preserve(char const* text);

    Header& set(char const* name, HeaderField const& field);
    Header& set(DateTime const& field);
    Header& set(ContentID const& field);
    Header& set(ContentType const& field);
    Header& set(ContentDisposition const& field);
    Header& set(ContentTransferEncoding const& field);
    Header& set(HeaderIterator const& it, HeaderField const& field);
    Header& append(char const* name, HeaderField const& field);
    Header& prepend(char const* name, HeaderField const& field);

    // from text: known names are parsed by their field class and written in canonical
    // form; other names, and texts that do not parse, are stored as folded text. Line
    // ends in the text never start a new line.
    Header& set(char const* name, char const* text);
    Header& set(HeaderIterator const& it, char const* text);
    Header& append(char const* name, char const* text);
    Header& prepend(char const* name, char const* text);

    Header& remove(char const* name);
    Header& remove(std::size_t index);
    HeaderIterator remove(HeaderIterator const& it);
    Header& remove(std::function<bool(Line const&)> const& predicate);
    Header& sort(Key const& key, std::function<bool(Value const&, Value const&)> const& less);
    Header& sort(std::function<bool(Line const&, Line const&)> const& less);
    // orders the DKIM-Signature lines that parse among the places they hold; other
    // lines do not move
    Header& sort(std::function<bool(DkimSignature const&, DkimSignature const&)> const& less);
    // a new DKIM-Signature line on top, folded
    Header& prepend(DkimHeader const& header);
    // a new Authentication-Results line on top, folded
    Header& prepend(AuthenticationResults const& field);

    // every line for the next hop, then the empty line
    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
    // the text of a new line (name, ": ", the encoded field or value, CR LF), kept in
    // the store
    char const* encode(Key const& key, HeaderField const& field);
    char const* encode(Key const& key, Value const& value);

protected:
    // the bytes of the empty line that ended a parsed header (empty when none)
    String ending_;
    std::vector<Line> lines_;

private:
    char const* store(std::string text);
    enum class Place { Set, Append, Prepend };
    // applies a text through the dispatch table; false when the name is not listed or
    // its field does not parse
    bool dispatch(Place place, char const* name, HeaderIterator const* it, char const* text);
    Header& setParsed(char const* name, char const* line);

    std::vector<std::shared_ptr<std::string>> store_;
};

} // namespace Tavolen::Mime
