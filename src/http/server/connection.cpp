#include "http/server/connection.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include "base/event/loop.h"
#include "base/json/value.h"
#include "http/server/files.h"
#include "http/server/handler.h"
#include "http/server/header.h"
#include "http/server/server.h"
#include "http/server/websocket.h"
#include "base/toolbox/threadproperties.h"
#include <thread>
#include "mime/filter/codecs.h"
#include "mime/filter/sinks.h"
#include "network/buffer.h"
#include "network/proxyheader.h"

namespace Tavolen::Httpd {

namespace {

std::unordered_map<int, char const*> const& descriptions() {
    static std::unordered_map<int, char const*> const table{
        {0, "Unknown"}, {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"},
        {201, "Created"}, {202, "Accepted"}, {203, "Non-Authorative Information"}, {204, "No Content"},
        {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi Status"}, {300, "Multiple Choices"},
        {301, "Moved Permanently"}, {302, "Moved Temporarily"}, {303, "See Other"}, {304, "Not Modified"},
        {305, "Use Proxy"}, {306, "Switch Proxy"}, {307, "Temporary Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Time-out"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Request Entity Too Large"}, {414, "Request-URI Too Large"},
        {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Unordered Collection"},
        {426, "Upgrade Required"}, {444, "No Response"}, {449, "Retry With"},
        {450, "Blocked by Windows Parental Controls"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Time-out"}, {505, "HTTP Version not supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {509, "Bandwidth Limit Exceeded"},
        {510, "Not Extended"}};
    return table;
}

// "%a, %d %b %Y %H:%M:%S GMT" of a time in seconds
std::string httpDate(double seconds) {
    std::time_t when = static_cast<std::time_t>(seconds);
    struct tm parts {};
    gmtime_r(&when, &parts);
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text, length);
}

char const noCache[] = "no-cache, no-store, must-revalidate";

} // namespace

char const* Connection::description(int status) {
    auto found = descriptions().find(status);
    return found == descriptions().end() ? "Unknown" : found->second;
}

void Connection::answerVersion(int major, int minor, int& outmajor, int& outminor) {
    if (major == 0) {
        outmajor = 0;
        outminor = minor;
    } else if (major == 1) {
        outmajor = 1;
        outminor = minor == 0 ? 0 : 1;
    } else {
        outmajor = 1;
        outminor = minor;
    }
}

// --- construction

Connection::Connection(Server* server, Event::Loop* loop, Network::TcpSocket const& listener,
                       OpenSSL::SslContext* context, Httpd::Handler* handler)
    : socket_(loop, listener, this), handler_(handler), server_(server), state_(context ? handshake : waiting),
      activity_(loop->now()), timer_(loop, this, idleLimit, 1.0), peer_(Network::PeerAddress(socket_)),
      secure_(context != nullptr), loop_(loop) {
    // answers go out as soon as they are written
    socket_.setNodelay(true);
    if (!server->trusted().empty() && server->trusted().contains(peer_.ip())) {
        Network::ProxyHeader proxy(socket_, server->trusted());
        if (proxy.command() == 1) {
            peer_ = proxy.family() == 1 || proxy.family() == 2 ? Network::NetAddress(proxy.source(), proxy.sourcePort())
                                                                : Network::NetAddress();
            if (proxy.secure()) secure_ = true;
        }
    }
    if (context && !socket_.startTls(*context, handshakeLimit, nullptr))
        throw std::runtime_error("cannot start TLS");
}

Connection::~Connection() { timer_.stop(); }

double Connection::now() const { return loop_->now(); }

// --- reading

void Connection::onData(Network::TcpSocket*, Network::Buffer* buffer) {
    Event::Monitor monitor(this);
    while (buffer->size()) {
        std::size_t used = 0;
        switch (state_) {
        case handshake:
        case waiting: used = readHeader(buffer); break;
        case chunksize: used = readChunkSize(buffer); break;
        case chunkdata:
        case body: used = readBody(buffer); break;
        case closing: used = buffer->size(); break;
        default: used = readUnexpected(buffer); break;
        }
        if (!monitor.valid()) return;
        if (!used) return;
        buffer->shrink(std::min(used, buffer->size()));
    }
}

std::size_t Connection::refuse(Network::Buffer* buffer) {
    Event::Monitor monitor(this);
    close(1, 0, 400, "bad request");
    return monitor.valid() ? buffer->size() : 0;
}

std::size_t Connection::readHeader(Network::Buffer* input) {
    std::size_t found = input->find("\r\n\r\n", 0, 4);
    if (found == Network::Buffer::npos) {
        // a header without end is refused once it passes the limit
        return input->size() > headerLimit ? refuse(input) : 0;
    }
    std::size_t size = found + 4;
    if (size > headerLimit) return refuse(input);
    char* data = input->buffer(0, size);
    Event::Monitor monitor(this);
    try {
        Header header(data, size);
        auto length = header.contentLength();
        if (length.kind() == BodyLength::invalid) throw std::runtime_error("invalid content-length");
        if (header.websocket()) {
            state_ = answering;
            // the request leaves the input first: a WebSocket that takes the socket
            // over reads only what follows it
            Header request(header);
            input->shrink(size);
            handler_->onUpgrade(this, request);
            return 0;
        }
        if (header.method().kind() == Method::GET) {
            state_ = answering;
            Receiver* receiver = handler_->onFetch(this, header);
            if (monitor.valid() && state_ >= answering) pending_ = receiver;
            return size;
        }
        bool chunked = header.chunked();
        state_ = chunked ? chunksize : body;
        remaining_ = !chunked && length.kind() == BodyLength::valid ? length.value() : 0;
        Collector* collector = handler_->onHeader(this, header);
        if (!monitor.valid()) return 0;
        if (!collector) {
            close(Features(header), 404, "");
            return size;
        }
        collector_ = collector;
        if (header.expect100continue()) {
            result(Features(header), 100);
            buffer("\r\n", 2);
            flush();
        }
        if (!chunked && remaining_ == 0) completed();
        return size;
    } catch (std::runtime_error const&) {
        if (!monitor.valid()) return 0;
        return refuse(input);
    }
}

std::size_t Connection::readChunkSize(Network::Buffer* buffer) {
    std::size_t start = 0;
    std::size_t end = buffer->find("\r\n", 0, 2);
    // the line end of the previous chunk's data
    if (end == 0) {
        start = 2;
        end = buffer->find("\r\n", start, 2);
    }
    if (end == Network::Buffer::npos) return buffer->size() - start > chunkLineLimit ? refuse(buffer) : 0;
    if (end - start > chunkLineLimit) return refuse(buffer);
    char const* line = buffer->buffer(start, end - start);
    std::size_t length = end - start, i = 0;
    std::uint64_t size = 0;
    for (; i < length; ++i) {
        char c = line[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) break;
        if (size >> 60) return refuse(buffer);
        size = size * 16 + unsigned(digit);
    }
    // at least one digit, then only blanks and extensions
    std::size_t rest = i;
    while (rest < length && (line[rest] == ' ' || line[rest] == '\t')) ++rest;
    if (i == 0 || (rest < length && line[rest] != ';')) return refuse(buffer);
    std::size_t used = end + 2;
    if (size) {
        remaining_ = size;
        state_ = chunkdata;
        return used;
    }
    // the last chunk: read and drop the trailer up to its empty line
    while (true) {
        std::size_t next = buffer->find("\r\n", used, 2);
        if (next == Network::Buffer::npos) return buffer->size() > headerLimit ? refuse(buffer) : 0;
        bool empty = next == used;
        used = next + 2;
        if (empty) break;
        if (used > headerLimit) return refuse(buffer);
    }
    completed();
    return used;
}

std::size_t Connection::readBody(Network::Buffer* buffer) {
    std::size_t n = std::min<std::uint64_t>(remaining_, buffer->contiguous());
    char const* data = buffer->buffer(0, n);
    // every piece shows that the client is still sending
    activity_ = now();
    int state = state_;
    Event::Monitor monitor(this);
    try {
        collector_->onData(this, data, n);
    } catch (std::runtime_error const&) {
        if (!monitor.valid()) return 0;
        return refuse(buffer);
    }
    if (!monitor.valid()) return 0;
    // the collector refused the body and closed the connection
    if (state_ != state) return n;
    remaining_ -= n;
    if (remaining_ == 0) {
        if (state_ == body) completed();
        else state_ = chunksize;
    }
    return n;
}

std::size_t Connection::readUnexpected(Network::Buffer* buffer) {
    if (state_ == answering) state_ = unexpected;
    std::size_t size = buffer->size();
    if (pending_) pending_->onData(this, buffer->buffer(0, size), size);
    return size;
}

void Connection::completed() {
    state_ = answering;
    Collector* collector = collector_;
    collector_ = nullptr;
    Event::Monitor monitor(this);
    Receiver* receiver = collector->onCompleted(this);
    if (monitor.valid() && state_ >= answering) pending_ = receiver;
}

void Connection::abort() {
    Collector* collector = collector_;
    collector_ = nullptr;
    if (collector) collector->onAborted(this);
}

// --- socket reports and the idle timer

void Connection::onSecured(Network::TcpSocket*) {
    if (state_ == handshake) state_ = waiting;
}

void Connection::onClosed(Network::TcpSocket*) {
    server_->decrement();
    abort();
    delete this;
}

void Connection::onLost(Network::TcpSocket*) {
    server_->decrement();
    if (state_ >= answering) {
        state_ = lost;
        Receiver* receiver = pending_;
        pending_ = nullptr;
        if (receiver) receiver->onLost(this);
        return;
    }
    abort();
    delete this;
}

void Connection::onExpired() {
    if (state_ >= closing || detached_) return;
    if (now() - activity_ < idleLimit) return;
    if (state_ == handshake) {
        server_->decrement();
        abort();
        delete this;
        return;
    }
    close(1, 0, 408, "connection timeout");
}

// --- hand-off and takeover

bool Connection::thread(std::function<void()> task) {
    if (detached_ || state_ != answering) return false;
    auto* done = new Detached(loop_, [this] {
        detached_ = false;
        socket_.resume();
    });
    detached_ = true;
    socket_.detach();
    std::thread worker([this, done, task = std::move(task)] {
        Toolbox::ThreadProperties().setName("httpd");
        try {
            socket_.blocking(true);
        } catch (std::runtime_error const&) {
        }
        task();
        try {
            socket_.blocking(false);
        } catch (std::runtime_error const&) {
        }
        done->wake();
    });
    worker.detach();
    return true;
}

bool Connection::filethread(Features const& features, std::string const& path) {
    auto task = [this, features, path] {
        try {
            Realpath resolved(path.c_str());
            if (!resolved.regular()) throw std::runtime_error("not a real file");
            resolved.examine();
            File(resolved).sendto(this, features, {});
        } catch (std::runtime_error const& error) {
            close(features, 404, error.what());
        }
    };
    if (thread(task)) return true;
    if (!detached_) close();
    return false;
}

bool Connection::accept(Header const& header, Endpoint* endpoint) {
    if (!header.websocket() || state_ != answering || detached_ || !endpoint) return false;
    flush();
    timer_.stop();
    new WebSocket(server_, std::move(socket_), header, endpoint);
    delete this;
    return true;
}

// --- writing

void Connection::flush() {
    if (!filled_) return;
    socket_.write(output_, filled_, true);
    filled_ = 0;
}

void Connection::buffer(char const* data, std::size_t size) {
    if (size > outputSize - filled_) flush();
    if (size > outputSize) {
        socket_.write(data, size, true);
        return;
    }
    std::memcpy(output_ + filled_, data, size);
    filled_ += size;
}

void Connection::write(char const* data, std::size_t size) {
    flush();
    if (size) socket_.write(data, size, true);
}

void Connection::header(char const* line, std::size_t size) {
    buffer(line, size);
    buffer("\r\n", 2);
}

void Connection::header(char const* name, std::size_t namesize, char const* value, std::size_t valuesize) {
    buffer(name, namesize);
    buffer(": ", 2);
    buffer(value, valuesize);
    buffer("\r\n", 2);
}

void Connection::header(char const* name, char const* value) {
    header(name, std::strlen(name), value, std::strlen(value));
}

void Connection::result(int major, int minor, int status) {
    flush();
    int outmajor = 1, outminor = 1;
    answerVersion(major, minor, outmajor, outminor);
    char line[128];
    int length = std::snprintf(line, sizeof line, "HTTP/%d.%d %d %s\r\n", outmajor, outminor, status,
                               description(status));
    buffer(line, std::size_t(std::min<int>(length, int(sizeof line) - 1)));
    auto const& fixed = server_->fixedHeaders();
    if (!fixed.empty()) buffer(fixed.data(), fixed.size());
}

void Connection::result(Features const& features, int status) { result(features.major(), features.minor(), status); }

void Connection::date() { header("date", httpDate(now()).c_str()); }

void Connection::headers(Features const& features) {
    date();
    if (features.keepalive()) {
        header("connection", "keep-alive");
        header("keep-alive", "timeout=5");
    }
}

void Connection::cookie(char const* name, std::size_t namesize, char const* value, std::size_t valuesize,
                        char const* attributes, std::size_t attributesize) {
    std::string text;
    {
        Filter::String sink(&text);
        Filter::UrlEncode encoder(&sink);
        encoder.process(name, namesize, false);
        text.push_back('=');
        encoder.process(value, valuesize, false);
    }
    if (attributesize) {
        text.append("; ");
        text.append(attributes, attributesize);
    }
    header("set-cookie", 10, text.data(), text.size());
}

void Connection::chunk(char const* data, std::size_t size) {
    flush();
    char line[32];
    int length = std::snprintf(line, sizeof line, "%zx\r\n", size);
    socket_.write(line, std::size_t(length), true);
    if (size) socket_.write(data, size, true);
    socket_.write("\r\n", 2, true);
}

void Connection::writeBody(char const* data, std::size_t size) {
    // a small body leaves in the same write as the header
    if (size <= outputSize - filled_) {
        buffer(data, size);
        flush();
    } else {
        write(data, size);
    }
}

void Connection::response(Features const& features, int status) {
    result(features, status);
    headers(features);
    header("content-length", "0");
    header("cache-control", noCache);
    buffer("\r\n", 2);
    flush();
    finalize(features);
}

void Connection::response(Features const& features, int status, char const* type, char const* data,
                          std::size_t size) {
    result(features, status);
    headers(features);
    header("content-length", std::to_string(size).c_str());
    header("content-type", type);
    header("cache-control", noCache);
    buffer("\r\n", 2);
    writeBody(data, size);
    finalize(features);
}

void Connection::response(Features const& features, JSON::Value const& value) {
    std::string text = value.str();
    response(features, 200, "application/json", text.data(), text.size());
}

bool Connection::close(int major, int minor, int status, char const* message) {
    std::size_t length = std::strlen(message);
    result(major, minor, status);
    header("date", httpDate(double(std::time(nullptr))).c_str());
    header("content-length", std::to_string(length).c_str());
    header("connection", "close");
    header("cache-control", noCache);
    buffer("\r\n", 2);
    writeBody(message, length);
    return close();
}

bool Connection::close(Features const& features, int status, char const* message) {
    return close(features.major(), features.minor(), status, message);
}

bool Connection::close() {
    if (state_ == closing) return true;
    if (state_ == lost) {
        delete this;
        return true;
    }
    if (!socket_.close()) return false;
    state_ = closing;
    pending_ = nullptr;
    return true;
}

void Connection::finalize(Features const& features) {
    activity_ = now();
    pending_ = nullptr;
    if (state_ == closing) return;
    if (state_ == unexpected) {
        close(1, 0, 400, "bad request");
        return;
    }
    if (state_ == lost) {
        delete this;
        return;
    }
    if (features.keepalive()) state_ = waiting;
    else if (!close()) state_ = waiting;
}

} // namespace Tavolen::Httpd
