// The extracted summaries: headers, address lists, single addresses, and the two forms
// of a whole message (received and edited) over small fixture messages.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "base/json/value.h"
#include "email/message/address.h"
#include "email/message/extracted.h"
#include "mail/message.h"
#include "mime/header.h"
#include "mime/object.h"

using Tavolen::JSON::Parsed;
using Tavolen::JSON::Value;

namespace {

char const received[] =
    "Received: from a by b\r\n"
    "Received: from c by d\r\n"
    "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"
    "SUBJECT: again\r\n"
    "To: Ann <ann@example.com>, bob@example.org\r\n"
    "From: Carl <carl@example.net>\r\n"
    "\r\n"
    "body\r\n";

// the same JSON as a parsed text (members compared in order)
void expectJson(Value const& value, char const* json) { EXPECT_EQ(value.str(), Parsed(json).value().str()); }

TEST(Extracted, ReceivedForm) {
    Tavolen::Mime::Object object(received);
    Email::Extracted form = Email::Extracted::received(object.header());
    expectJson(form.value(), R"({
        "subject": "=?utf-8?q?Gr=C3=BC=C3=9Fe?=",
        "to": "Ann <ann@example.com>, bob@example.org",
        "from": "Carl <carl@example.net>",
        "headers": {
            "received": ["from a by b", "from c by d"],
            "subject": ["=?utf-8?q?Gr=C3=BC=C3=9Fe?=", "again"],
            "to": "Ann <ann@example.com>, bob@example.org",
            "from": "Carl <carl@example.net>"
        }})");
    // without the lines: empty strings
    Tavolen::Mime::Object bare("X-Other: 1\r\n\r\nbody\r\n");
    expectJson(Email::Extracted::received(bare.header()).value(),
               R"({"subject": "", "to": "", "from": "", "headers": {"x-other": "1"}})");
}

TEST(Extracted, HeaderNamesOfEveryLength) {
    // lower-cased whatever their length (the longer ones past a buffer on the stack),
    // a repeated one still gathered into an array
    std::string text, expected = "{";
    for (std::size_t length : {1, 63, 64, 65, 300}) {
        std::string const name(length, 'N');
        text += name + ": one\r\n" + name + ": two\r\n";
        if (expected.size() > 1) expected += ", ";
        expected += "\"" + std::string(length, 'n') + "\": [\"one\", \"two\"]";
    }
    text += "X-Mailer: x\r\n\r\nbody\r\n";
    expected += ", \"x-mailer\": \"x\"}";
    Tavolen::Mime::Object object(text.c_str());
    expectJson(Email::Extracted(object.header()).value(), expected.c_str());
}

TEST(Extracted, MailMessageForm) {
    Tavolen::Mime::Object object(received);
    Tavolen::Mail::Message message(&object);
    Value form = Email::Extracted(message).value();
    EXPECT_STREQ(form.get("subject").c_str(), "Gr\xc3\xbc\xc3\x9f" "e");
    expectJson(form.get("to"), R"(["ann@example.com", "bob@example.org"])");
    EXPECT_STREQ(form.get("from").c_str(), "carl@example.net");
    EXPECT_EQ(form.get("headers").get("received").size(), 2u);

    // a To line that does not parse is left out; no Subject is null, an empty one ""
    Tavolen::Mime::Object second(
        "To: <<broken\r\nTo: dan@example.com\r\nFrom: nonsense\r\nMessage-ID: <a@b>\r\n\r\nbody\r\n");
    Tavolen::Mail::Message other(&second);
    expectJson(Email::Extracted(other).value(),
               R"({"subject": null, "to": ["dan@example.com"], "from": null,
                   "headers": {"to": ["<<broken", "dan@example.com"], "from": "nonsense", "message-id": "<a@b>"}})");
    Tavolen::Mime::Object third("Subject: \r\nMessage-ID: <a@b>\r\n\r\nbody\r\n");
    Tavolen::Mail::Message empty(&third);
    EXPECT_STREQ(Email::Extracted(empty).value().get("subject").c_str(), "");
}

TEST(Extracted, AddressForms) {
    char const* text = "j\xc3\xb6@xn--bcher-kva.example";
    Email::LooseAddress address(text, std::strlen(text));
    expectJson(Email::Extracted(address).value(), "{\"domain\": \"b\xc3\xbc" "cher.example\", \"local\": \"j\xc3\xb6\"}");
    EXPECT_EQ(Email::Extracted(static_cast<Email::Address const*>(nullptr)).value().type(), fjson_type_null);
    Email::StrictAddress strict("\"a b\"@[192.0.2.1]", 17);
    expectJson(Email::Extracted(&strict).value(), R"({"domain": "[192.0.2.1]", "local": "a b"})");
    EXPECT_EQ(Email::Extracted(static_cast<Tavolen::Mime::Mailbox const*>(nullptr)).value().type(),
              fjson_type_null);
}

} // namespace
