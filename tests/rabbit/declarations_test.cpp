// The declarations as they go out on the channel, read back from the frames that a
// scripted broker receives: their order, flags, and the types of their arguments.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include "../amqp/fakebroker.h"
#include "amqp/core/channel.h"
#include "amqp/frames/channel/channelopenokframe.h"
#include "amqp/frames/exchange/exchangedeclareokframe.h"
#include "amqp/frames/queue/queuebindokframe.h"
#include "amqp/frames/queue/queuedeclareokframe.h"
#include "config/sections/rabbit.h"
#include "rabbit/common/initialize.h"

namespace {

using Testing::FakeBroker;
using Testing::SentFrame;
using Lines = std::vector<std::string>;
using Options = std::map<std::string, std::string>;

// reads the fields of a method frame's arguments in order
class Fields {
public:
    explicit Fields(std::string const& bytes) : bytes_(bytes) {}
    void skip(size_t n) { at_ += n; }
    uint8_t octet() { return uint8_t(bytes_[at_++]); }
    std::string shortString() {
        size_t n = octet();
        std::string text = bytes_.substr(at_, n);
        at_ += n;
        return text;
    }
    uint64_t number(int width) {
        uint64_t value = Testing::readBig(bytes_, at_, 4);
        if (width == 8) value = value << 32 | Testing::readBig(bytes_, at_ + 4, 4);
        at_ += size_t(width);
        return value;
    }
    // "{key:type=value,...}" for the long strings and 64-bit integers that are used
    std::string table() {
        size_t end = at_ + 4 + number(4);
        std::string out = "{";
        while (at_ < end) {
            if (out.size() > 1) out += ",";
            out += shortString() + ":";
            char type = char(octet());
            out += type;
            out += "=";
            if (type == 'S') {
                size_t n = number(4);
                out += bytes_.substr(at_, n);
                at_ += n;
            } else if (type == 'l') {
                out += std::to_string(number(8));
            } else {
                out += "?";
                at_ = end;
            }
        }
        return out + "}";
    }

private:
    std::string const& bytes_;
    size_t at_ = 0;
};

// one line per declaration or binding
std::string describe(SentFrame const& frame) {
    Fields fields(frame.arguments);
    fields.skip(2);
    if (frame.classID == 40 && frame.methodID == 10) {
        std::string name = fields.shortString(), type = fields.shortString();
        uint8_t bits = fields.octet();
        return "exchange " + name + " " + type + ((bits & 2) ? " durable " : " transient ") + fields.table() +
               ((bits & ~2) ? " other flags" : "");
    }
    if (frame.classID == 50 && frame.methodID == 10) {
        std::string name = fields.shortString();
        uint8_t bits = fields.octet();
        return "queue " + name + ((bits & 2) ? " durable " : " transient ") + fields.table() +
               ((bits & ~2) ? " other flags" : "");
    }
    if (frame.classID == 50 && frame.methodID == 20) {
        std::string queue = fields.shortString(), exchange = fields.shortString(), key = fields.shortString();
        fields.octet();
        return "bind " + queue + " to " + exchange + " as " + key + " " + fields.table();
    }
    return "frame " + std::to_string(frame.classID) + "." + std::to_string(frame.methodID);
}

Lines declared(Options const& options) {
    FakeBroker broker;
    broker.handshake();
    AMQP::Channel channel(broker.connection.get());
    broker.next();
    broker.send(AMQP::ChannelOpenOKFrame(1));
    Config::Rabbit rabbit(options);
    Rabbit::Initialize(rabbit).declare(channel);
    // the library sends one request at a time: the broker answers each
    Lines lines;
    while (!broker.idle()) {
        auto frame = broker.next();
        lines.push_back(describe(frame));
        if (frame.classID == 40 && frame.methodID == 10) broker.send(AMQP::ExchangeDeclareOKFrame(1));
        else if (frame.classID == 50 && frame.methodID == 10) broker.send(AMQP::QueueDeclareOKFrame(1, "q", 0, 0));
        else if (frame.classID == 50 && frame.methodID == 20) broker.send(AMQP::QueueBindOKFrame(1));
    }
    return lines;
}

std::string delay(std::string const& outbox, int seconds) {
    char name[32];
    std::snprintf(name, sizeof name, "+%04d", seconds);
    return outbox + name;
}

TEST(Declarations, ExchangeWithUnroutablePriorityAndLazyQueues) {
    Lines expected{
        "exchange lost direct durable {}",
        "queue lost durable {x-queue-mode:S=lazy}",
        "bind lost to lost as lost {}",
        "exchange ex direct durable {alternate-exchange:S=lost}",
    };
    std::string regular = " durable {x-max-priority:l=10,x-queue-mode:S=lazy}";
    // outbox, inbox, local and dsn all name the outbox here
    for (int i = 0; i < 4; ++i) {
        expected.push_back("queue out" + regular);
        expected.push_back("bind out to ex as out {}");
    }
    expected.push_back("queue res" + regular);
    expected.push_back("bind res to ex as res {}");
    for (int seconds = 1; seconds <= 1024; seconds *= 2) {
        std::string name = delay("out", seconds);
        expected.push_back("queue " + name +
                           " durable {x-dead-letter-exchange:S=ex,x-dead-letter-routing-key:S=out,x-message-ttl:l=" +
                           std::to_string(seconds * 1000) + ",x-queue-mode:S=lazy}");
        expected.push_back("bind " + name + " to ex as " + name + " {}");
    }
    EXPECT_EQ(declared({{"rabbitmq-exchange", "ex"},
                        {"rabbitmq-unroutable", "lost"},
                        {"rabbitmq-outbox", "out"},
                        {"rabbitmq-results", "res"},
                        {"rabbitmq-maxpriority", "10"},
                        {"rabbitmq-lazy", "yes"}}),
              expected);
}

TEST(Declarations, OnlyAnOutbox) {
    Lines expected(4, "queue q transient {}");
    for (int seconds = 1; seconds <= 1024; seconds *= 2) {
        expected.push_back("queue " + delay("q", seconds) +
                           " transient {x-dead-letter-exchange:S=,x-dead-letter-routing-key:S=q,x-message-ttl:l=" +
                           std::to_string(seconds * 1000) + "}");
    }
    EXPECT_EQ(declared({{"rabbitmq-outbox", "q"}, {"rabbitmq-durable", "false"}}), expected);
}

TEST(Declarations, EveryQueueInItsPlaceAndNothingWhenOff) {
    Lines lines = declared({{"rabbitmq-outbox", "o"},
                            {"rabbitmq-inbox", "i"},
                            {"rabbitmq-local", "l"},
                            {"rabbitmq-dsn", "d"},
                            {"rabbitmq-reports", "rep"},
                            {"rabbitmq-refused", "ref"},
                            {"rabbitmq-results", "res"},
                            {"rabbitmq-failure", "f"},
                            {"rabbitmq-success", "s"},
                            {"rabbitmq-retry", "r"}});
    Lines queues;
    for (auto const& line : lines) queues.push_back(line.substr(0, line.find(' ', 6)));
    queues.resize(10);
    EXPECT_EQ(queues, (Lines{"queue o", "queue i", "queue l", "queue d", "queue rep", "queue ref", "queue res",
                             "queue f", "queue s", "queue r"}));
    EXPECT_EQ(lines.size(), 21u);

    EXPECT_EQ(declared({{"rabbitmq-outbox", "o"}, {"rabbitmq-exchange", "ex"}, {"rabbitmq-declare", "false"}}),
              Lines{});
}

} // namespace
