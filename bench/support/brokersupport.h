#pragma once
// What the benchmarks against the broker of the rabbitmq test fixture share: the
// fixture's values (POSTVANE_FIXTURE_RABBITMQ names its state directory, a file per
// value: host, port, user, password, vhost), the broker's address made of them, and the
// log-on and the confirmed publishing of the plain client library that the benchmarks
// set ours beside.
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace Bench {

// the fixture's value of the key; empty without the fixture
inline std::string value(std::string const& key) {
    char const* dir = std::getenv("POSTVANE_FIXTURE_RABBITMQ");
    if (!dir) return "";
    std::ifstream in(std::string(dir) + "/" + key);
    std::string text;
    std::getline(in, text);
    return text;
}

// the fixture's broker with its user, on the default vhost
inline std::string address() {
    return "amqp://" + value("user") + ":" + value("password") + "@" + value("host") + ":" + value("port") + "/";
}

// opens a socket of the plain client connection to the fixture's broker and logs on to
// its vhost with its user; false when either fails
inline bool login(amqp_connection_state_t connection) {
    amqp_socket_t* socket = amqp_tcp_socket_new(connection);
    return amqp_socket_open(socket, value("host").c_str(), std::stoi(value("port"))) == AMQP_STATUS_OK &&
           amqp_login(connection, value("vhost").c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, value("user").c_str(),
                      value("password").c_str())
                   .reply_type == AMQP_RESPONSE_NORMAL;
}

// Publishes on a channel in confirm mode of a plain client connection, with at most a
// number of messages unconfirmed: the acknowledgements that have come are read after
// each publish, and are waited for while the bound is reached.
class Confirmed {
public:
    explicit Confirmed(amqp_connection_state_t connection) : connection_(connection) {}

    void publish(amqp_channel_t channel, char const* queue, amqp_basic_properties_t const* properties,
                 amqp_bytes_t body, uint64_t limit) {
        while (published - confirmed >= limit) drain(true);
        amqp_basic_publish(connection_, channel, amqp_empty_bytes, amqp_cstring_bytes(queue), 0, 0, properties, body);
        ++published;
        drain(false);
    }
    // waits until every message published so far is confirmed
    void finish() {
        while (confirmed < published) drain(true);
    }
    // reads the frames that have come; with block, waits for the first
    void drain(bool block) {
        amqp_frame_t frame;
        timeval zero{0, 0};
        while (true) {
            int status = block ? amqp_simple_wait_frame(connection_, &frame)
                               : amqp_simple_wait_frame_noblock(connection_, &frame, &zero);
            if (status != AMQP_STATUS_OK) return;
            if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_BASIC_ACK_METHOD) {
                auto* ack = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
                confirmed = ack->multiple ? ack->delivery_tag : confirmed + 1;
            }
            block = false;
        }
    }

    uint64_t published = 0, confirmed = 0;

private:
    amqp_connection_state_t connection_;
};

} // namespace Bench
