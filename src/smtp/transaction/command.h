#pragma once
// One SMTP command line as the server reads it, parsed in place: the verb, the
// argument, the address in angle brackets after a colon and the ESMTP parameters
// behind it.
#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace Email {
class Address;
}

namespace Smtp {

class Command {
public:
    // Parses a NUL-terminated line (line end removed) of the given size, writing NUL
    // bytes into it: after parsing, the verb is the text at the start of the line.
    // Never throws for bad input: an address that does not parse only sets invalid().
    // With strict, the address must be a complete, well-formed address; otherwise any
    // text with an "@" and a usable host name will do.
    Command(char* line, std::size_t size, bool strict);
    Command(Command const&) = delete;
    Command& operator=(Command const&) = delete;
    virtual ~Command() = default;

    char const* verb() const { return line_; }
    // the text after the verb and its white space; null without one
    char const* argument() const { return argument_; }
    // the line's length as delivered
    std::size_t size() const { return size_; }
    // null when the command has none ("<>" included)
    std::shared_ptr<Email::Address> const& address() const { return address_; }
    // an address text was present but did not parse
    bool invalid() const { return invalid_; }
    // the names as written
    std::map<std::string, std::string> const& parameters() const { return parameters_; }

    // the value of the parameter of this name in any letter case (one written exactly
    // so first); null without one
    char const* operator[](std::string const& name) const;

private:
    void parse(char* end);
    void parameters(char const* from, char const* end);
    void email(char const* text, std::size_t size, bool strict);

    char* line_;
    char const* argument_ = nullptr;
    std::size_t size_;
    std::shared_ptr<Email::Address> address_;
    bool invalid_ = false;
    std::map<std::string, std::string> parameters_;
    bool strict_;
};

} // namespace Smtp
