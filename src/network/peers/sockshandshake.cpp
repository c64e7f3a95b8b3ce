#include "network/peers/sockshandshake.h"
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include "base/event/watchable.h"
#include "network/tcp/buffer.h"
#include "network/tcp/tcpsocket.h"

namespace Tavolen::Network {

Socks5Request::Socks5Request(DNS::Ip const& target, unsigned long port) {
    bytes_[0] = 5;
    bytes_[1] = 1;
    bytes_[2] = 0;
    bytes_[3] = target.version() == 6 ? 4 : 1;
    std::memcpy(bytes_ + 4, target.data(), target.size());
    std::size_t at = 4 + target.size();
    bytes_[at] = static_cast<unsigned char>((port >> 8) & 0xff);
    bytes_[at + 1] = static_cast<unsigned char>(port & 0xff);
    size_ = at + 2;
}

SocksHandshake::SocksHandshake(TcpSocket* socket, DNS::Ip const& target, unsigned long port, SocksHandler* handler)
    : socket_(socket), previous_(nullptr), handler_(handler), target_(target), port_(port) {
    if (socket == nullptr || !socket->connected()) throw std::runtime_error("socket should be connected");
    previous_ = socket->handler();
    socket->handler(this);
    static unsigned char const greeting[] = {5, 1, 0};
    socket->write(greeting, sizeof greeting, true);
}

SocksHandshake::~SocksHandshake() { giveBack(); }

TcpHandler* SocksHandshake::giveBack() {
    TcpHandler* previous = previous_;
    if (previous_ != nullptr && socket_ != nullptr && socket_->handler() == this) socket_->handler(previous_);
    previous_ = nullptr;
    return previous;
}

char const* SocksHandshake::error() const {
    if (failure_ != nullptr) return failure_;
    if (method_ == -1) return "no authentication response received";
    if (method_ == 255) return "authentication unacceptable";
    if (incomplete()) return "incomplete proxy reply";
    switch (reply_[1]) {
    case 0: return nullptr;
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "Network unreachable";
    case 4: return "Host unreachable";
    case 5: return "Connection refused";
    case 6: return "TTL expired";
    case 7: return "Command not supported";
    case 8: return "Address type not supported";
    default: return "unassigned";
    }
}

void SocksHandshake::onData(TcpSocket* socket, Buffer* buffer) {
    (void)socket;
    if (method_ == -1) {
        if (buffer->size() < 2) return;
        unsigned char choice[2];
        buffer->copyto(choice, 0, 2);
        buffer->shrink(2);
        method_ = choice[1];
        if (choice[0] != 5) {
            failure_ = "unknown SOCKS protocol version";
            return finish(buffer, false);
        }
        if (method_ != 0) return finish(buffer, false);
        Socks5Request request(target_, port_);
        socket_->write(request.data(), request.size(), true);
        return;
    }
    while (buffer->size() > 0) {
        unsigned limit = expected_ ? expected_ : sizeof reply_;
        std::size_t room = limit - received_;
        std::size_t count = buffer->copyto(reply_ + received_, 0, std::min<std::size_t>(room, buffer->size()));
        received_ += unsigned(count);
        if (received_ > 4 && expected_ == 0) {
            switch (reply_[3]) {
            case 1: expected_ = 10; break;
            case 4: expected_ = 22; break;
            case 3: expected_ = 7 + reply_[4]; break;
            default:
                // an address type we cannot size: drop what came and wait for more
                received_ = 0;
                buffer->shrink(buffer->size());
                return;
            }
        }
        if (expected_ != 0 && received_ > expected_) {
            count -= received_ - expected_;
            received_ = expected_;
        }
        buffer->shrink(count);
        if (expected_ != 0 && received_ == expected_) return finish(buffer, reply_[0] == 5 && reply_[1] == 0);
        if (count == 0) return;
    }
}

void SocksHandshake::finish(Buffer* buffer, bool success) {
    TcpSocket* socket = socket_;
    TcpHandler* previous = giveBack();
    bool secured = socket->ssl() != nullptr;
    // the owner may delete this object, the socket or its input in the callback
    Event::Monitor input(buffer);
    if (success) {
        SocksReply reply(reply_, received_);
        handler_->onCompleted(this, reply);
    } else {
        // what the proxy sent after a refusal is its own, never the target's
        buffer->shrink(buffer->size());
        handler_->onFailed(this);
        return;
    }
    if (!input.valid() || previous == nullptr || buffer->size() == 0) return;
    if (!secured && socket->ssl() != nullptr) return;
    previous->onData(socket, buffer);
}

void SocksHandshake::onLost(TcpSocket* socket) {
    TcpHandler* previous = giveBack();
    failure_ = "proxy server unexpectedly closed connection";
    handler_->onFailed(this);
    if (previous) previous->onLost(socket);
}

void SocksHandshake::onClosed(TcpSocket* socket) {
    TcpHandler* previous = giveBack();
    failure_ = "client closed connection during handshake";
    handler_->onFailed(this);
    if (previous) previous->onClosed(socket);
}

void SocksHandshake::onMoved(TcpSocket* from, TcpSocket* to) {
    socket_ = to;
    if (previous_) previous_->onMoved(from, to);
}

} // namespace Tavolen::Network
