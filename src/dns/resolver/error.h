#pragma once
// The kinds of DNS failure and the exceptions that carry them.
#include <stdexcept>
#include <string>

struct addrinfo;

namespace Tavolen::Dns {

// What went wrong with a lookup. The value 0 is never a failure: users keep it
// for "no error".
enum Error : int {
    Temporary = 1,
    NxDomain = 2,
    NoRecords = 3,
    System = 4,
    Unknown = 5,
};

// "Temporary Error", "Hostname does not exist", ...; "Unknown Error" for any
// value outside 1 to 4
char const* errorText(Error error);

class Exception : public std::runtime_error {
public:
    explicit Exception(Error const& error);
    Exception(std::string const& message, Error error);
    Exception(char const* message, Error error);
    ~Exception() override = default;

    virtual Error type() const { return Error(error_); }
    virtual bool temporary() const { return false; }
    virtual bool nxdomain() const { return false; }

protected:
    int error_;
};

// A result code of getaddrinfo or getnameinfo.
class GaiException : public Exception {
public:
    // releases the list (when not null) with freeaddrinfo
    GaiException(int code, addrinfo* list);

    Error type() const override;
    bool temporary() const override;
    bool nxdomain() const override;
    int code() const { return code_; }

private:
    int code_;
};

// A DNS response code.
class RcodeException : public Exception {
public:
    explicit RcodeException(int rcode);

    Error type() const override;
    // FORMERR, SERVFAIL, NOTIMP and REFUSED
    bool temporary() const override { return transient(rcode_); }
    static bool transient(int rcode);
    bool nxdomain() const override { return rcode_ == 3; }
    int rcode() const { return rcode_; }

private:
    int rcode_;
};

// No answer in time.
class TimeoutException : public Exception {
public:
    TimeoutException();

    bool temporary() const override { return true; }
};

// A name that the internationalised-name library refused.
class IdnException : public Exception {
public:
    explicit IdnException(char const* message);

    Error type() const override { return Unknown; }
};

} // namespace Tavolen::Dns
