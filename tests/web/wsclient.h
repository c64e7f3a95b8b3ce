#pragma once
// A raw WebSocket client over a blocking loopback socket: the upgrade, masked client
// frames, and the server's frames read one by one or as whole messages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>

namespace WebTesting {

// resident memory of the process in bytes
inline std::size_t resident() {
    long pages = 0, rss = 0;
    FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file) return 0;
    if (std::fscanf(file, "%ld %ld", &pages, &rss) != 2) rss = 0;
    std::fclose(file);
    return std::size_t(rss) * std::size_t(::sysconf(_SC_PAGESIZE));
}

struct Frame {
    int opcode = -1;
    bool final = false;
    std::string payload;
};

class WsClient {
public:
    // connects to 127.0.0.1:port; a receive buffer of that size when given (a client
    // that does not read then holds little in the kernel)
    // (from the loopback address `from` when given)
    explicit WsClient(int port, int receiveBuffer = 0, char const* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~WsClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    WsClient(WsClient const&) = delete;
    WsClient& operator=(WsClient const&) = delete;

    int fd() const { return fd_; }

    void send(std::string const& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += std::size_t(n);
        }
    }

    // sends the upgrade request of the target with extra header lines; returns the
    // status of the answer (0 when none came)
    int upgrade(std::string const& target, std::string const& lines = "", double seconds = 20) {
        send("GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nupgrade: websocket\r\nconnection: upgrade\r\n" +
             "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n" + lines + "\r\n");
        auto end = deadline(seconds);
        std::size_t head;
        while ((head = bytes_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(end)) return 0;
        std::string answer = bytes_.substr(0, head + 4);
        bytes_.erase(0, head + 4);
        if (answer.size() < 12) return 0;
        return std::atoi(answer.c_str() + 9);
    }

    // the next server frame; false when none came in time or the connection ended
    bool next(Frame& frame, double seconds = 20) {
        auto end = deadline(seconds);
        for (;;) {
            if (bytes_.size() >= 2) {
                unsigned code = static_cast<unsigned char>(bytes_[1]) & 0x7f;
                std::size_t header = code == 126 ? 4 : code == 127 ? 10 : 2;
                if (bytes_.size() >= header) {
                    std::uint64_t size = code;
                    if (code >= 126) {
                        size = 0;
                        for (std::size_t i = 2; i < header; ++i) size = size << 8 | static_cast<unsigned char>(bytes_[i]);
                    }
                    if (bytes_.size() >= header + size) {
                        frame.opcode = bytes_[0] & 0x0f;
                        frame.final = bytes_[0] & 0x80;
                        frame.payload = bytes_.substr(header, std::size_t(size));
                        bytes_.erase(0, header + std::size_t(size));
                        return true;
                    }
                }
            }
            if (!fill(end)) return false;
        }
    }

    // the next data message, its fragments joined (control frames before it are
    // skipped); empty with ok false when none came
    std::string message(bool& ok, double seconds = 20) {
        std::string text;
        Frame frame;
        ok = false;
        while (next(frame, seconds)) {
            if (frame.opcode >= 8) {
                if (frame.opcode == 8) return text;
                continue;
            }
            text += frame.payload;
            if (frame.final) {
                ok = true;
                return text;
            }
        }
        return text;
    }

    // bytes exactly as they arrive, until count bytes are there or the time is up
    std::string raw(std::size_t count, double seconds = 20) {
        auto end = deadline(seconds);
        while (bytes_.size() < count)
            if (!fill(end)) break;
        std::string out = bytes_.substr(0, count);
        bytes_.erase(0, out.size());
        return out;
    }

    // a masked client frame
    static std::string frame(int opcode, std::string const& payload, bool final = true) {
        std::string out;
        out.push_back(char((final ? 0x80 : 0) | opcode));
        std::uint64_t size = payload.size();
        if (size < 126) {
            out.push_back(char(0x80 | size));
        } else if (size < 65536) {
            out.push_back(char(0x80 | 126));
            out.push_back(char(size >> 8));
            out.push_back(char(size));
        } else {
            out.push_back(char(0x80 | 127));
            for (int i = 7; i >= 0; --i) out.push_back(char(size >> (8 * i)));
        }
        char const key[4] = {0x11, 0x22, 0x33, 0x44};
        out.append(key, 4);
        for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(char(payload[i] ^ key[i & 3]));
        return out;
    }

    // the server ended the connection (end of stream) within the seconds
    bool ended(double seconds = 20) {
        auto end = deadline(seconds);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) return false;
            char buffer[65536];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
        }
    }

private:
    static std::chrono::steady_clock::time_point deadline(double seconds) {
        return std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    }
    bool fill(std::chrono::steady_clock::time_point end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) return false;
        char buffer[65536];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        bytes_.append(buffer, std::size_t(n));
        return true;
    }

    int fd_ = -1;
    std::string bytes_;
};

} // namespace WebTesting
