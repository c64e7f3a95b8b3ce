#pragma once
// The CSS object model: parse objects that take tokens one at a time. `process` gives
// the block that takes the next token; inside the engine null means "refused, let the
// parent handle this token". Parsing never fails: what nothing can use is dropped.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include "responsive/html/cssscanner.h"

namespace Tavolen::CSS {

class Block {
public:
    virtual Block* process(int token, char const* text, size_t length) = 0;
    virtual std::string toString() const = 0;
    virtual ~Block() = default;

    // Runs the scanner over a text and hands every token to the current receiver,
    // starting with this block; a null answer gives the next token to this block again.
    void append(char const* text, size_t length);
    void append(std::string const& text) { append(text.data(), text.size()); }
};

// a string that lowercases (byte-wise, tolower) whatever is assigned or appended
class Lowercase : public std::string {
public:
    Lowercase() = default;
    Lowercase& operator=(std::string const& text);
    Lowercase& append(char const* text, size_t length);
};

// the value of a STRING token with its quotes removed and escapes decoded
std::string String(char const* text, size_t length);

// a class name
class Identifier : public Block, public Lowercase {
public:
    Block* process(int token, char const* text, size_t length) override;
    std::string toString() const override { return *this; }
};

class Declaration : public Block {
public:
    Block* process(int token, char const* text, size_t length) override;
    std::string toString() const override;

    std::string const& value() const { return _value; }
    bool important() const { return _important; }
    bool finished() const { return _finished; }

private:
    void finish();
    std::string _value;
    bool _finished = false;
    bool _important = false;
};

class Declarations : public Block {
public:
    Declarations() = default;
    // the declarations of a text such as a style attribute
    explicit Declarations(std::string const& text);
    Declarations(Declarations const&) = delete;
    Declarations& operator=(Declarations const&) = delete;

    Block* process(int token, char const* text, size_t length) override;
    std::string toString() const override;

    std::map<std::string, Declaration> const& declarations() const { return _declarations; }

private:
    std::map<std::string, Declaration> _declarations;
    Declaration* _current = nullptr;
};

class Import : public Block {
public:
    Block* process(int token, char const* text, size_t length) override;
    std::string toString() const override { return {}; }

private:
    bool _finished = false;
};

// an at-rule kept as written (comments removed), nested blocks included
class AtBlock : public Block {
public:
    explicit AtBlock(char const* text, size_t length) : _text(text, length) {}
    Block* process(int token, char const* text, size_t length) override;
    std::string toString() const override { return _text; }
    bool finished() const { return _depth == -1; }

private:
    std::string _text;
    int32_t _depth = 0;
};

// the base name of a partial box property ("padding-left" gives "padding"); throws for
// names that are no partial padding or margin properties
class Base : public std::string {
public:
    explicit Base(std::string const& property);
};

// true when `value` holds `word` as one of its white-space separated words
bool includesWord(std::string const& value, std::string const& word);
// true when `value` is `prefix` or begins with `prefix` and "-"
bool dashMatch(std::string const& value, std::string const& prefix);

} // namespace Tavolen::CSS
