/*
 * Turns an upgraded TCP connection into a WebSocket that serves one endpoint. The constructor
 * writes the handshake answer, and from then on onData cuts the input into frames, checks and
 * unmasks them and passes them to handle, which joins fragments, answers control frames and calls
 * the endpoint. Everything sent goes through send, which puts a header from WS::Command before the
 * payload. state_ only moves forward, from open through closing to closed or straight to closed,
 * and whoever sets closed also tells the endpoint, so that it hears onClosed once. The object
 * deletes itself, when the socket reports its end or the closing timer expires.
 */
#include "http/server/websocket.h"
#include <cstring>
#include <stdexcept>
#include <sys/uio.h>
#include "base/json/utf8.h"
#include "http/server/header.h"
#include "http/server/server.h"
#include "openssl/crypto/base64.h"
#include "openssl/library/functions.h"

namespace Tavolen::Httpd {

void Endpoint::onConnected(WebSocket*, Header const&) {}
void Endpoint::onPong(WebSocket*) {}
void Endpoint::onMessage(WebSocket*, char const*, std::size_t) {}
void Endpoint::onError(WebSocket*, char const*, char const*, std::size_t) {}
std::string Endpoint::protocol(std::vector<std::string> const& offered) {
    return offered.empty() ? std::string() : offered.front();
}

namespace WS {

// Reads only the length fields and consumes nothing, so it can run again on the same bytes when
// more have come. The bytes 81 FE 01 00 give code 126, header 4 and payload 256; with the four key
// bytes total() is 264.
Required::Required(Network::Buffer& buffer) {
    if (buffer.size() < 2) return;
    auto const* first = reinterpret_cast<unsigned char const*>(buffer.buffer(0, 2));
    masked = first[1] & 0x80;
    unsigned code = first[1] & 0x7f;
    header = code == 126 ? 4 : code == 127 ? 10 : 2;
    // With two or three bytes of a four-byte header, known stays false although masked is already
    // set.
    if (buffer.size() < header) return;
    auto const* bytes = reinterpret_cast<unsigned char const*>(buffer.buffer(0, header));
    if (code < 126) payload = code;
    else
        for (std::size_t i = 2; i < header; ++i) payload = payload << 8 | bytes[i];
    // such lengths cannot be meant and would overflow every sum
    if (payload >> 63) invalid = true;
    known = true;
}

// The shortest length form that fits is chosen, and the mask bit stays clear as server frames are
// unmasked. A final text frame of 300 bytes starts 81 7E 01 2C.
Command::Command(int opcode, std::uint64_t size, bool final) {
    bytes_[0] = static_cast<unsigned char>((opcode & 0x0f) | (final ? 0x80 : 0));
    if (size < 126) {
        bytes_[1] = static_cast<unsigned char>(size);
        size_ = 2;
    } else if (size < 65536) {
        bytes_[1] = 126;
        bytes_[2] = static_cast<unsigned char>(size >> 8);
        bytes_[3] = static_cast<unsigned char>(size);
        size_ = 4;
    } else {
        bytes_[1] = 127;
        for (int i = 0; i < 8; ++i) bytes_[2 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
        size_ = 10;
    }
}

// The key is joined with the fixed GUID of RFC 6455, hashed with SHA-1 and encoded as Base64. A
// missing key counts as an empty one.
Confirmation::Confirmation(char const* key) {
    using namespace OpenSSL;
    std::string input = std::string(key ? key : "") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[64];
    unsigned int length = 0;
    evp_md_ctx_st* context = EVP_MD_CTX_new();
    if (!context) throw std::runtime_error("cannot digest the key");
    bool good = EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                EVP_DigestUpdate(context, input.data(), input.size()) == 1 &&
                EVP_DigestFinal_ex(context, digest, &length) == 1;
    // Freed before the result is looked at, so that the throw below does not leak the context.
    EVP_MD_CTX_free(context);
    if (!good) throw std::runtime_error("cannot digest the key");
    text_ = Base64::encode(digest, length, false);
}

// Repeated header lines count as one list, in the order received. The endpoint is not asked when
// nothing was offered. A name offered twice still gives one line, since the text is assigned and
// not appended.
Protocol::Protocol(Header const& header, Endpoint* endpoint) {
    std::vector<std::string> offered;
    for (char const* value = header.get("sec-websocket-protocol"); value; value = header.next(value))
    {
        SplittedList items(value, ',');
        for (auto item : items.items()) {
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
            if (!item.empty()) offered.push_back(item);
        }
    }
    if (offered.empty()) return;
    std::string chosen = endpoint->protocol(offered);
    // only one of those offered may be named (RFC 6455 4.2.2)
    for (auto const& item : offered)
        if (item == chosen) text_ = "Sec-WebSocket-Protocol: " + chosen + "\r\n";
}

bool validUtf8(char const* data, std::size_t size) { return Tavolen::JSON::validUtf8(data, size); }

} // namespace WS

// --- handshake

WebSocket::WebSocket(Server* server, Network::TcpSocket&& socket, Header const& header, Endpoint* endpoint,
                     std::shared_ptr<void> place)
    : socket_(std::move(socket)), endpoint_(endpoint), server_(server), open_(server->websocketCount()), timer_(this, closeLimit),
      place_(std::move(place)) {
    // The socket's events reach this object from here on.
    socket_.handler(this);
    ++*open_;
    std::string answer = "HTTP/1.1 101 Changing protocols\r\n";
    answer += server_->fixedHeaders();
    answer += "Upgrade: websocket\r\nConnection: upgrade\r\n";
    answer += "Sec-WebSocket-Accept: " + WS::Confirmation(header.get("sec-websocket-key")).str() + "\r\n";
    answer += WS::Protocol(header, endpoint_).str();
    answer += "\r\n";
    // Written before the endpoint is told, so that frames it sends from onConnected follow the
    // handshake answer.
    socket_.write(answer.data(), answer.size(), true);
    endpoint_->onConnected(this, header);
    // frames that came with the request are waiting in the socket's input
    if (state_ != closed) socket_.report();
}

WebSocket::~WebSocket() {
    timer_.stop();
    --*open_;
}

void WebSocket::onMoved(Network::TcpSocket*, Network::TcpSocket*) {}

void WebSocket::onWritable(Network::TcpSocket*) {
    if (!pongOwed_ || state_ != open) return;
    // The debt is cleared and the payload taken out before sending, so a ping that comes later can
    // store a new one.
    pongOwed_ = false;
    std::string payload;
    payload.swap(pong_);
    send(10, payload.data(), payload.size(), true);
}

// --- sending

std::size_t WebSocket::send(int opcode, char const* data, std::size_t size, bool final) {
    WS::Command command(opcode, size, final);
    iovec slices[2] = {{const_cast<unsigned char*>(command.data()), command.size()},
                       {const_cast<char*>(data), size}};
    // An empty payload leaves out the second slice, whose pointer may be null.
    std::size_t written = socket_.write(slices, size ? 2 : 1, true);
    // Callers count payload only: with a header of 2 bytes, 12 bytes written give 10, and 1 byte
    // written gives 0.
    return written > command.size() ? written - command.size() : 0;
}

// The gate for the endpoint's frames: once closing has begun nothing more goes out this way. close
// calls send directly because it has left the open state by then.
std::size_t WebSocket::frame(int opcode, char const* data, std::size_t size, bool final) {
    if (state_ != open) return 0;
    return send(opcode, data, size, final);
}

void WebSocket::ping() {
    if (state_ == open) send(9, nullptr, 0, true);
}

bool WebSocket::close(std::uint16_t code) {
    if (state_ == closing) return true;
    if (state_ == closed) return false;
    state_ = closing;
    char payload[2] = {char(code >> 8), char(code & 0xff)};
    // The code travels high byte first: 1000 is sent as 03 E8.
    send(8, payload, code ? 2 : 0, true);
    // a silent peer does not keep the connection for ever
    if (socket_.loop()) {
        timer_.set(closeLimit);
        timer_.start(socket_.loop()->loop());
    }
    return true;
}

// Reached when the peer did not answer the close frame in time. Nothing may touch the object after
// the delete.
void WebSocket::onExpired() {
    if (state_ != closing) return;
    state_ = closed;
    socket_.disconnect();
    endpoint_->onClosed(this);
    delete this;
}

// --- reading

void WebSocket::onData(Network::TcpSocket*, Network::Buffer* buffer) {
    // One call may hold several frames or part of one. The state is tested for each, because the
    // endpoint may have ended the connection while it handled the last.
    while (state_ != closed) {
        WS::Required required(*buffer);
        // Two bytes are enough to see that the mask is missing, so such a frame is refused before
        // its length is complete.
        if (buffer->size() >= 2 && !required.masked) {
            fail("Websocket received invalid data", buffer->buffer(0, buffer->size()), buffer->size());
            return;
        }
        if (!required.known) return;
        if (required.invalid) {
            fail("Websocket received invalid data", buffer->buffer(0, buffer->size()), buffer->size());
            return;
        }
        auto* first = reinterpret_cast<unsigned char const*>(buffer->buffer(0, 2));
        int opcode = first[0] & 0x0f;
        bool final = first[0] & 0x80;
        bool data = opcode <= 2;
        // Header and size are judged before the payload has arrived, so a frame that will be
        // refused is not collected first.
        if (int code = violation(first[0], required.payload)) {
            refuse(std::uint16_t(code), "Websocket protocol error");
            return;
        }
        // For data frames the fragments gathered so far count too: 10 MiB held and a fragment of 7
        // MiB exceed the 16 MiB. Control frames do not add to the message and are measured alone.
        if (required.payload > messageLimit || (data && message_.size() + required.payload > messageLimit)) {
            refuse(1009, "Websocket message too big");
            return;
        }
        std::size_t total = std::size_t(required.total());
        // An incomplete frame stays in the buffer untouched and is parsed again from its start at
        // the next call.
        if (buffer->size() < total) return;
        char* bytes = buffer->buffer(0, total);
        char* key = bytes + required.header;
        char* payload = key + 4;
        std::size_t size = std::size_t(required.payload);
        // Unmasks in place; the four key bytes repeat, so payload byte 5 is combined with key[1].
        for (std::size_t i = 0; i < size; ++i) payload[i] ^= key[i & 3];
        handle(opcode, final, payload, size);
        if (state_ == closed) return;
        // Removed only after handling, since the payload handed to the endpoint lies in this
        // buffer.
        buffer->shrink(total);
    }
}

// Returns the close code for the first rule broken. C1 has a reserved bit set and gives 1002, as
// does 09, a ping without the final bit. A ping between two fragments passes, because fragmented_
// concerns only opcodes 0 to 2.
int WebSocket::violation(unsigned char first, std::uint64_t payload) const {
    int opcode = first & 0x0f;
    bool final = first & 0x80;
    // no extension was agreed, so no reserved bit may be set; no reserved opcode
    if (first & 0x70) return 1002;
    if ((opcode > 2 && opcode < 8) || opcode > 10) return 1002;
    // control frames are short and never fragmented
    if (opcode >= 8 && (!final || payload > controlLimit)) return 1002;
    // a continuation needs a message begun; a new message waits for the last one's end
    if (opcode == 0 && !fragmented_) return 1002;
    if ((opcode == 1 || opcode == 2) && fragmented_) return 1002;
    return 0;
}

// An empty payload is valid, but a single byte cannot hold a code. 03 E8 reads as 1000 and passes;
// 03 ED reads as 1005, which may not be sent, and gives 1002.
int WebSocket::closeViolation(char const* data, std::size_t size) {
    if (size == 0) return 0;
    if (size == 1) return 1002;
    unsigned code = unsigned(static_cast<unsigned char>(data[0])) << 8 | static_cast<unsigned char>(data[1]);
    // codes a peer may send (RFC 6455 7.4): 1000-1003, 1007-1014, 3000-4999
    bool allowed = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
    if (!allowed) return 1002;
    return WS::validUtf8(data + 2, size - 2) ? 0 : 1007;
}

void WebSocket::handle(int opcode, bool final, char* data, std::size_t size) {
    switch (opcode) {
    case 0:
    case 1:
    case 2: {
        // Continuation frames carry opcode 0, so the type of the first frame is kept for the whole
        // message.
        if (opcode != 0) messageOpcode_ = opcode;
        if (!final) {
            fragmented_ = true;
            message_.append(data, size);
            return;
        }
        fragmented_ = false;
        char* whole = data;
        std::size_t total = size;
        Network::Buffer joined;
        // An unfragmented message is used where it lies in the input, without a copy. Otherwise
        // the parts move to a local buffer, which leaves message_ empty for the next message and
        // keeps the bytes alive during onMessage.
        if (message_.size()) {
            message_.append(data, size);
            total = message_.size();
            joined.swap(message_);
            whole = joined.buffer(0, total);
        }
        // Text is checked only when whole, because a fragment may end in the middle of a
        // character.
        if (messageOpcode_ == 1 && !WS::validUtf8(whole, total)) {
            refuse(1007, "Websocket received invalid text");
            return;
        }
        endpoint_->onMessage(this, whole, total);
        return;
    }
    case 8:
        if (int code = closeViolation(data, size)) {
            refuse(std::uint16_t(code), "Websocket protocol error");
            return;
        }
        // In the closing state the peer's frame is the answer to ours, so nothing is sent back.
        if (state_ == open) send(8, data, size, true);
        if (state_ == closed) return;
        state_ = closed;
        timer_.stop();
        socket_.close();
        endpoint_->onClosed(this);
        return;
    case 9:
        if (state_ != open) return;
        if (!socket_.pending()) {
            send(10, data, size, true);
            return;
        }
        // the peer does not take our output: one pong, the latest, waits
        pong_.assign(data, size);
        pongOwed_ = true;
        socket_.wait();
        return;
    case 10:
        endpoint_->onPong(this);
        return;
    default:
        return;
    }
}

void WebSocket::fail(char const* message, char const* data, std::size_t size) {
    if (state_ == closed) return;
    // Set before the socket is closed, so that the socket's own report finds the state closed and
    // does not tell the endpoint a second time.
    state_ = closed;
    timer_.stop();
    socket_.close();
    endpoint_->onError(this, message, data, size);
    endpoint_->onClosed(this);
}

void WebSocket::refuse(std::uint16_t code, char const* message) {
    // When closing, this side's close frame has already gone out and no second one may follow.
    if (state_ == open) {
        char payload[2] = {char(code >> 8), char(code & 0xff)};
        send(8, payload, 2, true);
    }
    message_.shrink(message_.size());
    fragmented_ = false;
    fail(message, nullptr, 0);
}

// --- the socket's end

void WebSocket::onClosed(Network::TcpSocket*) {
    // After fail or a finished closing handshake the endpoint already knows, and only the delete
    // remains.
    if (state_ != closed) {
        state_ = closed;
        endpoint_->onClosed(this);
    }
    delete this;
}

// Unlike an orderly end, a lost connection also reports an error, even while closing.
void WebSocket::onLost(Network::TcpSocket*) {
    if (state_ != closed) {
        state_ = closed;
        endpoint_->onError(this, "Websocket is prematurely closed", nullptr, 0);
        endpoint_->onClosed(this);
    }
    delete this;
}

} // namespace Tavolen::Httpd
