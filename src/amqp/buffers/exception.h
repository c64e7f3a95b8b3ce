#pragma once
#include <stdexcept>
#include <string>

namespace AMQP {

// Base of the errors that this library raises itself.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string &message) : std::runtime_error(message) {}
};

// Malformed or unexpected input from the broker. Raised while decoding and
// caught by the connection's parse loop, which fails the connection with it.
class ProtocolException : public Exception {
public:
    explicit ProtocolException(const std::string &message) : Exception(message) {}
};

} // namespace AMQP
