#include "amqp/tcp/address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <stdexcept>

namespace AMQP {

namespace {

// the position of a character in [begin, end), or end
char const* find(char const* begin, char const* end, char c) {
    auto* found = static_cast<char const*>(std::memchr(begin, c, static_cast<size_t>(end - begin)));
    return found ? found : end;
}

} // namespace

bool Address::icasecmp::operator()(std::string const& a, std::string const& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

Address::Address(char const* data, size_t size, Login const& fallback) : login_(fallback) {
    char const* end = data + size;
    char const* rest;
    if (size >= 8 && std::memcmp(data, "amqps://", 8) == 0) {
        secure_ = true;
        port_ = 5671;
        rest = data + 8;
    } else if (size >= 7 && std::memcmp(data, "amqp://", 7) == 0) {
        rest = data + 7;
    } else {
        throw std::runtime_error("AMQP address should start with \"amqp://\" or \"amqps://\"");
    }

    // the first '@' anywhere ends the login part
    if (char const* at = find(rest, end, '@'); at != end) {
        char const* colon = find(rest, at, ':');
        std::string user(rest, colon);
        std::string password = colon == at ? std::string() : std::string(colon + 1, at);
        login_ = Login(std::move(user), std::move(password));
        rest = at + 1;
    }

    char const* slash = find(rest, end, '/');
    char const* question = find(slash == end ? rest : slash, end, '?');

    if (question != end && question + 1 < end) {
        char const* pair = question + 1;
        while (pair <= end) {
            char const* next = find(pair, end, '&');
            char const* equals = find(pair, next, '=');
            if (equals != next) {
                std::string name(pair, equals), value(equals + 1, next);
                auto found = options_.find(name);
                if (found != options_.end()) found->second = std::move(value);
                else options_.emplace(std::move(name), std::move(value));
            }
            if (next == end) break;
            pair = next + 1;
        }
    }

    if (slash != end && slash + 1 < end) vhost_.assign(slash + 1, question);

    char const* hostEnd = slash != end ? slash : question;
    char const* colon = find(rest, hostEnd, ':');
    hostname_.assign(rest, colon);
    if (colon != hostEnd) {
        std::string port(colon + 1, hostEnd);
        port_ = static_cast<uint16_t>(std::strtol(port.c_str(), nullptr, 10));
    }
}

Address::Address(char const* text, Login const& fallback) : Address(text, std::strlen(text), fallback) {}

char const* Address::option(char const* name) const {
    auto found = options_.find(name);
    return found == options_.end() ? nullptr : found->second.c_str();
}

int32_t Address::option(char const* name, int32_t fallback) const {
    char const* value = option(name);
    return value ? static_cast<int32_t>(std::atoll(value)) : fallback;
}

std::string Address::text(bool mask) const {
    std::string out = secure_ ? "amqps://" : "amqp://";
    if (!login_.user().empty() || !login_.password().empty()) {
        out += login_.user();
        out += ':';
        out += mask ? std::string("****") : login_.password();
        out += '@';
    }
    out += hostname_;
    if (port_ != (secure_ ? 5671 : 5672)) out += ':' + std::to_string(port_);
    // without a '/' the virtual host stays "/", also when options follow
    if (vhost_ != "/") out += '/' + vhost_;
    char separator = '?';
    for (auto const& [name, value] : options_) {
        out += separator;
        out += name + '=' + value;
        separator = '&';
    }
    return out;
}

std::string Address::str() const { return text(false); }
std::string Address::masked() const { return text(true); }

std::ostream& operator<<(std::ostream& stream, Address const& address) { return stream << address.masked(); }

ConnectionOrder::ConnectionOrder(char const* text) {
    if (!text) return;
    if (std::strcmp(text, "random") == 0) order_ = random;
    else if (std::strcmp(text, "ascending") == 0 || std::strcmp(text, "asc") == 0) order_ = ascending;
    else if (std::strcmp(text, "descending") == 0 || std::strcmp(text, "desc") == 0) order_ = descending;
}

namespace {

bool before(addrinfo const* a, addrinfo const* b) {
    if (a->ai_family != b->ai_family) return a->ai_family < b->ai_family;
    if (a->ai_family == AF_INET) {
        auto x = ntohl(reinterpret_cast<sockaddr_in const*>(a->ai_addr)->sin_addr.s_addr);
        auto y = ntohl(reinterpret_cast<sockaddr_in const*>(b->ai_addr)->sin_addr.s_addr);
        return x < y;
    }
    if (a->ai_family == AF_INET6) {
        auto const* x = reinterpret_cast<sockaddr_in6 const*>(a->ai_addr)->sin6_addr.s6_addr;
        auto const* y = reinterpret_cast<sockaddr_in6 const*>(b->ai_addr)->sin6_addr.s6_addr;
        return std::memcmp(x, y, 16) < 0;
    }
    return false;
}

} // namespace

AddressInfo::AddressInfo(char const* hostname, uint16_t port, ConnectionOrder const& order) {
    std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int result = getaddrinfo(hostname, service.c_str(), &hints, &head_);
    if (result != 0) throw std::runtime_error(gai_strerror(result));
    for (addrinfo* entry = head_; entry; entry = entry->ai_next) entries_.push_back(entry);
    switch (order.order()) {
    case ConnectionOrder::standard:
        break;
    case ConnectionOrder::random: {
        std::random_device device;
        std::mt19937 generator(device());
        std::shuffle(entries_.begin(), entries_.end(), generator);
        break;
    }
    case ConnectionOrder::ascending:
        std::sort(entries_.begin(), entries_.end(), before);
        break;
    case ConnectionOrder::descending:
        std::sort(entries_.begin(), entries_.end(), before);
        std::reverse(entries_.begin(), entries_.end());
        break;
    }
}

AddressInfo::~AddressInfo() {
    if (head_) freeaddrinfo(head_);
}

} // namespace AMQP
