#include "mail/spamassassin.h"
#include <sys/socket.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/resolver/blocking.h"
#include "dns/resolver/error.h"
#include "network/tcp/buffer.h"
#include "network/tcp/tcphandler.h"
#include "network/tcp/tcpsocket.h"

namespace Tavolen::SpamAssassin {

// A request out: listed with its client from construction until its report begins
// (or its withdrawal), so a withdrawal never meets a request that is reporting.
class Pending {
public:
    Pending(Client const* client, SpamAssassin::Handler* handler) : client_(client), handler_(handler) {
        client_->pending_.insert(this);
    }
    Pending(Pending const&) = delete;
    Pending& operator=(Pending const&) = delete;
    virtual ~Pending() { forget(); }
    SpamAssassin::Handler const* handler() const { return handler_; }

protected:
    // the report begins: no withdrawal reaches this request any more (and the client
    // is not touched again, so a handler may even destroy it)
    void forget() {
        if (listed_) client_->pending_.erase(this);
        listed_ = false;
    }

    Client const* client_;
    SpamAssassin::Handler* handler_;

private:
    bool listed_ = true;
};

namespace {

char const* const unableToConnect = "Unable to connect to spamassassin";
char const* const malformed = "Malformed response received from spamd";
char const* const timedOut = "Timeout waiting for spamd reply";
char const* const tooLarge = "Reply from spamd is too large";
constexpr double connectTimeout = 10.0;

// the handler of the connection test made by the constructors
class Daemon : private Network::TcpHandler {
public:
    bool connected = false;
    Network::TcpHandler* handler() { return this; }

private:
    void onConnected(Network::TcpSocket* socket) override {
        connected = true;
        socket->close();
    }
};

// A failure found while a request was started, reported on the next loop pass.
class ErrorRequest : public Pending, private Event::TimerHandler {
public:
    ErrorRequest(Client const* client, std::string message, SpamAssassin::Handler* handler)
        : Pending(client, handler), message_(std::move(message)), timer_(client->loop(), this, 0.0) {}

private:
    void onExpired() override {
        std::unique_ptr<ErrorRequest> self(this);
        timer_.stop();
        forget();
        handler_->onError(client_, message_.c_str());
    }

    std::string message_;
    Event::TimerWatcher timer_;
};

bool both(char const* reply, float& score, float& threshold) {
    return std::sscanf(reply, "SPAMD/%*f 0 EX_OK\r\nSpam: %*5s ; %f / %f", &score, &threshold) == 2;
}

} // namespace

// One request: connect, send the header and the message without copying it,
// half-close, collect the reply until the daemon closes, report once, delete itself.
class Request : public Pending, private Network::TcpHandler, private Event::TimerHandler {
public:
    Request(Client const* client, char const* data, std::size_t size, SpamAssassin::Handler* handler)
        : Pending(client, handler), socket_(client->loop(), this), data_(data), size_(size),
          timer_(this, client->replyTimeout()) {
        if (!socket_.connect(client->address(), client->port(), connectTimeout))
            throw std::runtime_error(unableToConnect);
    }
    ~Request() override = default;

protected:
    virtual std::string const& header() const = 0;
    virtual void onComplete() = 0;

    // one handler call, then the request is gone
    void fail(char const* message) {
        std::unique_ptr<Request> self(this);
        forget();
        handler_->onError(client_, message);
    }

    std::string reply_;

private:
    void onConnected(Network::TcpSocket* socket) override {
        if (client_->replyTimeout() > 0) timer_.start(client_->loop());
        socket->wait();
    }

    void onWritable(Network::TcpSocket* socket) override {
        std::string const& head = header();
        if (sent_ < head.size()) {
            std::size_t written = socket->write(head.data() + sent_, head.size() - sent_, false);
            sent_ += written;
            if (sent_ < head.size()) {
                socket->wait();
                return;
            }
        }
        std::size_t offset = sent_ - head.size();
        if (offset < size_) {
            std::size_t written = socket->write(data_ + offset, size_ - offset, false);
            sent_ += written;
            if (written == 0 || sent_ < head.size() + size_) {
                socket->wait();
                return;
            }
        }
        // the end of the message is the end of our half of the stream
        ::shutdown(socket->fd(), SHUT_WR);
    }

    void onData(Network::TcpSocket*, Network::Buffer* buffer) override {
        std::size_t size = buffer->size();
        if (!size) return;
        if (reply_.size() + size > client_->replyLimit()) return fail(tooLarge);
        reply_.append(buffer->buffer(0, size), size);
        buffer->shrink(size);
    }

    void onLost(Network::TcpSocket*) override {
        std::unique_ptr<Request> self(this);
        timer_.stop();
        forget();
        onComplete();
    }
    void onClosed(Network::TcpSocket*) override { onLost(nullptr); }
    void onFailure(Network::TcpSocket*) override { fail(unableToConnect); }
    void onTimeout(Network::TcpSocket*) override { fail(unableToConnect); }
    void onExpired() override { fail(timedOut); }

    Network::TcpSocket socket_;
    std::uint64_t sent_ = 0;
    char const* data_;
    std::size_t size_;
    Event::TimerWatcher timer_;
};

namespace {

std::string const& headerOf(char const* text) {
    // one immutable string per kind, built once
    return *new std::string(text);
}

} // namespace

class CheckRequest : public Request {
public:
    using Request::Request;

private:
    std::string const& header() const override {
        static std::string const& text = headerOf("CHECK SPAMC/1.2\r\n\r\n");
        return text;
    }
    void onComplete() override {
        float score = 0, threshold = 0;
        if (!both(reply_.c_str(), score, threshold)) return handler_->onError(client_, malformed);
        handler_->onChecked(client_, score >= threshold, score, threshold);
    }
};

class ReportRequest : public Request {
public:
    using Request::Request;

private:
    std::string const& header() const override {
        static std::string const& text = headerOf("REPORT SPAMC/1.2\r\n\r\n");
        return text;
    }
    void onComplete() override {
        float score = 0, threshold = 0;
        if (!both(reply_.c_str(), score, threshold)) return handler_->onError(client_, malformed);
        static char const underline[] =
            "---- ---------------------- --------------------------------------------------\n";
        std::map<std::string, float> rules;
        std::size_t found = reply_.find(underline);
        if (found != std::string::npos) {
            std::size_t line = found + sizeof(underline) - 1;
            while (line < reply_.size()) {
                float points = 0;
                char name[23] = {};
                if (std::sscanf(reply_.c_str() + line, "%f %22s", &points, name) != 2) break;
                rules.emplace(name, points);
                std::size_t end = reply_.find('\n', line);
                if (end == std::string::npos) break;
                line = end + 1;
            }
        }
        handler_->onReported(client_, score >= threshold, score, threshold, std::move(rules));
    }
};

// TELL requests: success is the status line "SPAMD/<version> 0 EX_OK"
class TellRequest : public Request {
public:
    using Request::Request;

protected:
    // true only when the whole status matched, not just the version in front of it
    bool succeeded() const {
        float version = 0;
        int matched = -1;
        std::sscanf(reply_.c_str(), "SPAMD/%f 0 EX_OK%n", &version, &matched);
        return matched > 0;
    }
};

class HamRequest : public TellRequest {
public:
    using TellRequest::TellRequest;

private:
    std::string const& header() const override {
        static std::string const& text = headerOf("TELL SPAMC/1.2\r\nMessage-class: ham\r\nSet: local, remote\r\n\r\n");
        return text;
    }
    void onComplete() override {
        if (!succeeded()) return handler_->onError(client_, malformed);
        handler_->onHammed(client_);
    }
};

class SpamRequest : public TellRequest {
public:
    using TellRequest::TellRequest;

private:
    std::string const& header() const override {
        static std::string const& text =
            headerOf("TELL SPAMC/1.2\r\nMessage-class: spam\r\nSet: local, remote\r\n\r\n");
        return text;
    }
    void onComplete() override {
        if (!succeeded()) return handler_->onError(client_, malformed);
        handler_->onSpammed(client_);
    }
};

class RemoveRequest : public TellRequest {
public:
    using TellRequest::TellRequest;

private:
    std::string const& header() const override {
        static std::string const& text = headerOf("TELL SPAMC/1.2\r\nRemove: local, remote\r\n\r\n");
        return text;
    }
    void onComplete() override {
        if (!succeeded()) return handler_->onError(client_, malformed);
        handler_->onRemoved(client_);
    }
};

// --- Client

Dns::IpAddress resolve(char const* host, Dns::Context& context) {
    try {
        return Dns::IpAddress(host);
    } catch (std::runtime_error const&) {
        // not an address text: look it up
    }
    try {
        // only the first address counts: IPv4 when there is one, else IPv6
        try {
            Dns::IpAddresses addresses(context, host, 4);
            if (!addresses.empty()) return addresses[0];
        } catch (Dns::Exception const& e) {
            if (e.type() != Dns::NoRecords) throw;
        }
        Dns::IpAddresses addresses(context, host, 6);
        if (addresses.empty()) throw Dns::Exception(Dns::NoRecords);
        return addresses[0];
    } catch (std::bad_alloc const&) {
        throw;
    } catch (std::exception const& e) {
        throw std::runtime_error(std::string("failed to initialize spamassassin: could not resolve ") + host + ": " +
                                 e.what());
    }
}

Dns::IpAddress resolve(char const* host) {
    Dns::Context context;
    return resolve(host, context);
}

Client::Client(Event::Loop* loop) : Client(loop, Dns::IpAddress("127.0.0.1"), 783) {}

Client::Client(Event::Loop* loop, char const* host, std::uint16_t port) : Client(loop, resolve(host), port) {}

Client::Client(Event::Loop* loop, char const* host, std::uint16_t port, Dns::Context& context)
    : Client(loop, resolve(host, context), port) {}

Client::Client(Event::Loop* loop, Dns::IpAddress const& address, std::uint16_t port)
    : loop_(loop), address_(address), port_(port) {
    bool connected = false;
    {
        Event::ThreadLoop own;
        Daemon daemon;
        Network::TcpSocket socket(&own, daemon.handler());
        socket.connect(address_, port_, connectTimeout);
        own.run();
        connected = daemon.connected;
    }
    if (!connected)
        throw std::runtime_error("failed to initialize spamassassin: could not connect to spamassassin daemon");
}

Client::~Client() {
    while (!pending_.empty()) delete *pending_.begin();
}

void Client::cancel(Handler const* handler) const {
    for (auto i = pending_.begin(); i != pending_.end();) {
        Pending* request = *i++;
        // the destructor takes the request off the list
        if (request->handler() == handler) delete request;
    }
}

template <typename R>
void Client::start(char const* data, std::size_t size, Handler* handler) const {
    try {
        new R(this, data, size, handler);
    } catch (std::bad_alloc const&) {
        throw;
    } catch (std::runtime_error const& e) {
        new ErrorRequest(this, e.what(), handler);
    }
}

void Client::check(char const* data, std::size_t size, Handler* handler) const {
    start<CheckRequest>(data, size, handler);
}
void Client::report(char const* data, std::size_t size, Handler* handler) const {
    start<ReportRequest>(data, size, handler);
}
void Client::ham(char const* data, std::size_t size, Handler* handler) const { start<HamRequest>(data, size, handler); }
void Client::spam(char const* data, std::size_t size, Handler* handler) const {
    start<SpamRequest>(data, size, handler);
}
void Client::remove(char const* data, std::size_t size, Handler* handler) const {
    start<RemoveRequest>(data, size, handler);
}

} // namespace Tavolen::SpamAssassin
