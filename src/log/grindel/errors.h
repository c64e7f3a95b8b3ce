#pragma once
// The errors of the record-file library.
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Grindel {

// found while reading a file
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class OpenError : public ReadError {
public:
    OpenError(int error, char const* path, char const* mode)
        : ReadError(std::string("failed to open file ") + path + " in " + mode + " mode: " + std::strerror(error)) {}
};

class HeaderError : public ReadError {
public:
    HeaderError() : ReadError("invalid or malformed grindel header") {}
};

class EofError : public ReadError {
public:
    EofError() : ReadError("unexpected EOF") {}
};

class InvalidError : public ReadError {
public:
    InvalidError() : ReadError("invalid input data") {}
};

// the system's text for the current error number
class SystemError : public std::runtime_error {
public:
    SystemError() : std::runtime_error(std::strerror(errno)) {}
};

class SizeError : public std::runtime_error {
public:
    SizeError() : std::runtime_error("input is too big") {}
};

// the regular end of the records of a range; no ReadError
class Eof : public std::runtime_error {
public:
    Eof() : std::runtime_error("EOF") {}
};

} // namespace Grindel
