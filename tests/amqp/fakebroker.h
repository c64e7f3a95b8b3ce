#pragma once
// A scripted broker for the connection and channel tests. It plays the broker's
// side byte by byte: it hands frames to the connection's parse and reads back
// what the connection sent through its handler.
#include "amqp/buffers/bytebuffer.h"
#include "amqp/core/connection.h"
#include "amqp/core/connectionhandler.h"
#include "amqp/frames/connection/connectionopenokframe.h"
#include "amqp/frames/connection/connectionstartframe.h"
#include "amqp/frames/connection/connectiontuneframe.h"
#include "amqp/frames/frame.h"
#include "amqp/fields/table.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Testing {

// One frame that the client sent, split at its header.
struct SentFrame {
    uint8_t type = 0;
    uint16_t channel = 0;
    uint16_t classID = 0;  // method frames only
    uint16_t methodID = 0; // method frames only
    std::string arguments; // method frames: the payload after the ids; others: the payload
    std::string raw;       // the whole frame, end octet included
};

inline uint32_t readBig(std::string const& bytes, size_t at, int width) {
    uint32_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Splits the client's bytes into frames; the protocol header comes out as type 0.
class FrameReader {
public:
    void add(char const* data, uint64_t size) { bytes_.append(data, size); }

    bool available() {
        if (bytes_.size() >= 8 && bytes_.compare(0, 4, "AMQP") == 0) return true;
        if (bytes_.size() < 7) return false;
        return bytes_.size() >= readBig(bytes_, 3, 4) + 8u;
    }

    SentFrame next() {
        SentFrame frame;
        if (bytes_.compare(0, 4, "AMQP") == 0) {
            frame.raw = bytes_.substr(0, 8);
            bytes_.erase(0, 8);
            return frame;
        }
        uint32_t size = readBig(bytes_, 3, 4);
        frame.raw = bytes_.substr(0, size + 8);
        bytes_.erase(0, size + 8);
        frame.type = static_cast<uint8_t>(frame.raw[0]);
        frame.channel = static_cast<uint16_t>(readBig(frame.raw, 1, 2));
        if (frame.type == 1) {
            frame.classID = static_cast<uint16_t>(readBig(frame.raw, 7, 2));
            frame.methodID = static_cast<uint16_t>(readBig(frame.raw, 9, 2));
            frame.arguments = frame.raw.substr(11, size - 4);
        } else {
            frame.arguments = frame.raw.substr(7, size);
        }
        return frame;
    }

    // every complete frame, in order
    std::vector<SentFrame> all() {
        std::vector<SentFrame> frames;
        while (available()) frames.push_back(next());
        return frames;
    }

    bool empty() const { return bytes_.empty(); }

private:
    std::string bytes_;
};

// A handler that records every call in order and keeps what the client sent.
// Hooks let a test act inside a callback (for instance destroy the connection).
class RecordingHandler : public AMQP::ConnectionHandler {
public:
    std::vector<std::string> calls;
    FrameReader sent;
    uint16_t heartbeat = 0;
    AMQP::Table serverProperties;
    std::function<void(AMQP::Table&)> properties;
    std::function<void()> readyHook, errorHook, closedHook, dataHook;
    std::string lastError;

    void onProperties(AMQP::Connection*, AMQP::Table const& server, AMQP::Table& client) override {
        calls.push_back("properties");
        serverProperties = server;
        if (properties) properties(client);
    }
    uint16_t onNegotiate(AMQP::Connection*, uint16_t interval) override {
        calls.push_back("negotiate " + std::to_string(interval));
        return heartbeat;
    }
    void onData(AMQP::Connection*, char const* data, uint64_t size) override {
        calls.push_back("data");
        sent.add(data, size);
        if (dataHook) dataHook();
    }
    void onHeartbeat(AMQP::Connection*) override { calls.push_back("heartbeat"); }
    void onBlocked(AMQP::Connection*, char const* reason) override { calls.push_back(std::string("blocked ") + reason); }
    void onUnblocked(AMQP::Connection*) override { calls.push_back("unblocked"); }
    void onError(AMQP::Connection*, char const* message) override {
        calls.push_back(std::string("error ") + message);
        lastError = message;
        if (errorHook) errorHook();
    }
    void onReady(AMQP::Connection*) override {
        calls.push_back("ready");
        if (readyHook) readyHook();
    }
    void onClosed(AMQP::Connection*) override {
        calls.push_back("closed");
        if (closedHook) closedHook();
    }
};

// The broker's side of an in-memory connection.
class FakeBroker {
public:
    RecordingHandler handler;
    std::unique_ptr<AMQP::Connection> connection;

    explicit FakeBroker(std::string const& user = "user", std::string const& password = "secret",
                        std::string const& vhost = "/")
        : connection(std::make_unique<AMQP::Connection>(&handler, AMQP::Login(user, password), vhost)) {}

    // hands the serialised frame to the connection; returns the bytes consumed
    uint64_t send(AMQP::Frame const& frame) { return feed(Wire::serialise(frame)); }
    uint64_t feed(std::string const& bytes) {
        return connection->parse(bytes.data(), bytes.size());
    }

    // the next frame that the client sent; fails the test when there is none
    SentFrame next() {
        if (!handler.sent.available()) {
            ADD_FAILURE() << "the client sent no further frame";
            return {};
        }
        return handler.sent.next();
    }
    bool idle() { return !handler.sent.available(); }

    // the whole handshake with the given limits; leaves the connection ready
    void handshake(uint16_t channelMax = 2047, uint32_t frameMax = 131072, uint16_t heartbeat = 60);
};

inline void FakeBroker::handshake(uint16_t channelMax, uint32_t frameMax, uint16_t heartbeat) {
    AMQP::Table server;
    server.set("product", "scripted broker");
    send(AMQP::ConnectionStartFrame(0, 9, server, "PLAIN AMQPLAIN", "en_US"));
    send(AMQP::ConnectionTuneFrame(channelMax, frameMax, heartbeat));
    send(AMQP::ConnectionOpenOKFrame());
    // protocol header, start-ok, tune-ok, open
    for (int i = 0; i < 4; ++i) next();
}

} // namespace Testing
