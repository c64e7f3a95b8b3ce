/*
 * Composes each exception's whole text in the base class initializer, so what() already carries
 * the prefix and callers pass only the bare message.
 */
#include "template/errors.h"

namespace Quillet {

CompileError::CompileError(const std::string& message, int line)
    : std::runtime_error("Compile error at line " + std::to_string(line) + ": " + message), _line(line) {}

CompileError::CompileError(const std::string& message)
    : std::runtime_error("Compile error: " + message), _line(-1) {}

RunTimeError::RunTimeError(const std::string& message) : std::runtime_error("RunTimeError: " + message) {}

}  // namespace Quillet
