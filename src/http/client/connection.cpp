#include "http/client/connection.h"
#include <strings.h>
#include <sys/uio.h>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include "base/event/watchable.h"
#include "dns/names/hostname.h"
#include "http/client/context.h"
#include "http/client/handler.h"
#include "http/client/header.h"
#include "http/client/proxy.h"
#include "network/tcp/buffer.h"
#include "network/peers/certificate.h"
#include "openssl/tls/sslcontext.h"

namespace Tavolen::Browse {

// --- fixed headers

void FixedHeaders::add(char const* name, char const* value) {
    if (strcasecmp(name, "host") == 0) host_ = true;
    text_.append(name).append(": ").append(value).append("\r\n");
}

// --- proxy handshake

ProxyHandshake::~ProxyHandshake() = default;

bool ProxyHandshake::execute(Network::TcpSocket* socket) {
    try {
        if (proxy_->socks())
            socks_ = std::make_unique<Network::SocksHandshake>(socket, target_, port_, this);
        else
            connect_ = std::make_unique<Network::HttpProxyHandshake>(socket, target_, port_, this);
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

void ProxyHandshake::complete() {
    // the network handshake gives the socket back to the connection when it goes
    socks_.reset();
    connect_.reset();
    handler_->onCompleted(this);
}

void ProxyHandshake::fail(char const* message) {
    // a refusal that names no reason still fails, with a text of our own
    message_ = message ? message : "proxy handshake failed";
    failed_ = true;
    handler_->onFailed(this);
    socks_.reset();
    connect_.reset();
}

void ProxyHandshake::onCompleted(Network::SocksHandshake*, Network::SocksReply const&) { complete(); }
void ProxyHandshake::onFailed(Network::SocksHandshake* handshake) { fail(handshake->error()); }
void ProxyHandshake::onCompleted(Network::HttpProxyHandshake*, Network::HttpProxyReply const&) { complete(); }
void ProxyHandshake::onFailed(Network::HttpProxyHandshake* handshake) { fail(handshake->error()); }

// --- connection

namespace {
bool anyAddress(DNS::Ip const& ip) {
    unsigned char const* bytes = static_cast<unsigned char const*>(ip.data());
    for (size_t i = 0; i < ip.size(); ++i)
        if (bytes[i] != 0) return false;
    return true;
}
} // namespace

Connection::Connection(Event::Loop* loop, Dns::Hostname const& host, std::shared_ptr<FixedHeaders const> headers,
                       DNS::Ip const& local, DNS::Ip const& target, double timeout, uint16_t port,
                       Proxy const* proxy, Browse::Handler* handler)
    : loop_(loop), socket_(loop, this), timer_(loop, this, timeout),
      deadline_(Tavolen::Event::Loop::monotonic() + timeout), host_(host),
      port_(port), handler_(handler), headers_(std::move(headers)) {
    DNS::Ip const& address = proxy ? proxy->address() : target;
    uint16_t destination = proxy ? proxy->port() : port;
    if (proxy) handshake_ = std::make_unique<ProxyHandshake>(target, port, proxy, this);
    // the any-address binds nothing: the socket takes the family of the target
    bool started = anyAddress(local) || local.version() != address.version()
                       ? socket_.connect(address, destination, timeout)
                       : socket_.connect(local, address, destination, timeout);
    if (!started) throw std::runtime_error("failed to connect");
}

Connection::~Connection() {
    handshake_.reset();
    timer_.stop();
}

void Connection::failed(char const* message) {
    Browse::Handler* handler = handler_;
    handler_ = nullptr;
    state_ = sDiscard;
    socket_.close();
    if (handler) handler->onFailed(message);
}

void Connection::broken() {
    Browse::Handler* handler = handler_;
    handler_ = nullptr;
    state_ = sDiscard;
    socket_.close();
    if (handler) handler->onLost(this);
}

void Connection::established() {
    if (handler_) handler_->onAvailable(this);
}

void Connection::onConnected(Network::TcpSocket* socket) {
    if (!handshake_) return established();
    if (!handshake_->execute(socket)) failed("failed to execute proxy handshake");
}

void Connection::onCompleted(ProxyHandshake*) { established(); }

void Connection::onFailed(ProxyHandshake* handshake) { failed(handshake->message()); }

void Connection::onFailure(Network::TcpSocket*) {
    Browse::Handler* handler = handler_;
    handler_ = nullptr;
    if (handler) handler->onFailed("Connect failure");
    delete this;
}

void Connection::onTimeout(Network::TcpSocket*) {
    Browse::Handler* handler = handler_;
    handler_ = nullptr;
    if (handler) handler->onFailed("Connect timeout");
    delete this;
}

void Connection::onClosed(Network::TcpSocket*) {
    Browse::Handler* handler = handler_;
    handler_ = nullptr;
    if (handler) handler->onLost(this);
    delete this;
}

void Connection::onLost(Network::TcpSocket*) {
    // a body without a length ends with the connection
    if (state_ == sUntilClose && handler_) {
        // the connection is over: nobody may take it for another request
        Browse::Handler* handler = handler_;
        handler_ = nullptr;
        state_ = sDiscard;
        handler->onCompleted(this);
        delete this;
        return;
    }
    Browse::Handler* handler = handler_;
    handler_ = nullptr;
    if (handler) handler->onLost(this);
    delete this;
}

void Connection::onExpired() {
    double now = Tavolen::Event::Loop::monotonic();
    if (now < deadline_) {
        timer_.set(deadline_ - now);
        timer_.start(loop_);
        return;
    }
    Browse::Handler* handler = handler_;
    handler_ = nullptr;
    if (handler) handler->onExpired(this);
    delete this;
}

bool Connection::close() {
    if (!handler_) return false;
    handler_ = nullptr;
    state_ = sDiscard;
    socket_.close();
    return true;
}

bool Connection::replace(Browse::Handler* handler) {
    if (!handler_) return false;
    handler_ = handler;
    return true;
}

void Connection::reset() {
    state_ = sHeader;
    remaining_ = 0;
    if (handler_) handler_->onCompleted(this);
    if (handler_) handler_->onAvailable(this);
}

// --- request

size_t Connection::request(char const* method, char const* path, size_t length) {
    flush();
    hostWritten_ = headers_ && headers_->host();
    head_ = strcasecmp(method, "HEAD") == 0;
    if (!path) length = 0;
    bool slash = length > 0 && path[0] == '/';
    size_t total = std::strlen(method) + (slash ? 1 : 2) + length + 11;
    if (total < bufferSize) {
        std::snprintf(buffer_, bufferSize, slash ? "%s %.*s HTTP/1.1\r\n" : "%s /%.*s HTTP/1.1\r\n", method,
                      int(length), length ? path : "");
        buffered_ = total;
    } else {
        buffer(method, std::strlen(method));
        buffer(slash ? " " : " /", slash ? 1 : 2);
        buffer(path, length);
        buffer(" HTTP/1.1\r\n", 11);
    }
    if (headers_) buffer(headers_->text().data(), headers_->text().size());
    return total + (headers_ ? headers_->text().size() : 0);
}

void Connection::header(char const* line) {
    size_t length = std::strlen(line);
    if (length > 4 && strncasecmp(line, "host:", 5) == 0) hostWritten_ = true;
    buffer(line, length);
    buffer("\r\n", 2);
}

void Connection::header(char const* name, size_t nameLength, char const* value, size_t valueLength) {
    if (nameLength > 3 && strncasecmp(name, "host", 4) == 0) hostWritten_ = true;
    buffer(name, nameLength);
    buffer(": ", 2);
    buffer(value, valueLength);
    buffer("\r\n", 2);
}

size_t Connection::emptyline() {
    size_t total = 2;
    if (!hostWritten_ && host_.ascii()) {
        size_t length = std::strlen(host_.ascii());
        header("Host", 4, host_.ascii(), length);
        total += length + 8;
    }
    buffer("\r\n", 2);
    flush();
    return total;
}

void Connection::buffer(char const* data, size_t length) {
    if (buffered_ + length > bufferSize) flush();
    if (length > bufferSize) {
        socket_.write(data, length);
        return;
    }
    std::memcpy(buffer_ + buffered_, data, length);
    buffered_ += length;
}

void Connection::flush() {
    if (buffered_ == 0) return;
    socket_.write(buffer_, buffered_);
    buffered_ = 0;
}

// --- response

void Connection::onData(Network::TcpSocket*, Network::Buffer* buffer) {
    // a handler may close the connection during a callback; the object itself stays
    // until the socket reports its end from the loop
    while (buffer->size() > 0) {
        bool progress = false;
        switch (state_) {
        case sHeader: progress = parseHeader(buffer); break;
        case sChunkSize: progress = parseChunkSize(buffer); break;
        case sChunkData: progress = parseChunkData(buffer); break;
        case sTrailer: progress = parseTrailer(buffer); break;
        case sBody: progress = parseBody(buffer); break;
        case sUntilClose:
            if (!handler_) {
                buffer->shrink(buffer->size());
                return;
            }
            progress = parseBody(buffer);
            break;
        case sDiscard:
            buffer->shrink(buffer->size());
            return;
        }
        if (!progress) return;
    }
}

namespace {

// a Content-Length value: decimal digits, white space around them allowed
bool decimal(char const* text) {
    while (*text == ' ' || *text == '\t') ++text;
    if (*text < '0' || *text > '9') return false;
    while (*text >= '0' && *text <= '9') ++text;
    while (*text == ' ' || *text == '\t') ++text;
    return *text == '\0';
}

} // namespace

bool Connection::parseHeader(Network::Buffer* buffer) {
    size_t end = buffer->find("\r\n\r\n", 0, 4);
    if (end == Network::Buffer::npos ? buffer->size() > maxLine : end + 4 > maxLine) {
        failed("response header too large");
        return true;
    }
    if (end == Network::Buffer::npos) return false;
    size_t size = end + 4;
    unsigned status = 0;
    try {
        Header parsed(buffer->buffer(0, size), size, secure(), true);
        status = parsed.status();
        bool interim = status >= 100 && status < 200;
        if (!interim) {
            bool bodyless = head_ || status == 204 || status == 304;
            if (bodyless) {
                remaining_ = 0;
                state_ = sBody;
            } else if (parsed.chunked()) {
                remaining_ = 0;
                state_ = sChunkSize;
            } else if (char const* length = parsed.get("content-length")) {
                // also on an answer that closes the connection: a close before the
                // announced end is a loss, not a complete body
                if (!decimal(length)) {
                    failed("invalid Content-Length");
                    return true;
                }
                remaining_ = parsed.contentLength();
                state_ = sBody;
            } else {
                state_ = sUntilClose;
            }
        }
        buffer->shrink(size);
        if (handler_) handler_->onHeader(this, parsed);
    } catch (std::exception const&) {
        broken();
        return true;
    }
    if (state_ == sBody && remaining_ == 0) reset();
    return true;
}

bool Connection::parseChunkSize(Network::Buffer* buffer) {
    size_t end = buffer->find("\r\n", 0, 2);
    if (end == Network::Buffer::npos ? buffer->size() > maxLine : end > maxLine) {
        failed("chunk line too long");
        return true;
    }
    if (end == Network::Buffer::npos) return false;
    char const* line = buffer->buffer(0, end + 2);
    size_t value = 0, digits = 0;
    for (; digits < end; ++digits) {
        char c = line[digits];
        unsigned digit;
        if (c >= '0' && c <= '9') digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
        else break;
        if (value > (SIZE_MAX >> 4)) {
            broken();
            return true;
        }
        value = (value << 4) | digit;
    }
    // a size of at least one hex digit, then only white space or extensions (";")
    char next = digits < end ? line[digits] : ';';
    if (digits == 0 || (next != ';' && next != ' ' && next != '\t')) {
        failed("malformed chunk size line");
        return true;
    }
    buffer->shrink(end + 2);
    remaining_ = value;
    state_ = value == 0 ? sTrailer : sChunkData;
    return true;
}

bool Connection::parseTrailer(Network::Buffer* buffer) {
    size_t end = buffer->find("\r\n", 0, 2);
    if (end == Network::Buffer::npos ? buffer->size() > maxLine : end > maxLine) {
        failed("chunk line too long");
        return true;
    }
    if (end == Network::Buffer::npos) return false;
    buffer->shrink(end + 2);
    if (end == 0) reset();
    return true;
}

bool Connection::parseChunkData(Network::Buffer* buffer) {
    if (remaining_ > 0) return parseBody(buffer);
    if (buffer->size() < 2) return false;
    char const* end = buffer->buffer(0, 2);
    if (end[0] != '\r' || end[1] != '\n') {
        broken();
        return true;
    }
    buffer->shrink(2);
    state_ = sChunkSize;
    return true;
}

bool Connection::parseBody(Network::Buffer* buffer) {
    while (buffer->size() > 0 && (remaining_ > 0 || state_ == sUntilClose)) {
        size_t size = buffer->contiguous();
        if (state_ != sUntilClose && size > remaining_) size = remaining_;
        char const* data = buffer->buffer(0, size);
        // the handler may take a new request on this connection from inside; the
        // bytes leave the buffer before it hears of them
        Browse::Handler* handler = handler_;
        if (state_ != sUntilClose) remaining_ -= size;
        if (handler) handler->onReceived(this, data, size);
        buffer->shrink(size);
        if (state_ == sDiscard) return true;
    }
    if (state_ == sBody && remaining_ == 0) reset();
    return true;
}

// --- counted connections

HttpConnection::~HttpConnection() {
    if (base_) base_->remove(this);
}

void HttpsConnection::established() {
    double left = deadline_ - Tavolen::Event::Loop::monotonic();
    if (left <= 0) left = 0.001;
    if (!socket_.startTls(*tls_, left, host_.ascii()))
        failed("failed to start TLS");
}

void HttpsConnection::onSecured(Network::TcpSocket* socket) {
    bool passed = false;
    try {
        Network::Certificate certificate(socket);
        // a verifying context has checked the chain and the host name during the
        // handshake; otherwise the name is matched here
        passed = !host_.empty() && certificate.verification() == 0 &&
                 (tls_->verifying() || certificate.isValidFor(host_));
    } catch (std::exception const&) {
        passed = false;
    }
    if (!passed) {
        std::string message = std::string("server certificate could not be verified for ") +
                              (host_.ascii() ? host_.ascii() : "the host");
        return failed(message.c_str());
    }
    secure_ = true;
    if (handler_) handler_->onAvailable(this);
}

} // namespace Tavolen::Browse
