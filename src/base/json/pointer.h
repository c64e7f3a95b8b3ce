#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace Tavolen::JSON {

class Value;

// A JSON Pointer: a list of reference tokens; no tokens address the whole document.
class Pointer {
public:
    // One reference token, without its slash and with its escapes resolved.
    class Part {
    public:
        // the largest index that a token may name: arrays are never grown beyond it
        static constexpr int limit = 999999;

        // from the token's text, leading slash included; throws "Invalid JSON pointer"
        Part(char const* text, size_t length);
        Part(Part const&) = default;
        Part(Part&&) noexcept = default;
        Part& operator=(Part const&) = default;
        Part& operator=(Part&&) noexcept = default;
        virtual ~Part() = default;

        // a token as it is (no slash, no escapes)
        static Part token(std::string text);

        std::string const& str() const { return token_; }
        // the token as an array index (at most `limit`), or -1
        int index() const;
        // whether the token is written as an index but lies past `limit`
        bool oversized() const;
        // whether the token asks for an array as its container (an index or "-")
        bool wantsArray() const;

        Value apply(Value const& value) const;
        bool match(Value const& value) const;
        // match and apply in one look-up: whether the place exists, and its value
        bool step(Value const& value, Value& result) const;
        void replace(char const* from, size_t fromsize, char const* to, size_t tosize);

    private:
        Part() = default;
        std::string token_;
    };

    Pointer() = default;
    Pointer(char const* text, size_t length);
    explicit Pointer(char const* text);
    explicit Pointer(std::string const& text);
    Pointer(Pointer const&) = default;
    Pointer(Pointer&&) noexcept = default;
    Pointer& operator=(Pointer const&) = default;
    Pointer& operator=(Pointer&&) noexcept = default;
    virtual ~Pointer() = default;

    std::vector<Part> const& parts() const { return parts_; }
    bool empty() const { return parts_.empty(); }

    Value apply(Value const& document) const;
    bool match(Value const& document) const;
    // match and apply in one walk
    bool resolve(Value const& document, Value& result) const;

    // the pointer without its last token, and the pointer with one more token
    Pointer parent() const;
    Pointer child(std::string token) const;
    // the pointer text, with escapes
    std::string str() const;

private:
    std::vector<Part> parts_;
};

} // namespace Tavolen::JSON
