#include "network/peers/httpproxyhandshake.h"
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include "base/event/watchable.h"
#include "network/tcp/buffer.h"
#include "network/tcp/tcpsocket.h"

namespace Tavolen::Network {

std::string HttpProxyHandshake::request(DNS::Ip const& target, unsigned long port) {
    char address[INET6_ADDRSTRLEN] = {};
    int family = target.version() == 6 ? AF_INET6 : AF_INET;
    if (inet_ntop(family, target.data(), address, sizeof address) == nullptr)
        throw std::runtime_error(std::strerror(errno));
    char number[32];
    std::snprintf(number, sizeof number, "%lu", port);
    std::string text = "CONNECT ";
    if (family == AF_INET6) text.append("[").append(address).append("]");
    else text.append(address);
    return text.append(":").append(number).append(" HTTP/1.1\r\n\r\n");
}

HttpProxyHandshake::HttpProxyHandshake(TcpSocket* socket, DNS::Ip const& target, unsigned long port,
                                       HttpProxyHandler* handler)
    : socket_(socket), previous_(nullptr), handler_(handler), target_(target), port_(port) {
    if (socket == nullptr || !socket->connected()) throw std::runtime_error("socket should be connected");
    std::string text = request(target, port);
    previous_ = socket->handler();
    socket->handler(this);
    socket->write(text.data(), text.size(), true);
}

HttpProxyHandshake::~HttpProxyHandshake() { giveBack(); }

TcpHandler* HttpProxyHandshake::giveBack() {
    TcpHandler* previous = previous_;
    if (previous_ != nullptr && socket_ != nullptr && socket_->handler() == this) socket_->handler(previous_);
    previous_ = nullptr;
    return previous;
}

unsigned HttpProxyHandshake::status() const {
    if (!valid()) return 0;
    return unsigned(reply_[9] - '0') * 100 + unsigned(reply_[10] - '0') * 10 + unsigned(reply_[11] - '0');
}

std::string HttpProxyHandshake::statusLine() const {
    auto end = reply_.find("\r\n");
    return reply_.substr(0, end);
}

namespace {
bool digit(char c) { return c >= '0' && c <= '9'; }
} // namespace

// "HTTP/1.x " and a status code of exactly three digits, ended by a blank or the line end
bool HttpProxyHandshake::valid() const {
    if (reply_.size() < 16 || reply_.compare(0, 7, "HTTP/1.") != 0) return false;
    return reply_[8] == ' ' && digit(reply_[9]) && digit(reply_[10]) && digit(reply_[11]) &&
           (reply_[12] == ' ' || reply_[12] == '\r');
}

char const* HttpProxyHandshake::error() const {
    if (failure_ != nullptr) return failure_;
    if (!complete_) return "incomplete reply received from server";
    if (!valid()) return "invalid reply received from server";
    unsigned code = status();
    if (code < 200 || code > 299) return "request failed";
    return nullptr;
}

void HttpProxyHandshake::onData(TcpSocket* socket, Buffer* buffer) {
    (void)socket;
    if (refused_) {
        buffer->shrink(buffer->size());
        return;
    }
    while (!complete_ && buffer->size() > 0) {
        char piece[256];
        std::size_t count = buffer->copyto(piece, 0, std::min<std::size_t>(sizeof piece, buffer->size()));
        std::size_t before = reply_.size();
        reply_.append(piece, count);
        // the end may straddle the previous piece: look from three bytes before it
        auto end = reply_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end != std::string::npos) {
            reply_.resize(end + 4);
            buffer->shrink(reply_.size() - before);
            complete_ = true;
            break;
        }
        buffer->shrink(count);
        if (reply_.size() >= maxReply) {
            // a header without end: refuse it rather than keep growing
            failure_ = "invalid reply received from server";
            return finish(buffer);
        }
    }
    if (complete_) finish(buffer);
}

void HttpProxyHandshake::finish(Buffer* buffer) {
    if (error() != nullptr) {
        // after a refusal the rest of this read (an error page, say) is the proxy's, not
        // the target's: it is dropped, and the socket goes back to its previous handler
        // before the failure is reported, as after every other outcome
        buffer->shrink(buffer->size());
        refused_ = true;
        giveBack();
        handler_->onFailed(this);
        return;
    }
    TcpSocket* socket = socket_;
    TcpHandler* previous = giveBack();
    bool secured = socket->ssl() != nullptr;
    Event::Monitor input(buffer);
    HttpProxyReply reply(reply_);
    handler_->onCompleted(this, reply);
    if (!input.valid() || previous == nullptr || buffer->size() == 0) return;
    if (!secured && socket->ssl() != nullptr) return;
    previous->onData(socket, buffer);
}

void HttpProxyHandshake::onLost(TcpSocket* socket) {
    TcpHandler* previous = giveBack();
    if (refused_) {
        // the failure was reported already
        if (previous) previous->onLost(socket);
        return;
    }
    failure_ = "proxy server unexpectedly closed connection";
    handler_->onFailed(this);
    if (previous) previous->onLost(socket);
}

void HttpProxyHandshake::onClosed(TcpSocket* socket) {
    TcpHandler* previous = giveBack();
    if (refused_) {
        if (previous) previous->onClosed(socket);
        return;
    }
    failure_ = "client closed connection during handshake";
    handler_->onFailed(this);
    if (previous) previous->onClosed(socket);
}

void HttpProxyHandshake::onMoved(TcpSocket* from, TcpSocket* to) {
    socket_ = to;
    if (previous_) previous_->onMoved(from, to);
}

} // namespace Tavolen::Network
