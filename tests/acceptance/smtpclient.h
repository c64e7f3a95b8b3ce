#pragma once
// A blocking SMTP client of the whole server's port (127.0.0.1:2525, see stage.h), with
// one transaction in one session; every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstddef>
#include <string>

namespace Acceptance {

// a blocking SMTP client of the server's port; every wait is bounded
class Client {
public:
    Client() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(2525);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    bool connected() const { return fd_ >= 0; }

    bool send(std::string const& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += std::size_t(n);
        }
        return true;
    }

    // the next complete reply (all its lines); empty when the server closed or was silent
    // for the seconds
    std::string reply(double seconds = 120) {
        for (;;) {
            // a reply ends at a line whose code is followed by a blank
            for (std::size_t start = 0, end; (end = buffer_.find("\r\n", start)) != std::string::npos; start = end + 2) {
                if (end - start >= 4 && buffer_[start + 3] == ' ') {
                    std::string out = buffer_.substr(0, end + 2);
                    buffer_.erase(0, end + 2);
                    return out;
                }
            }
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, int(seconds * 1000)) <= 0) return {};
            char block[65536];
            ssize_t n = ::recv(fd_, block, sizeof block, 0);
            if (n <= 0) return {};
            buffer_.append(block, std::size_t(n));
        }
    }

    // the replies to n commands sent at once
    std::string replies(int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += reply();
        return out;
    }

    // the greeting, EHLO, MAIL FROM, one RCPT TO for each of the comma-separated
    // recipients and DATA: empty once the 354 is in, else what went wrong
    std::string data(std::string const& recipients) {
        if (!connected()) return "no connection";
        reply();
        int count = 0;
        std::string rcpts;
        for (std::size_t at = 0; at < recipients.size();) {
            std::size_t comma = recipients.find(',', at);
            if (comma == std::string::npos) comma = recipients.size();
            rcpts += "RCPT TO:<" + recipients.substr(at, comma - at) + ">\r\n";
            ++count;
            at = comma + 1;
        }
        send("EHLO client.accept.test\r\nMAIL FROM:<sender@accept.test>\r\n" + rcpts + "DATA\r\n");
        std::string const out = replies(count + 3);
        return out.find("354 ") == std::string::npos ? "DATA refused: " + out : std::string();
    }

    // the client goes without a word (its socket closed)
    void leave() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// one transaction in one session: its final reply after the data
inline std::string transaction(std::string const& recipients, std::string const& message) {
    Client client;
    std::string const problem = client.data(recipients);
    if (!problem.empty()) return problem;
    client.send(message + ".\r\n");
    std::string final = client.reply(300);
    client.send("QUIT\r\n");
    client.reply(10);
    return final;
}

// the final reply of a queued message (its last line names the last copy)
inline bool queued(std::string const& reply) {
    return reply.rfind("250-2.0.0 Ok, your message has been queued", 0) == 0 && reply.find("\r\n250 2.0.0 ") != std::string::npos;
}

} // namespace Acceptance
