#pragma once
// What the web tests share: a settable clock, the schema on a test database, a raw HTTP
// exchange over loopback, and a bounded wait.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include "../support/freeport.h"
#include "database/tables.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "web/context/sessions.h"

namespace WebTesting {

class ManualClock : public Web::Clock {
public:
    explicit ManualClock(double start = 1.7e9) : now_(start) {}
    double now() const override { return now_.load(); }
    void set(double value) { now_.store(value); }
    void advance(double seconds) { now_.store(now_.load() + seconds); }

private:
    std::atomic<double> now_;
};

// the program's tables on the database, with empty sessions and rest_tokens
inline void prepare(std::string const& dsn) {
    {
        Database::Tables tables{Tavolen::Sql::Dsn(dsn)};
        tables.create();
    }
    Tavolen::Sql::Connection connection{Tavolen::Sql::Dsn(dsn)};
    connection.query("delete from sessions");
    connection.query("delete from rest_tokens");
}

// a "cookie" line with the session token, encoded as the HTTP layer writes it
inline std::string cookie(std::string const& token) {
    std::string out = "cookie: session=";
    for (char c : token) {
        if (c == '+') out += "%2B";
        else if (c == '/') out += "%2F";
        else if (c == '=') out += "%3D";
        else out.push_back(c);
    }
    return out + "\r\n";
}

// waits (at most the seconds) until the condition holds
inline bool eventually(std::function<bool()> const& condition, double seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// a free TCP port on 127.0.0.1 (outside the ephemeral range: see freeport.h)
inline int freePort() {
    return Testing::freePort();
}

// sends the bytes and reads until the server closes or the seconds pass
inline std::string exchange(int port, std::string const& request, double seconds = 20, char const* from = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "connect failed";
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    std::string answer;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) break;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, std::size_t(n));
    }
    ::close(fd);
    return answer;
}

// the text as a form value: letters, digits, "-", "_" and "." as they are, the rest
// percent-encoded
inline std::string encoded(std::string const& text) {
    static char const hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// the status code of an answer, 0 when there is none
inline int status(std::string const& answer) {
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
    return std::atoi(answer.c_str() + 9);
}

inline std::string body(std::string const& answer) {
    std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// the value of a header line of the answer (name in lower case), empty when absent
inline std::string headerOf(std::string const& answer, std::string const& name) {
    std::size_t end = answer.find("\r\n\r\n");
    std::string head = answer.substr(0, end);
    std::size_t position = 0;
    while ((position = head.find("\r\n", position)) != std::string::npos) {
        position += 2;
        std::size_t colon = head.find(':', position);
        if (colon == std::string::npos) break;
        std::string key = head.substr(position, colon - position);
        for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (key == name) {
            std::size_t stop = head.find("\r\n", colon);
            std::string value = head.substr(colon + 1, stop == std::string::npos ? std::string::npos : stop - colon - 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            return value;
        }
    }
    return "";
}

} // namespace WebTesting
