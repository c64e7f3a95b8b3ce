#pragma once
// A scripted SMTP server on 127.0.0.1 for one connection, on a thread of its own. The
// script holds one reply per received unit (the greeting first; a unit is a line, or
// the whole content after a 354 reply): "" stays silent, "<close>" closes the
// connection, also after a reply ("250 ok<close>"); "<raw>" sends without a line end;
// "<wait>" in front holds the reply back for 300 ms. Replies get their line end added.
// Everything received is recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SmtpTest {

class Peer {
public:
    explicit Peer(std::vector<std::string> script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Peer() {
        finish();
        ::close(listener_);
    }
    // waits until the server has read everything up to the end of the connection
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    unsigned short port() const { return port_; }
    // lines received (content as one unit), after the connection ended
    std::vector<std::string> received() {
        finish();
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    bool saw(std::string const& prefix) {
        for (auto const& line : received())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::string content() {
        for (auto const& line : received())
            if (line.rfind("CONTENT:", 0) == 0) return line.substr(8);
        return "";
    }

private:
    // waits for input up to 30 seconds
    bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 30000) == 1;
    }
    bool reply(int fd, std::size_t index) {
        if (index >= script_.size()) return true;
        std::string text = script_[index];
        if (text.rfind("<wait>", 0) == 0) {
            text.erase(0, 6);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        if (text == "<close>") return false;
        if (text.empty()) return true;
        // a reply, then the end of the connection
        bool last = text.size() > 7 && text.compare(text.size() - 7, 7, "<close>") == 0;
        if (last) text.resize(text.size() - 7);
        std::string out = text;
        // "<raw>" sends the rest as it is, without a line end
        if (out.rfind("<raw>", 0) == 0) out.erase(0, 5);
        else if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        data_ = text.rfind("354", 0) == 0;
        return !last;
    }
    void serve() {
        if (!readable(listener_)) return;
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::size_t index = 0;
        std::string input;
        bool open = reply(fd, index++);
        while (open) {
            // one unit from the input
            std::string unit;
            bool found = false;
            while (!found) {
                if (data_) {
                    if (auto end = input.find("\r\n.\r\n"); end != std::string::npos) {
                        unit = "CONTENT:" + input.substr(0, end + 2);
                        input.erase(0, end + 5);
                        data_ = false;
                        found = true;
                        break;
                    }
                } else if (auto lf = input.find("\r\n"); lf != std::string::npos) {
                    unit = input.substr(0, lf);
                    input.erase(0, lf + 2);
                    found = true;
                    break;
                }
                if (!readable(fd)) break;
                char buffer[8192];
                ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                input.append(buffer, std::size_t(got));
            }
            if (!found) break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(unit);
            }
            if (unit == "QUIT") {
                ::send(fd, "221 bye\r\n", 9, MSG_NOSIGNAL);
                break;
            }
            open = reply(fd, index++);
        }
        ::close(fd);
    }

    std::vector<std::string> script_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> received_;
    bool data_ = false;
};

} // namespace SmtpTest
