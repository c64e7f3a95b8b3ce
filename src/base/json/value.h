#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <libfastjson/json_object.h>

struct fjson_tokener;

namespace Tavolen::JSON {

class Pointer;
class Patch;
class Value;

// The receiving end of printed JSON: takes the text piece by piece.
class Processor {
public:
    virtual ~Processor() = default;
    virtual size_t process(char const* data, size_t size) = 0;
};

// A member name written in the program (a string literal): it lives as long as the
// program, so objects can keep its address. Only a constant can make one.
class Name {
public:
    template <size_t N>
    consteval Name(char const (&text)[N]) : text_(text) {}
    char const* c_str() const { return text_; }

private:
    char const* text_;
};

// A counted reference to one node of the JSON library; a null pointer is JSON null.
class Data {
public:
    virtual ~Data();

    fjson_type type() const;
    // a string's text, null for null, the JSON text of every other value (owned by the node)
    char const* c_str() const;
    // a string's bytes, or the JSON text ("null" for null)
    std::string str() const;
    int64_t numeric() const;
    double floating() const;
    bool boolean() const;
    size_t size() const;

    void force(fjson_type type);
    void set(char const* name, Data const& value);
    // the same for a name written in the program: the object keeps the name's address,
    // no copy of it
    void set(Name name, Data const& value);
    void unset(char const* name);

    // the node itself (no reference is taken), for calls into the library
    fjson_object* object() const { return object_; }
    // hands this handle's reference over to the caller; the handle is null afterwards
    fjson_object* release() {
        fjson_object* object = object_;
        object_ = nullptr;
        return object;
    }

protected:
    Data() = default;
    explicit Data(fjson_object* object) : object_(object) {}
    Data(Data const& that);
    Data(Data&& that) noexcept : object_(that.object_) { that.object_ = nullptr; }
    Data& operator=(Data const& that);
    Data& operator=(Data&& that) noexcept;

    // puts another node into this handle, taking over the caller's reference
    void adopt(fjson_object* object);

    fjson_object* object_ = nullptr;
};

class Value : public Data {
public:
    Value() = default;
    explicit Value(fjson_type type);
    Value(bool value);
    Value(int value);
    Value(unsigned int value);
    Value(long value);
    Value(unsigned long value);
    Value(long long value);
    Value(unsigned long long value);
    Value(double value);
    Value(char const* text);
    Value(char const* text, size_t length);
    Value(std::string const& text);
    Value(Value const& that) = default;
    Value(Value&& that) noexcept = default;
    // the part of a document at a pointer; throws when the place does not exist
    Value(Value const& document, Pointer const& pointer);
    ~Value() override;

    Value& operator=(Value const& that) = default;
    Value& operator=(Value&& that) noexcept = default;

    // a handle that takes over the caller's reference to a node
    static Value adopted(fjson_object* object);
    // a handle that takes a reference of its own to a node
    static Value shared(fjson_object* object);

    Value get(char const* name) const;
    Value operator[](char const* name) const { return get(name); }
    Value get(int index) const;
    bool contains(char const* name) const;
    bool contains(Value const& value) const;
    bool equals(Value const& other) const;
    void members(std::function<void(char const* name, Value const& value)> const& callback) const;
    Value clone(bool deep) const;
    void append(Value const& value);
    size_t dumpto(Processor& processor) const;
    size_t dumpto(Processor& processor, char* buffer, size_t size) const;
    // the spaced text of an object without its members of those names, as it would be
    // printed with them removed (the object is not changed)
    size_t dumpto(Processor& processor, std::initializer_list<char const*> left) const;

    // JSON Pointer and JSON Patch; the changing operations tell whether they changed
    // anything. add, replace and copy store independent copies of the values they put
    // in, so a document never shares a node with the patch or the place it came from.
    Value get(Pointer const& pointer) const;
    bool set(Pointer const& pointer, Value const& value);
    bool add(Pointer const& pointer, Value const& value);
    bool remove(Pointer const& pointer) const;
    bool replace(Pointer const& pointer, Value const& value);
    bool move(Pointer const& from, Pointer const& to);
    bool copy(Pointer const& from, Pointer const& to);
    bool test(Pointer const& pointer, Value const& value) const;
    bool apply(Patch const& patch);

    using Data::set;

private:
    friend class Patched;

    // the workers behind add, replace and move; `share` stores the given node itself
    bool insert(Pointer const& pointer, Value const& value, bool share) const;
    bool overwrite(Pointer const& pointer, Value const& value, bool share) const;
    bool relocate(Pointer const& from, Pointer const& to, std::function<void()> const& before) const;
};

// A whole text parsed strictly: throws std::runtime_error for text that is not one
// document (characters after it, a syntax error, a number that is not JSON: NaN,
// Infinity, or one the library would read only in part or change, or a vertical tab or
// form feed between tokens, which JSON does not take for white space). A length of 0
// with text means: up to the terminating NUL.
class Parsed {
public:
    explicit Parsed(char const* text);
    explicit Parsed(std::string const& text);
    Parsed(char const* text, size_t length);
    virtual ~Parsed() = default;

    Value const& value() const { return value_; }
    // the name of the first member that the top object gives twice (the value keeps the
    // later one), none when it gives none: found while the text is read
    std::optional<std::string> const& repeated() const { return repeated_; }

private:
    Value value_;
    std::optional<std::string> repeated_;
};

// A lenient parse that never throws: null for anything but a complete document; characters
// after the document are ignored. A length of 0 with text means: up to the terminating NUL.
Value parse(char const* text, size_t length);

class Lexer;

// A parser for documents that arrive in pieces. Any split of a text gives the same
// document (or the same error) as the whole text: an escape or a bare word cut at the
// end of a piece is held back until the next piece. After a document, only blanks and
// comments may follow until reset(); anything else sets error().
class Tokenizer {
public:
    Tokenizer();
    Tokenizer(Tokenizer const&) = delete;
    Tokenizer& operator=(Tokenizer const&) = delete;
    virtual ~Tokenizer();

    // feeds one piece (a size of 0: up to the terminating NUL); returns the document
    // when this piece completes it, else null
    Value parse(char const* data, size_t size);
    // forgets any partial document and any error
    void reset();
    // whether the text fed since the last reset holds a syntax error (or text after
    // its document)
    bool error() const { return error_; }

private:
    void after(char const* text, size_t from, size_t to);

    fjson_tokener* tokener_;
    std::unique_ptr<Lexer> lexer_;
    std::string pending_;
    bool complete_ = false;
    int after_ = 0;
    bool error_ = false;
};

} // namespace Tavolen::JSON
