#pragma once
// The two errors of the template language.
#include <stdexcept>
#include <string>

namespace Quillet {

// Thrown while a template is built: "Compile error at line N: message", or
// "Compile error: message" when no line is known (line -1).
class CompileError : public std::runtime_error {
public:
    CompileError(const std::string& message, int line);
    explicit CompileError(const std::string& message);

    int line() const { return _line; }

private:
    int _line;
};

// Thrown while a template runs: "RunTimeError: message".
class RunTimeError : public std::runtime_error {
public:
    explicit RunTimeError(const std::string& message);
};

}  // namespace Quillet
