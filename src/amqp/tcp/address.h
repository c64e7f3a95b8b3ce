#pragma once
// A broker address ("amqp://user:password@host:port/vhost?name=value&..."), the order
// in which the resolved addresses of its host are tried, and the resolution itself.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "amqp/core/login.h"

struct addrinfo;

namespace AMQP {

class Address {
public:
    // The login used when the text holds none comes from the caller; the library
    // has no account of its own. Throws std::runtime_error on an unknown scheme.
    Address(char const* data, size_t size, Login const& fallback = Login("", ""));
    explicit Address(char const* text, Login const& fallback = Login("", ""));
    explicit Address(std::string const& text, Login const& fallback = Login("", ""))
        : Address(text.data(), text.size(), fallback) {}
    Address(Address const&) = default;
    Address& operator=(Address const&) = default;
    virtual ~Address() = default;

    bool secure() const { return secure_; }
    Login const& login() const { return login_; }
    std::string const& hostname() const { return hostname_; }
    uint16_t port() const { return port_; }
    std::string const& vhost() const { return vhost_; }

    // the value of an option (names match without regard to case), null when absent
    char const* option(char const* name) const;
    // the option read as a decimal integer, or the default when absent
    int32_t option(char const* name, int32_t fallback) const;

    // the address as text, password included: never write this to a log
    std::string str() const;
    // the address as text with the password replaced by "****": for logs and displays
    std::string masked() const;

    // case-insensitive order of option names
    struct icasecmp {
        bool operator()(std::string const& a, std::string const& b) const;
    };

private:
    std::string text(bool mask) const;

    bool secure_ = false;
    Login login_;
    std::string hostname_;
    uint16_t port_ = 5672;
    std::string vhost_ = "/";
    std::map<std::string, std::string, icasecmp> options_;
};

// writes the masked form
std::ostream& operator<<(std::ostream& stream, Address const& address);

class ConnectionOrder {
public:
    enum Order : int32_t { standard, random, ascending, descending };

    explicit ConnectionOrder(char const* text = nullptr);
    ConnectionOrder(ConnectionOrder const&) = default;
    ConnectionOrder& operator=(ConnectionOrder const&) = default;
    virtual ~ConnectionOrder() = default;

    Order order() const { return order_; }

private:
    Order order_ = standard;
};

// The socket addresses of a host, in connection order. Throws std::runtime_error
// with the resolver's text when the name does not resolve.
class AddressInfo {
public:
    AddressInfo(char const* hostname, uint16_t port, ConnectionOrder const& order = ConnectionOrder());
    AddressInfo(AddressInfo const&) = delete;
    AddressInfo& operator=(AddressInfo const&) = delete;
    virtual ~AddressInfo();

    size_t size() const { return entries_.size(); }
    addrinfo const* operator[](int index) const { return entries_[static_cast<size_t>(index)]; }

private:
    addrinfo* head_ = nullptr;
    std::vector<addrinfo*> entries_;
};

} // namespace AMQP
