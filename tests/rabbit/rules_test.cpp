// What a publish carries, without a broker: the message rules (kept body, priority),
// the properties and headers of a message, the temporary-queue arguments and bodies.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "amqp/fields/array.h"
#include "amqp/fields/envelope.h"
#include "amqp/fields/field.h"
#include "base/json/value.h"
#include "config/sections/rabbit.h"
#include "email/message/message.h"
#include "rabbit/clients/consumer.h"
#include "rabbit/clients/operation.h"
#include "rabbit/common/outboxes.h"
#include "rabbit/clients/tempqueue.h"
#include "emailsettings.h"

namespace {

using Tavolen::JSON::Value;

// Builds a message from JSON text with fixed values for the rest, so a test case differs only in
// its JSON. The handler is passed as a bare pointer and must stay alive while the message may use
// it.
std::shared_ptr<Email::Message> make(EmailTest::Settings const& settings, EmailTest::RecordingHandler* source,
                                     std::string const& json) {
    return std::make_shared<Email::Message>(source, settings.rabbit(), settings.email(), 1700000000.0,
                                            Tavolen::JSON::Parsed(json.c_str()).value(), 1, 5);
}

// Each row is checked twice: on the parsed message, and on the envelope that properties() fills
// from it.
TEST(PublishRules, KeptBodyPriorityAndHeaders) {
    EmailTest::Settings settings;
    EmailTest::RecordingHandler source;
    // An empty domain stands for a header that is absent or no string. Tags are joined with a
    // comma after each one, so "s,1," means two tags and "" means none.
    struct Case {
        std::string json;
        bool keep;
        long priority;
        std::string domain, tags;
    };
    // Odd input is converted, not refused: "7abc" gives priority 7, an array gives 0, and 0.5 does
    // not count as on. Priority 300 ends as 44, since one byte keeps 300 - 256. The key "keepbody"
    // sets the same flag as "keepmime", a smarthost's hostname wins over the recipient's domain,
    // and rows without a priority expect 5.
    std::vector<Case> cases{
        // "false" is false (an on/off word), not a string that is there
        {R"({"recipient": "a@b.example", "keepmime": "false", "priority": "7abc", "tags": []})", false, 7,
         "b.example", ""},
        {R"({"recipient": "a@b.example", "keepmime": "Yes", "priority": "7abc", "tags": []})", true, 7,
         "b.example", ""},
        // one string is a list of one tag
        {R"({"recipient": "a@b.example", "keepmime": 0.5, "priority": 300, "tags": "x"})", false, 44, "b.example",
         "x,"},
        {R"({"recipient": "a@b.example", "keepbody": true, "priority": [1], "tags": ["s", 1]})", true, 0,
         "b.example", "s,1,"},
        {R"({"recipient": "a@b.example", "smarthost": {"hostname": "relay.example"}})", false, 5, "relay.example",
         ""},
        {R"({"recipient": "not an address", "tags": ["t"]})", false, 5, "", "t,"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto message = make(settings, &source, c.json);
        EXPECT_EQ(message->keepmime(), c.keep);
        // The mask lets the message hold the full number: 300 & 0xff is 44, the value the envelope
        // must carry.
        EXPECT_EQ(message->priority() & 0xff, c.priority);
        AMQP::Envelope envelope("", 0);
        Config::Rabbit rabbit(std::map<std::string, std::string>{{"rabbitmq-persistent", "false"}});
        Rabbit::PublishOperation::properties(envelope, rabbit, message.get());
        EXPECT_EQ(envelope.priority(), c.priority);
        EXPECT_FALSE(envelope.hasDeliveryMode());
        EXPECT_EQ(envelope.contentEncoding(), "identity");
        auto const& headers = envelope.headers();
        EXPECT_EQ(headers.get("domain").isString() ? static_cast<std::string const&>(headers.get("domain")) : "", c.domain);
        std::string tags;
        // The check comes first because a dynamic_cast to a reference throws on another type.
        // Elements are read as strings, so the number 1 in a tag list must have become the string
        // "1".
        if (headers.get("tags").isArray()) {
            auto const& array = dynamic_cast<AMQP::Array const&>(headers.get("tags"));
            for (uint32_t i = 0; i < array.count(); ++i) tags += static_cast<std::string const&>(array.get(uint8_t(i))) + ",";
        }
        EXPECT_EQ(tags, c.tags);
    }
}

TEST(PublishRules, ReceivedDocumentsAndQueueArguments) {
    Config::Rabbit gzip(std::map<std::string, std::string>{{"rabbitmq-encoding", "gzip"}});
    AMQP::Envelope envelope("", 0);
    // Without a message there is nothing to take a timestamp, priority or headers from, so those
    // stay unset. Content type and encoding are still filled in, and delivery mode 2, persistent
    // in AMQP, applies when the option is not given.
    Rabbit::PublishOperation::properties(envelope, gzip, nullptr);
    EXPECT_EQ(envelope.contentEncoding(), "gzip");
    EXPECT_EQ(envelope.contentType(), "application/json");
    EXPECT_EQ(envelope.deliveryMode(), 2);
    EXPECT_FALSE(envelope.hasTimestamp() || envelope.hasPriority() || envelope.hasHeaders());
    auto body = Rabbit::PublishOperation::body(Tavolen::JSON::Parsed(R"({"a": 1})").value(), true);
    // Stops the test before the two index reads below if the body is too short. 0x1f 0x8b are the
    // bytes that open gzip data.
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(uint8_t(body[0]), 0x1f);
    EXPECT_EQ(uint8_t(body[1]), 0x8b);
    EXPECT_EQ(Rabbit::PublishOperation::body(Tavolen::JSON::Parsed(R"({"a": 1})").value(), false), R"({ "a": 1 })");

    // arguments and their field types
    Config::Rabbit plain(std::map<std::string, std::string>{{"rabbitmq-outbox", "out"}});
    Rabbit::TempQueueProperties base(plain);
    // The four are the time to live, the expiry and the two dead-letter arguments. Both times are
    // in milliseconds: the queue's 4200000 exceeds the messages' 3600000 by ten minutes, so
    // messages can expire and be dead-lettered before an unused queue is removed.
    EXPECT_EQ(base.count(), 4u);
    EXPECT_EQ(base.get("x-message-ttl").typeID(), 'I');
    EXPECT_EQ(int32_t(base.get("x-message-ttl")), 3600000);
    EXPECT_EQ(base.get("x-expires").typeID(), 'I');
    EXPECT_EQ(int32_t(base.get("x-expires")), 4200000);
    EXPECT_EQ(base.get("x-dead-letter-exchange").typeID(), 'S');
    EXPECT_EQ(static_cast<std::string const&>(base.get("x-dead-letter-routing-key")), "out");
    Config::Rabbit more(std::map<std::string, std::string>{{"rabbitmq-maxpriority", "10"}, {"rabbitmq-lazy", "true"}});
    Rabbit::TempQueueProperties all(more);
    EXPECT_EQ(all.count(), 6u);
    EXPECT_EQ(all.get("x-max-priority").typeID(), 'B');
    EXPECT_EQ(static_cast<std::string const&>(all.get("x-queue-mode")), "lazy");

    // quorum temporary queues: replicated, dead-lettered at least once, durable also
    // when the other queues are not; priorities they cannot have are refused
    Config::Rabbit quorum(std::map<std::string, std::string>{
        {"rabbitmq-temporary-type", "quorum"}, {"rabbitmq-lazy", "true"}, {"rabbitmq-durable", "false"}});
    Rabbit::TempQueueProperties replicated(quorum);
    // Four basic arguments plus type, strategy and overflow make seven; the lazy option adds none
    // here. RabbitMQ needs reject-publish overflow for at-least-once dead-lettering.
    EXPECT_EQ(replicated.count(), 7u);
    EXPECT_EQ(static_cast<std::string const&>(replicated.get("x-queue-type")), "quorum");
    EXPECT_EQ(static_cast<std::string const&>(replicated.get("x-dead-letter-strategy")), "at-least-once");
    EXPECT_EQ(static_cast<std::string const&>(replicated.get("x-overflow")), "reject-publish");
    EXPECT_FALSE(replicated.contains("x-queue-mode"));
    EXPECT_TRUE(quorum.temporaryDurable());
    EXPECT_FALSE(quorum.durable());
    EXPECT_FALSE(plain.quorumTemporary());
    // An unknown type, and quorum combined with a maximum priority, must both fail in the
    // constructor. The braces matter: Config::Rabbit(options); would declare a new variable called
    // options.
    for (auto const& options : std::vector<std::map<std::string, std::string>>{
             {{"rabbitmq-temporary-type", "stream"}},
             {{"rabbitmq-temporary-type", "quorum"}, {"rabbitmq-maxpriority", "5"}}})
        EXPECT_THROW(Config::Rabbit{options}, std::runtime_error);
}

// Waits up to 32 seconds go to the next power of two, so 17 gives 32. The longer ones listed go
// down, with 1024 as the highest: 40 gives 32, and the 8 seconds left then match the step of 8.
TEST(PublishRules, EarlyMessagesWaitInTheNextDelayStep) {
    // seconds still to wait → the delay queue a republished message goes to
    std::vector<std::pair<uint64_t, uint64_t>> table{{1, 1},    {2, 2},     {3, 4},     {5, 8},     {7, 8},
                                                     {8, 8},    {16, 16},   {17, 32},   {31, 32},   {32, 32},
                                                     {40, 32},  {1000, 512}, {2047, 1024}, {5000, 1024}};
    for (auto const& [remaining, delay] : table) {
        SCOPED_TRACE(remaining);
        Rabbit::Outboxes outboxes("outbox");
        // delay() turns the selected outbox back into seconds, so rounding and selection are
        // checked together.
        EXPECT_EQ(outboxes.delay(Rabbit::Outboxes::select(Rabbit::Consumer::rounded(remaining))), delay);
    }
}

// AMQP limits a queue name to 255 bytes. The lengths sit around that limit, with and without the
// suffix that a nonzero number adds.
TEST(PublishRules, TemporaryQueueNamesStayWithin255Bytes) {
    std::string b255(255, 'a'), b256(256, 'b'), b253(253, 'c'), b251(251, 'd');
    EXPECT_EQ(Rabbit::QueueName(b255, 0), b255);
    EXPECT_EQ(Rabbit::QueueName(b256, 0), std::string(252, 'b') + "...");
    // 253 + 4 bytes of " (1)" would be 257, so the base is cut to 248: 248 + 3 + 4 = 255. The
    // suffix stays whole, which keeps numbered names distinct. With 251 bytes the sum is exactly
    // 255 and nothing is cut.
    EXPECT_EQ(Rabbit::QueueName(b253, 1), std::string(248, 'c') + "... (1)");
    EXPECT_EQ(Rabbit::QueueName(b251, 1), b251 + " (1)");
    EXPECT_EQ(Rabbit::QueueName("N", 2), "N (2)");
    // two-digit suffixes reserve one more byte
    EXPECT_EQ(Rabbit::QueueName(b253, 12).size(), 255u);
    for (auto const& name : {Rabbit::QueueName(b256, 0), Rabbit::QueueName(b253, 1), Rabbit::QueueName(b251, 1)})
        EXPECT_EQ(name.size(), 255u);
}

} // namespace
