#pragma once
// Text carried by a token from the scanner to the parser.
#include <string>

namespace Quillet::Internal {

class Token : public std::string {
public:
    using std::string::string;
    explicit Token(const std::string& text) : std::string(text) {}
    virtual ~Token() = default;
};

}  // namespace Quillet::Internal
