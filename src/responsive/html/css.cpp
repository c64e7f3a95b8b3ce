#include "responsive/html/css.h"
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <strings.h>

namespace Tavolen::CSS {

void Block::append(char const* text, size_t length) {
    if (!text || !length) return;
    Scanner scanner(text, length);
    Block* receiver = this;
    while (int token = scanner.next()) {
        Block* next = receiver->process(token, scanner.text(), scanner.length());
        receiver = next ? next : this;
    }
}

Lowercase& Lowercase::operator=(std::string const& text) {
    std::string::clear();
    return append(text.data(), text.size());
}

Lowercase& Lowercase::append(char const* text, size_t length) {
    for (size_t i = 0; i < length; ++i) push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
    return *this;
}

std::string String(char const* text, size_t length) {
    std::string result;
    if (length < 2) return result;
    size_t end = length - 1;
    size_t i = 1;
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    while (i < end) {
        char c = text[i];
        if (c != '\\') {
            result.push_back(c);
            ++i;
            continue;
        }
        ++i;
        if (i >= end) break;
        if (hex(text[i])) {
            uint32_t value = 0;
            size_t digits = 0;
            while (i < end && digits < 6 && hex(text[i])) {
                value = value * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(text[i]))
                                                               ? text[i] - '0'
                                                               : std::tolower(static_cast<unsigned char>(text[i])) - 'a' + 10);
                ++i;
                ++digits;
            }
            if (i < end && text[i] == ' ') ++i;
            if (value & 0xFF) result.push_back(static_cast<char>(value & 0xFF));
            continue;
        }
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // any other escaped character is read normally
    }
    return result;
}

Block* Identifier::process(int token, char const* text, size_t length) {
    if (token != Token::IDENT) return nullptr;
    Lowercase::append(text, length);
    return this;
}

// ---- declarations -----------------------------------------------------------------------

void Declaration::finish() {
    _finished = true;
    if (!_value.empty() && _value.back() == ' ') _value.pop_back();
}

Block* Declaration::process(int token, char const* text, size_t length) {
    if (_finished) return nullptr;
    switch (token) {
    case ':':
        if (!_value.empty()) _value.append(text, length);
        return this;
    case ';':
        finish();
        return this;
    case '}':
        finish();
        return nullptr;
    case Token::S:
        if (!_value.empty() && _value.back() != ' ') _value.push_back(' ');
        return this;
    case Token::IMPORTANT_SYM:
        _important = true;
        return this;
    default:
        _value.append(text, length);
        return this;
    }
}

std::string Declaration::toString() const { return _important ? _value + "!important" : _value; }

Declarations::Declarations(std::string const& text) {
    if (!text.empty()) append(text.data(), text.size());
}

Block* Declarations::process(int token, char const* text, size_t length) {
    if (_current && _current->process(token, text, length)) return this;
    if (token == '}') {
        _current = nullptr;
        return nullptr;
    }
    if (token == Token::IDENT) {
        Lowercase name;
        name.append(text, length);
        _declarations.erase(name);
        _current = &_declarations[name];
        return this;
    }
    return this;
}

std::string Declarations::toString() const {
    std::string result;
    for (auto const& [name, declaration] : _declarations) {
        result += name;
        result += ':';
        result += declaration.toString();
        result += ';';
    }
    return result;
}

// ---- imports and at-rules ---------------------------------------------------------------

Block* Import::process(int token, char const*, size_t) {
    if (_finished) return nullptr;
    if (token == ';') _finished = true;
    return this;
}

Block* AtBlock::process(int token, char const* text, size_t length) {
    if (_depth == -1) return nullptr;
    _text.append(text, length);
    if (token == '{') {
        ++_depth;
    } else if (token == '}') {
        _depth = _depth == 1 || _depth == 0 ? -1 : _depth - 1;
    } else if (token == ';' && _depth <= 0) {
        _depth = -1;
    }
    return this;
}

// ---- helpers ----------------------------------------------------------------------------

Base::Base(std::string const& property) {
    size_t dash = property.find('-');
    if (dash == std::string::npos) throw std::runtime_error("this is not a partial element");
    if (strncasecmp(property.c_str(), "padding-", 8) != 0 && strncasecmp(property.c_str(), "margin-", 7) != 0)
        throw std::runtime_error("not a padding or margin property");
    assign(property, 0, dash);
}

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
} // namespace

bool includesWord(std::string const& value, std::string const& word) {
    if (word.empty()) return false;
    for (char c : word)
        if (blank(c)) return false;
    size_t position = 0;
    while (position < value.size()) {
        while (position < value.size() && blank(value[position])) ++position;
        size_t end = position;
        while (end < value.size() && !blank(value[end])) ++end;
        if (end > position && value.compare(position, end - position, word) == 0) return true;
        position = end;
    }
    return false;
}

bool dashMatch(std::string const& value, std::string const& prefix) {
    if (value == prefix) return true;
    return value.size() > prefix.size() && value.compare(0, prefix.size(), prefix) == 0 && value[prefix.size()] == '-';
}

} // namespace Tavolen::CSS
