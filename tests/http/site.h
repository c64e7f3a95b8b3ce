#pragma once
// A server on a loop thread of its own with a handler that echoes what it received,
// and blocking loopback clients that talk to it.
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/core/ip.h"
#include "http/server/connection.h"
#include "http/server/header.h"
#include "http/server/server.h"
#include "network/peers/netaddress.h"

namespace Site {

using namespace Tavolen;
using Httpd::Connection;
using Httpd::Features;
using Httpd::Header;

// Answers GETs with the method and target (or what the path asks for), forms and
// raw bodies with what arrived. A request with an "x-logged-on" line vouches for its
// client, as a logged-on request does (Connection::vouch).
class Echo : public Httpd::Handler {
public:
    explicit Echo(Event::Loop* loop) : loop_(loop) {}

    Httpd::Receiver* onFetch(Connection* connection, Header const& header) override {
        Features features(header);
        if (header.get("x-logged-on")) connection->vouch();
        std::string target(header.resource().data(), header.resource().length());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(target);
        }
        if (target == "/later") {
            // answered from the loop a little later
            later_.push_back(std::make_unique<Later>(loop_, connection, features));
            return nullptr;
        }
        if (target == "/hold") {
            // answered from the loop after 2 s
            later_.push_back(std::make_unique<Later>(loop_, connection, features, 2.0));
            return nullptr;
        }
        if (target.rfind("/big?", 0) == 0) {
            // one answer of that many MiB, written at once
            std::string body(std::stoul(target.substr(5)) << 20, 'b');
            connection->response(features, 200, "application/octet-stream", body.data(), body.size());
            return nullptr;
        }
        if (target.rfind("/text?", 0) == 0) {
            // that many MiB, handed over at once and sent as the peer takes them
            connection->text(features, 200, "text/plain", std::string(std::stoul(target.substr(6)) << 20, 't'));
            return nullptr;
        }
        if (target.rfind("/stream?", 0) == 0) {
            // that many MiB, a piece each time the output has room
            auto stream = std::make_unique<Stream>(this, features, std::stoul(target.substr(8)));
            Stream* receiver = stream.get();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                streams_.push_back(std::move(stream));
            }
            connection->result(features, 200);
            connection->headers(features);
            connection->header("content-length", std::to_string(receiver->left).c_str());
            connection->buffer("\r\n", 2);
            connection->flush();
            receiver->onWritable(connection);
            return receiver;
        }
        if (target == "/sleep") {
            // the loop is busy: new connections wait in the listen queue
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            text(connection, features, "slept");
            return nullptr;
        }
        if (target == "/status299") {
            connection->response(features, 299);
            return nullptr;
        }
        if (target == "/cookie") {
            connection->result(features, 200);
            connection->headers(features);
            connection->cookie("a b", 3, "c&d", 3, "Path=/", 6);
            connection->header("content-length", "0");
            connection->buffer("\r\n", 2);
            connection->flush();
            connection->finalize(features);
            return nullptr;
        }
        if (target == "/peer") {
            std::ostringstream out;
            out << connection->peer().ip() << " " << connection->peer().port() << (connection->secure() ? " secure" : "");
            text(connection, features, out.str());
            return nullptr;
        }
        if (target.rfind("/vars", 0) == 0) {
            text(connection, features, list(Httpd::Variables(header.resource())));
            return nullptr;
        }
        text(connection, features, std::string(header.method().word()) + " " + target);
        return nullptr;
    }

    Httpd::Receiver* onSubmit(Connection* connection, Header const& header,
                              Httpd::Variables const& variables) override {
        text(connection, Features(header), "form:" + list(variables));
        return nullptr;
    }

    Httpd::Receiver* onSubmit(Connection* connection, Header const& header, char const* data,
                              std::size_t size) override {
        ++raw;
        std::string body = "raw:" + std::to_string(size) + ":";
        if (size <= 64) body.append(data ? data : "", size);
        text(connection, Features(header), body);
        return nullptr;
    }

    static std::string list(Httpd::NamedValues const& values) {
        std::string out;
        for (auto const& [name, value] : values.values()) out += name + "=" + value + ";";
        return out;
    }

    static void text(Connection* connection, Features const& features, std::string const& body) {
        connection->response(features, 200, "text/plain", body.data(), body.size());
    }

    // raw bodies submitted
    std::atomic<int> raw{0};
    // the targets of the GETs and HEADs that reached the handler (any thread)
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // the most output a streamed answer found queued, its pieces and lost peers
    std::atomic<std::size_t> mostQueued{0};
    std::atomic<int> pieces{0}, lost{0};

private:
    class Stream : public Httpd::Receiver {
    public:
        Stream(Echo* echo, Features features, std::size_t mebibytes)
            : echo_(echo), features_(features), left(mebibytes << 20) {}
        void onData(Connection*, char const*, std::size_t) override {}
        void onLost(Connection* connection) override {
            ++echo_->lost;
            gone_ = true;
            // releases the connection
            connection->finalize(features_);
        }
        void onWritable(Connection* connection) override {
            if (!left) return connection->finalize(features_);
            std::string piece(std::size_t(1) << 20, 's');
            left -= piece.size();
            ++echo_->pieces;
            connection->write(piece.data(), piece.size());
            if (gone_) return;
            if (connection->queued() > echo_->mostQueued) echo_->mostQueued = connection->queued();
            if (connection->state() == Connection::answering) connection->writable();
        }

    private:
        Echo* echo_;
        Features features_;
        bool gone_ = false;

    public:
        std::size_t left;
    };

    class Later : public Event::TimerHandler {
    public:
        Later(Event::Loop* loop, Connection* connection, Features features, double seconds = 0.2)
            : connection_(connection), features_(features), timer_(loop, this, seconds) {}
        void onExpired() override {
            if (connection_) text(connection_, features_, "later");
            connection_ = nullptr;
        }

    private:
        Connection* connection_;
        Features features_;
        Event::TimerWatcher timer_;
    };

    Event::Loop* loop_;
    std::vector<std::unique_ptr<Later>> later_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::vector<std::string> seen_;
};

// The server and its handler on a loop thread; configure runs before the loop starts.
class Running : public Event::SyncHandler, public Event::TimerHandler {
public:
    explicit Running(int maximum = 0, OpenSSL::SslContext* context = nullptr,
                     std::function<void(Httpd::Server&)> configure = {})
        : echo(&loop_), stop_(&loop_, this) {
        server_ = std::make_unique<Httpd::Server>(&loop_, context, &echo, maximum);
        if (configure) configure(*server_);
        if (!configure) server_->listen(DNS::Ip("127.0.0.1"), 0, false);
        port = server_->port(false);
        thread_ = std::thread([this] { loop_.run(); });
    }
    virtual ~Running() {
        stop_.synchronize();
        thread_.join();
    }

    Httpd::Server& server() { return *server_; }
    // the count of open connections, read from any thread
    std::int64_t count() const { return server_ ? server_->count() : 0; }

    Echo echo;
    std::uint16_t port = 0;
    // the end stops the server as the program's stop does (Server::shutdown), not by
    // closing its listeners alone
    bool shutdown = false;

private:
    void onSynchronize() override {
        if (shutdown) server_->shutdown();
        else server_->close();
        timer_ = std::make_unique<Event::TimerWatcher>(&loop_, this, 0.01, 0.01);
        deadline_ = loop_.now() + 8.0;
    }
    // waits for the connections to end, then stops
    void onExpired() override {
        if (server_->count() > 0 && loop_.now() < deadline_) return;
        timer_.reset();
        server_.reset();
        stop_.stop();
        loop_.stop();
    }

    Event::ThreadLoop loop_;
    std::unique_ptr<Httpd::Server> server_;
    Event::SyncWatcher stop_;
    std::unique_ptr<Event::TimerWatcher> timer_;
    double deadline_ = 0;
    std::thread thread_;
};

// --- blocking clients

inline int dial(std::uint16_t port, char const* host = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host, &address.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline void send(int fd, std::string const& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += std::size_t(n);
    }
}

// reads until the peer closes, the condition holds or the time is up
inline std::string receive(int fd, double seconds, std::function<bool(std::string const&)> enough = {}) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!enough || !enough(out)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, int(left.count())) != 1) break;
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        out.append(chunk, std::size_t(n));
    }
    return out;
}

// whether the peer has closed (reads and drops what is left)
inline bool closedByPeer(int fd, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, 50) != 1) continue;
        char chunk[4096];
        if (recv(fd, chunk, sizeof chunk, 0) <= 0) return true;
    }
    return false;
}

// the answers without their "date" lines, which change
inline std::string undated(std::string text) {
    for (std::size_t at; (at = text.find("date: ")) != std::string::npos;) {
        std::size_t end = text.find("\r\n", at);
        text.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
    }
    return text;
}

// sends the bytes, ends the sending side and returns everything until the server closes
inline std::string converse(std::uint16_t port, std::string const& request, bool halfclose = true,
                            char const* host = "127.0.0.1") {
    int fd = dial(port, host);
    if (fd < 0) return "no connection";
    send(fd, request);
    if (halfclose) shutdown(fd, SHUT_WR);
    std::string answer = receive(fd, 5.0);
    close(fd);
    return undated(answer);
}

inline std::string noCache() { return "cache-control: no-cache, no-store, must-revalidate\r\n"; }

// a text answer of the echo handler
inline std::string ok(std::string const& body, char const* version = "1.1", bool keepalive = true) {
    return std::string("HTTP/") + version + " 200 OK\r\n" +
           (keepalive ? "connection: keep-alive\r\nkeep-alive: timeout=5\r\n" : "") +
           "content-length: " + std::to_string(body.size()) + "\r\ncontent-type: text/plain\r\n" + noCache() +
           "\r\n" + body;
}

// an answer that the server writes on its own behalf and closes after
inline std::string closing(char const* version, int status, char const* reason, std::string const& body) {
    return std::string("HTTP/") + version + " " + std::to_string(status) + " " + reason +
           "\r\ncontent-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n" + noCache() + "\r\n" +
           body;
}

inline std::string const badRequest = closing("1.1", 400, "Bad Request", "bad request");

} // namespace Site
