// The commands of one outbox message: its addresses and DSN options as MAIL FROM and
// RCPT TO write them.
#include <gtest/gtest.h>
#include <memory>
#include "base/json/value.h"
#include "config/sections/sections.h"
#include "email/message/message.h"
#include "emailsettings.h"
#include "smtp/client/commands.h"
#include "smtp/shared/credentials.h"
#include "smtp/client/envelope.h"
#include "smtp/client/features.h"
#include "smtp/client/reply.h"

namespace {

// Each message is given the address of the handler, so a test declares the fixture before its
// messages and it is destroyed after them.
struct Fixture {
    std::shared_ptr<Email::Message> make(char const* json) {
        return std::make_shared<Email::Message>(&handler, settings.rabbit(), settings.email(), 1700000000.0,
                                                Tavolen::JSON::Parsed(json).value(), 1, 0);
    }
    EmailTest::Settings settings;
    EmailTest::RecordingHandler handler;
};

// Parses a server's reply line by line, in order and without a login. In SMTP a hyphen after the
// code means more lines follow and a space marks the last, so the final element of a list starts
// with "250 ".
Smtp::Features offered(std::vector<std::string> lines) {
    Smtp::Credentials none(nullptr, nullptr);
    Smtp::Features features(none);
    for (auto const& line : lines) features.parse(Smtp::Answer(line.data(), line.size()));
    return features;
}

} // namespace

TEST(MessageEnvelope, CommandsOfAMessage) {
    Fixture f;
    auto dsn = offered({"250-mx", "250-8BITMIME", "250-DSN", "250 SMTPUTF8"});
    auto plain = offered({"250 mx"});
    auto message = f.make(R"({"envelope": "bounce@bücher.example", "recipient": "user@example.com",
        "dsn": {"notify": "SUCCESS,FAILURE", "ret": "FULL", "envid": "id 1", "orcpt": "rfc822;orig@example.com"}})");
    Smtp::MessageEnvelope envelope(*message);
    // The space in the envid "id 1" is written as + and its hex code 20, which gives id+201: the
    // last 1 is the identifier's own. SMTPUTF8 is there for the non-ASCII sender domain; the null
    // sender below goes without it.
    EXPECT_EQ(Smtp::PipelineMessage(dsn, envelope, true).text(),
              "MAIL FROM:<bounce@bücher.example> BODY=8BITMIME RET=FULL ENVID=id+201 SMTPUTF8\r\n"
              "RCPT TO:<user@example.com> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;orig@example.com\r\n"
              "DATA\r\n");
    // This server offers neither SMTPUTF8 nor DSN: the domain goes out in its ASCII form and RET
    // and ENVID are left out.
    EXPECT_EQ(Smtp::MailFromMessage(plain, envelope, false).text(), "MAIL FROM:<bounce@xn--bcher-kva.example>\r\n");

    // the null sender; the default NOTIFY of the settings
    auto bounce = f.make(R"({"envelope": "", "recipient": "user@example.com"})");
    Smtp::MessageEnvelope nullSender(*bounce);
    EXPECT_EQ(Smtp::MailFromMessage(dsn, nullSender, true).text(), "MAIL FROM:<> BODY=8BITMIME RET=HDRS\r\n");
}

// without a sink the login is the smarthost's: from the message when it has one
TEST(MessageEnvelope, SmarthostLogin) {
    Fixture f;
    auto message = f.make(R"({"recipient": "user@example.com",
        "smarthost": {"hostname": "relay.example.com", "username": "relay-user", "password": 1234}})");
    Config::Sink sink(f.settings.proxy());
    Smtp::Credentials login(sink, message->smarthost());
    EXPECT_STREQ(login.user(), "relay-user");
    // The JSON password is a number and comes back as text.
    EXPECT_STREQ(login.password(), "1234");
    auto plain = f.make(R"({"recipient": "user@example.com"})");
    Smtp::Credentials none(sink, plain->smarthost());
    // No login means null pointers, not empty strings.
    EXPECT_EQ(none.user(), nullptr);
    EXPECT_EQ(none.password(), nullptr);
}

TEST(MessageEnvelope, UnusableRecipient) {
    Fixture f;
    auto invalid = f.make(R"({"recipient": "not an address"})");
    // The braces are needed: with parentheses this statement would declare a pointer named invalid
    // and construct nothing.
    EXPECT_THROW(Smtp::MessageEnvelope{*invalid}, Smtp::InvalidCommand);
}
