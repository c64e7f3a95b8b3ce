#pragma once
#include <cctype>
#include <string>

namespace Tavolen::Toolbox {

// A text without its leading and trailing white space.
class Trimmed {
public:
    explicit Trimmed(std::string const& text) {
        size_t begin = 0, end = text.size();
        while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
        while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
        text_.assign(text, begin, end - begin);
    }

    operator std::string const&() const { return text_; }
    std::string const& str() const { return text_; }

private:
    std::string text_;
};

} // namespace Tavolen::Toolbox
