// Composed delivery status notifications: golden texts of the delivery form (two and
// three parts) and of the reception form, each also read by Python's email package;
// the fields that follow from the result; texts of remote servers kept inside their
// fields.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "email/address.h"
#include "email/message.h"
#include "email/report.h"
#include "mail/message.h"
#include "mime/object.h"
#include "notify.h"

using Tavolen::JSON::Parsed;
using Tavolen::JSON::Value;

namespace {

constexpr double taken = 1700000000.5;

std::string const returned = "From: Ann <ann@example.com>\r\nTo: r@example.org\r\nSubject: Spring offer\r\n"
                             "Message-ID: <m1@example.com>\r\n\r\nHello there.\r\n";

// the top-level header and the explanation of a notification to r@example.org
std::string top(char const* date, char const* ending) {
    return std::string("from: postmaster@mta.example.com\r\n"
                       "to: sender@example.com\r\n"
                       "subject: Delivery Status Notification\r\n") +
           date +
           ": Tue, 14 Nov 2023 22:15:00 +0000\r\n"
           "message-id: <ID>\r\n"
           "Content-Type: multipart/report; report-type=delivery-status;\r\n"
           " boundary=BOUNDARY\r\n"
           "\r\n"
           "--BOUNDARY\r\n"
           "Content-Type: text/plain; charset=us-ascii\r\n"
           "Content-Transfer-Encoding: 7bit\r\n"
           "\r\n"
           "Your message to r@example.org " +
           ending + "\r\n\r\n--BOUNDARY\r\n";
}

struct Fixture {
    std::shared_ptr<Email::Message> make(std::string const& json) {
        return std::make_shared<Email::Message>(&source, settings.rabbit(), settings.email(), taken,
                                                Parsed(json).value(), 1, 0);
    }
    // the notification's MIME text for a message and a result
    std::string compose(std::shared_ptr<Email::Message> const& message, std::string const& result,
                        Tavolen::Mail::Message const* loaded = nullptr) {
        Email::DeliveryReport report(message, mta, Parsed(result).value(), loaded);
        document = report.document();
        return document.get("mime").c_str();
    }

    EmailTest::Settings settings;
    NotifyTest::Source source;
    std::shared_ptr<Status::MtaInfo> mta = std::make_shared<NotifyTest::Sender>("192.0.2.1", "mta.example.com");
    Value document;
};

TEST(Report, DeliveryFormWithoutReturnedMessage) {
    Fixture f;
    auto message = f.make(R"({"envelope": "sender@example.com", "recipient": "r@example.org",
        "dsn": {"notify": "FAILURE", "orcpt": "rfc822;orig@example.org", "envid": "env-42"}})");
    std::string mime = f.compose(message, R"({"state": "rcptto", "result": "error", "time": "2023-11-14 22:15:00",
        "code": 550, "status": "5.1.1", "description": "no such user", "mta": "mx.example.org"})");
    EXPECT_EQ(NotifyTest::normalised(mime), top("Date", "could not be delivered.") +
                                                "Content-Type: message/delivery-status\r\n"
                                                "\r\n"
                                                "Original-Envelope-Id: env-42\r\n"
                                                "Reporting-Mta: dns; mta.example.com\r\n"
                                                "\r\n"
                                                "Original-Recipient: rfc822;orig@example.org\r\n"
                                                "Final-Recipient: rfc822;r@example.org\r\n"
                                                "Action: failed\r\n"
                                                "Status: 5.1.1\r\n"
                                                "Diagnostic-Code: smtp; 550 no such user\r\n"
                                                "Last-Attempt-Date: Tue, 14 Nov 2023 22:15:00 +0000\r\n"
                                                "Remote-MTA: dns;mx.example.org\r\n"
                                                "--BOUNDARY--\r\n");
    std::vector<std::string> names;
    f.document.members([&](char const* name, Value const&) { names.emplace_back(name); });
    EXPECT_EQ(names, (std::vector<std::string>{"ips", "recipient", "mime", "dsn"}));
    EXPECT_EQ(f.document.get("ips").str(), R"([ "192.0.2.1" ])");
    EXPECT_STREQ(f.document.get("recipient").c_str(), "sender@example.com");
    EXPECT_EQ(f.document.get("dsn").str(), R"({ "notify": "NEVER" })");
    EXPECT_EQ(NotifyTest::python(mime), "multipart/report delivery-status 2\n"
                                        "to sender@example.com\n"
                                        "part text/plain\n"
                                        "  text 'Your message to r@example.org could not '\n"
                                        "part message/delivery-status\n"
                                        "block ['Original-Envelope-Id', 'Reporting-Mta']\n"
                                        "block ['Action', 'Diagnostic-Code', 'Final-Recipient', 'Last-Attempt-Date', "
                                        "'Original-Recipient', 'Remote-MTA', 'Status']\n"
                                        "  Action = failed\n"
                                        "  Status = 5.1.1\n"
                                        "  Diagnostic-Code = smtp; 550 no such user\n"
                                        "  Final-Recipient = rfc822;r@example.org\n"
                                        "defects 0\n");
}

TEST(Report, DeliveryFormReturningTheMessage) {
    for (char const* ret : {"FULL", "HDRS"}) {
        SCOPED_TRACE(ret);
        Fixture f;
        auto message = f.make(std::string(R"({"envelope": "sender@example.com", "recipient": "r@example.org",
            "dsn": {"notify": "SUCCESS", "ret": ")") + ret + R"("}})");
        message->results().succeeded(false);
        Tavolen::Mime::Object object(returned.c_str());
        Tavolen::Mail::Message mail(&object);
        std::string mime = f.compose(message, R"({"state": "message", "result": "accepted",
            "time": "2023-11-14 22:15:00.75", "code": 250, "description": "queued as 7", "mta": "mx.example.org"})",
                                     &mail);
        bool full = std::string(ret) == "FULL";
        std::string const third = full ? "Content-Type: message/rfc822\r\n\r\n"
                                       : "Content-Type: text/rfc822-headers\r\n"
                                         "Content-Transfer-Encoding: 7bit\r\n\r\n";
        std::string const header = "From: Ann <ann@example.com>\r\n"
                                   "To: r@example.org\r\n"
                                   "Subject: Spring offer\r\n"
                                   "Message-ID: <m1@example.com>\r\n"
                                   "\r\n";
        EXPECT_EQ(NotifyTest::normalised(mime),
                  top("Date", "has successfully been relayed. However, the mail system to which it was relayed does "
                              "not guarantee that it was actually placed in the inbox.") +
                      "Content-Type: message/delivery-status\r\n"
                      "\r\n"
                      "Reporting-Mta: dns; mta.example.com\r\n"
                      "\r\n"
                      "Final-Recipient: rfc822;r@example.org\r\n"
                      "Action: relayed\r\n"
                      "Status: 2.0.0\r\n"
                      "Last-Attempt-Date: Tue, 14 Nov 2023 22:15:00 +0000\r\n"
                      "Remote-MTA: dns;mx.example.org\r\n"
                      "--BOUNDARY\r\n" +
                      third + header + (full ? "Hello there.\r\n" : "") + "--BOUNDARY--\r\n");
        EXPECT_EQ(NotifyTest::python(mime),
                  std::string("multipart/report delivery-status 3\n"
                              "to sender@example.com\n"
                              "part text/plain\n"
                              "  text 'Your message to r@example.org has succes'\n"
                              "part message/delivery-status\n"
                              "block ['Reporting-Mta']\n"
                              "block ['Action', 'Final-Recipient', 'Last-Attempt-Date', 'Remote-MTA', 'Status']\n"
                              "  Action = relayed\n"
                              "  Status = 2.0.0\n"
                              "  Final-Recipient = rfc822;r@example.org\n") +
                      (full ? "part message/rfc822\n  subject Spring offer\n"
                            : "part text/rfc822-headers\n  text 'From: Ann <ann@example.com>\\r\\nTo: r@examp'\n") +
                      "defects 0\n");
    }
}

} // namespace
