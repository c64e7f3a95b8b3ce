#pragma once
#include <string>
#include <vector>

namespace Tavolen::Toolbox {

// The tokens between separator characters; runs of separators give no empty tokens.
class Tokenize : public std::vector<std::string> {
public:
    Tokenize(std::string const& text, std::string const& separators, bool trim = false) {
        size_t pos = text.find_first_not_of(separators);
        while (pos != std::string::npos) {
            size_t end = text.find_first_of(separators, pos);
            std::string token = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            if (trim) {
                size_t last = token.find_last_not_of(' ');
                token.erase(last == std::string::npos ? 0 : last + 1);
                size_t first = token.find_first_not_of(' ');
                token.erase(0, first == std::string::npos ? token.size() : first);
            }
            push_back(std::move(token));
            if (end == std::string::npos) break;
            pos = text.find_first_not_of(separators, end + 1);
        }
    }
    virtual ~Tokenize() = default;
};

} // namespace Tavolen::Toolbox
