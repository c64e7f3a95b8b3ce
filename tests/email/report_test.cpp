// Composed delivery status notifications: golden texts of the delivery form (two and
// three parts) and of the reception form, each also read by Python's email package;
// the fields that follow from the result; texts of remote servers kept inside their
// fields.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "email/message/address.h"
#include "email/message/message.h"
#include "email/notify/report.h"
#include "mail/message.h"
#include "mime/object.h"
#include "notify.h"

using Tavolen::JSON::Parsed;
using Tavolen::JSON::Value;

namespace {

// This is 22:13:20.5 UTC on 2023-11-14, 100 seconds before the 22:15:00 that most results carry. A
// notification dated by the message's own time instead of the result's would therefore be noticed.
constexpr double taken = 1700000000.5;

// A whole mail with header and body. The tests that return it expect either all of it or just the
// header with its closing blank line.
std::string const returned = "From: Ann <ann@example.com>\r\nTo: r@example.org\r\nSubject: Spring offer\r\n"
                             "Message-ID: <m1@example.com>\r\n\r\nHello there.\r\n";

// the top-level header and the explanation of a notification to r@example.org
std::string top(char const* date, char const* ending) {
    // Written to match what NotifyTest::normalised returns, where the message id reads ID and the
    // boundary reads BOUNDARY, since neither can be known beforehand. The text stops right after
    // the second delimiter line, so a caller continues with the Content-Type of the next part. Of
    // the two line ends after the explanation, MIME counts the second as part of the delimiter.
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

// Holds what a message and its report are built from. The tests create the fixture before the
// message, so source, whose address make() passes on, is destroyed after it.
struct Fixture {
    std::shared_ptr<Email::Message> make(std::string const& json) {
        return std::make_shared<Email::Message>(&source, settings.rabbit(), settings.email(), taken,
                                                Parsed(json).value(), 1, 0);
    }
    // the notification's MIME text for a message and a result
    std::string compose(std::shared_ptr<Email::Message> const& message, std::string const& result,
                        Tavolen::Mail::Message const* loaded = nullptr) {
        // With loaded left null the notification has two parts, the explanation and the delivery
        // status; the test that passes a mail gets that mail, or its header, as a third part.
        Email::DeliveryReport report(message, mta, Parsed(result).value(), loaded);
        // Kept in the fixture so that a test can look at the other members after compose() has
        // returned; the next call replaces it.
        document = report.document();
        return document.get("mime").c_str();
    }

    EmailTest::Settings settings;
    NotifyTest::Source source;
    // The name appears in the postmaster address and in Reporting-Mta, the address in the "ips"
    // member of the notification's document.
    std::shared_ptr<Status::MtaInfo> mta = std::make_shared<NotifyTest::Sender>("192.0.2.1", "mta.example.com");
    Value document;
};

TEST(Report, DeliveryFormWithoutReturnedMessage) {
    Fixture f;
    // There is no "ret" here and no loaded mail. The orcpt already carries its address type and is
    // expected unchanged, and the envid becomes Original-Envelope-Id.
    auto message = f.make(R"({"envelope": "sender@example.com", "recipient": "r@example.org",
        "dsn": {"notify": "FAILURE", "orcpt": "rfc822;orig@example.org", "envid": "env-42"}})");
    std::string mime = f.compose(message, R"({"state": "rcptto", "result": "error", "time": "2023-11-14 22:15:00",
        "code": 550, "status": "5.1.1", "description": "no such user", "mta": "mx.example.org"})");
    // The status part starts with a block about the whole message, followed after a blank line by
    // one about the recipient. Code and description are joined in one field, so 550 and "no such
    // user" give "smtp; 550 no such user". The result's time appears twice, as Date and as
    // Last-Attempt-Date.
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
    // The list is complete, so it also shows that the notification's document has no "envelope"
    // member.
    EXPECT_EQ(names, (std::vector<std::string>{"ips", "recipient", "mime", "dsn"}));
    EXPECT_EQ(f.document.get("ips").str(), R"([ "192.0.2.1" ])");
    // The notification goes back to the envelope sender of the reported message, not to its
    // recipient.
    EXPECT_STREQ(f.document.get("recipient").c_str(), "sender@example.com");
    // NEVER asks that no notification be sent about this one, which keeps two systems from
    // answering each other's reports without end.
    EXPECT_EQ(f.document.get("dsn").str(), R"({ "notify": "NEVER" })");
    // Python's parser gives a second opinion on the same text: field names come sorted, block by
    // block, and the explanation is cut after 40 characters, which here falls just behind "could
    // not ". The last line counts the faults the parser found in the structure.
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
        // The value is pasted into the JSON text between its quotes, so both passes differ in
        // nothing but "ret".
        auto message = f.make(std::string(R"({"envelope": "sender@example.com", "recipient": "r@example.org",
            "dsn": {"notify": "SUCCESS", "ret": ")") + ret + R"("}})");
        // Recorded before the report is composed, as the report is built from the message along
        // with the result. The test before this one records nothing and expects "Action: failed".
        message->results().succeeded(false);
        // The mail is built on the object by pointer, so the object has to be declared first and
        // live as long as the mail.
        Tavolen::Mime::Object object(returned.c_str());
        Tavolen::Mail::Message mail(&object);
        // Several details are under test in this result. The .75 is dropped, giving 22:15:00 and
        // not 22:15:01. No status is given, so 2.0.0 is filled in. The description is present but
        // must not show up, since this report has no Diagnostic-Code.
        std::string mime = f.compose(message, R"({"state": "message", "result": "accepted",
            "time": "2023-11-14 22:15:00.75", "code": 250, "description": "queued as 7", "mta": "mx.example.org"})",
                                     &mail);
        // Turned into a std::string first, because comparing two char pointers would compare
        // addresses and not letters.
        bool full = std::string(ret) == "FULL";
        // The two forms differ in type as well as in length: a whole mail travels as
        // message/rfc822, a bare header as text/rfc822-headers with a transfer encoding of its
        // own.
        std::string const third = full ? "Content-Type: message/rfc822\r\n\r\n"
                                       : "Content-Type: text/rfc822-headers\r\n"
                                         "Content-Transfer-Encoding: 7bit\r\n\r\n";
        // Ends with the blank line that closes the header. Both forms contain it; the body follows
        // for FULL alone.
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
        // For FULL the parser opens the returned mail and can read its subject. For HDRS it sees
        // plain text and shows the first 40 characters, where the line end appears as backslash
        // escapes because Python prints the string in quoted form.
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

// the delivery-status part of a notification
std::string statusPart(std::string const& mime) {
    // Matches message/delivery-status as well as message/global-delivery-status, the type used
    // once a field holds characters beyond ASCII. If neither is there, substr throws and the test
    // fails.
    std::size_t from = mime.find("Content-Type: message/");
    // The part ends at the next two hyphens, normally those of the following delimiter. A row
    // whose fields contain "--" would be cut short there, so test data has to do without it.
    std::size_t to = mime.find("--", from);
    return mime.substr(from, to - from);
}

// Each row composes one failure notification and looks at its status part alone, so a text that
// also occurs in the explanation can't satisfy or spoil a check. The rows cover defaults, the
// forms of an original recipient, addresses beyond ASCII, and line ends in texts from remote
// servers.
TEST(Report, FieldsFollowTheResult) {
    struct Case {
        char const* name;
        char const* recipient;  // the "recipient" member, or nothing
        // JSON text that is pasted in as it stands, so it must be an object by itself, at least
        // "{}".
        char const* dsn;
        // Also JSON text. The \r\n in these raw strings are JSON escapes, so they become real line
        // ends when parsed, which is what the rows about remote servers need.
        char const* result;
        // Texts ending in \r\n also prove that the field stops there. For instance "Status:
        // 5.0.0\r\n" and "554 mailbox full\r\n" show the values filled in when the result has
        // neither status nor code.
        std::vector<std::string> present;
        // An entry starting with \n rules out a field at the start of a line, not the words as
        // such: "Action: delivered" may stand inside Diagnostic-Code, where the line ends have
        // become spaces, but must not form a field of its own.
        std::vector<std::string> absent;
    } const cases[] = {
        {"failure without code and status: the defaults", R"("r@example.org")", "{}",
         R"({"time": "2023-11-14 22:15:00", "description": "mailbox full"})",
         {"Content-Type: message/delivery-status\r\n", "Status: 5.0.0\r\n",
          "Diagnostic-Code: smtp; 554 mailbox full\r\n"},
         {"Remote-MTA", "Original-Recipient", "Original-Envelope-Id"}},
        {"failure without description: no diagnostic code", R"("r@example.org")", "{}",
         R"({"time": "2023-11-14 22:15:00", "code": 421, "status": "4.4.1"})", {"Status: 4.4.1\r\n"},
         {"Diagnostic-Code"}},
        {"an 8-bit description", R"("r@example.org")", "{}",
         R"({"time": "2023-11-14 22:15:00", "description": "Postfach \u00fcbervoll"})",
         {"Content-Type: message/global-delivery-status\r\n", "smtp; 554 Postfach \xc3\xbc" "bervoll\r\n"}, {}},
        {"an orcpt with text after the address", R"("r@example.org")",
         R"({"orcpt": "rfc822;orig@example.org trailing"})", R"({"time": "2023-11-14 22:15:00"})",
         {"Final-Recipient: rfc822;r@example.org\r\n"}, {"Original-Recipient"}},
        // an ORCPT as SMTP carried it: its address decoded
        {"an orcpt in xtext", R"("r@example.org")", R"({"orcpt": "rfc822;a+2Bb@example.org"})",
         R"({"time": "2023-11-14 22:15:00"})", {"Original-Recipient: rfc822;a+b@example.org\r\n"}, {}},
        {"an orcpt whose address holds a semicolon", R"("r@example.org")",
         R"({"orcpt": "rfc822;\"a;b\"@example.org"})", R"({"time": "2023-11-14 22:15:00"})",
         {"Original-Recipient: rfc822;\"a;b\"@example.org\r\n"}, {}},
        {"an orcpt in the UTF-8 form", R"("r@example.org")", R"({"orcpt": "utf-8;m\\x{FC}ller@example.org"})",
         R"({"time": "2023-11-14 22:15:00"})",
         {"Content-Type: message/global-delivery-status\r\n",
          "Original-Recipient: utf-8;m\xc3\xbcller@example.org\r\n"},
         {}},
        {"a recipient that is no address", R"("not an address")", "{}", R"({"time": "2023-11-14 22:15:00"})",
         {"Final-Recipient: rfc822;not an address\r\n"}, {}},
        {"no recipient", nullptr, "{}", R"({"time": "2023-11-14 22:15:00"})", {"Final-Recipient: rfc822;\r\n"}, {}},
        {"an international recipient", R"("j\u00f6rg@example.org")", "{}", R"({"time": "2023-11-14 22:15:00"})",
         {"Content-Type: message/global-delivery-status\r\n", "Final-Recipient: utf-8;j\xc3\xb6" "rg@example.org\r\n"},
         {}},
        {"a line end in a remote server's text", R"("r@example.org")", "{}",
         R"({"time": "2023-11-14 22:15:00", "code": 550, "description": "bad\r\nAction: delivered\r\nX: y",
             "mta": "mx.example.org"})",
         {"Diagnostic-Code: smtp; 550 bad Action: delivered X: y\r\n", "Action: failed\r\n"},
         {"\nAction: delivered", "\nX: y"}},
        {"a line end in a remote host name", R"("r@example.org")", "{}",
         R"({"time": "2023-11-14 22:15:00", "code": 550, "mta": "mx.example.org\r\nAction: delivered"})",
         {"Action: failed\r\n"}, {"\nAction: delivered"}},
        {"a long description folds", R"("r@example.org")", "{}",
         R"({"time": "2023-11-14 22:15:00", "code": 550, "description": "the recipient's mailbox is over its quota and
 cannot take any further messages at this time, please try again much later"})",
         {"Diagnostic-Code: smtp; 550 the recipient's mailbox is over its quota and\r\n cannot take"}, {}},
        {"a time in the second form", R"("r@example.org")", "{}", R"({"time": "Tue, 14 Nov 2023 23:00:01 GMT"})",
         {"Last-Attempt-Date: Tue, 14 Nov 2023 23:00:01 +0000\r\n"}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::string json = std::string(R"({"envelope": "sender@example.com", "dsn": )") + c.dsn;
        // For a null pointer the member is left out altogether, which is a different case from an
        // empty string.
        if (c.recipient) json += std::string(R"(, "recipient": )") + c.recipient;
        // The closing brace is added last because the recipient is optional.
        auto message = f.make(json + "}");
        std::string mime = f.compose(message, c.result);
        std::string part = statusPart(mime);
        for (auto const& text : c.present) EXPECT_NE(part.find(text), std::string::npos) << text << "\n" << part;
        for (auto const& text : c.absent) EXPECT_EQ(part.find(text), std::string::npos) << text << "\n" << part;
        std::string python = NotifyTest::python(mime);
        // Holds for all rows, including those whose remote text claims "Action: delivered": Python
        // must still read the action as failed.
        EXPECT_NE(python.find("Action = failed\n"), std::string::npos) << python;
        // Folded lines and UTF-8 fields have to be acceptable to the parser too, not merely look
        // right as text.
        EXPECT_NE(python.find("defects 0"), std::string::npos) << python;
    }
}

TEST(Report, Explanations) {
    struct Case {
        // JSON text with its own quotes, or a null pointer for a message without a recipient.
        char const* recipient;
        // The first row includes the line end to show that nothing follows "delivered."; the
        // others go on with the reason, either a malformed or a missing address.
        char const* text;
        char const* type;
    } const cases[] = {
        {R"("r@example.org")", "Your message to r@example.org could not be delivered.\r\n",
         "text/plain; charset=us-ascii"},
        {R"("not an address")", "Your message to not an address could not be delivered. The address is malformed.",
         "text/plain; charset=us-ascii"},
        {R"("n\u00f6 address")", "Your message to n\xc3\xb6" " address could not be delivered. The address is malformed.",
         "text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit"},
        {nullptr, "Your message could not be delivered. The address is missing.", "text/plain; charset=us-ascii"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        Fixture f;
        std::string json = R"({"envelope": "sender@example.com")";
        if (c.recipient) json += std::string(R"(, "recipient": )") + c.recipient;
        // An empty result is enough, since the explanations expected here depend on the recipient
        // alone.
        std::string mime = f.compose(f.make(json + "}"), "{}");
        EXPECT_NE(mime.find(c.text), std::string::npos) << mime;
        EXPECT_NE(mime.find(c.type), std::string::npos) << mime;
    }
}

// The recipients of a received transaction.
struct Received : Email::ReceivedRecipients {
    // The text pointers are borrowed, which works here because the tests fill them with string
    // literals.
    struct Entry {
        Email::StrictAddress address;
        // May name several conditions separated by commas, as in "FAILURE,SUCCESS".
        char const* notify;
        char const* orcpt;
        bool local;
    };
    std::size_t size() const override { return entries.size(); }
    // Refers into the entries, so adding to them while a caller holds the reference would leave it
    // dangling. As in the methods below, the index is not checked and must be less than size().
    Email::Address const& address(std::size_t i) const override { return entries[i].address; }
    char const* notify(std::size_t i) const override { return entries[i].notify; }
    char const* orcpt(std::size_t i) const override { return entries[i].orcpt; }
    bool local(std::size_t i) const override { return entries[i].local; }
    std::vector<Entry> entries;
};

// Measures the text with strlen, so it has to end in a NUL and can't contain one.
Email::StrictAddress address(char const* text) { return Email::StrictAddress(text, std::strlen(text)); }

TEST(Report, ReceptionForm) {
    Received recipients;
    // Of the four entries, two are to be reported. This one is local and asked for SUCCESS; the
    // second asked for FAILURE only; the third asked for SUCCESS but is not local; the fourth is
    // local and has SUCCESS as the second word of its list.
    recipients.entries.push_back({address("one@example.org"), "SUCCESS", "orig@example.org", true});
    recipients.entries.push_back({address("failures@example.org"), "FAILURE", nullptr, true});
    recipients.entries.push_back({address("remote@example.net"), "SUCCESS", nullptr, false});
    recipients.entries.push_back({address("two@example.org"), "FAILURE,SUCCESS", nullptr, true});
    auto mta = std::make_shared<NotifyTest::Sender>("192.0.2.1", "mta.example.com");
    Email::StrictAddress sender = address("sender@example.com");
    // Built once for both passes, so composing the first report must leave the object as it was,
    // or the second comparison would fail.
    Tavolen::Mime::Object object(returned.c_str());
    for (bool full : {false, true}) {
        SCOPED_TRACE(full);
        // The time is a plain number here: 1700000100 is 22:15:00 UTC, which must appear both in
        // the date field and as the Last-Attempt-Date of each recipient.
        Email::DeliveryReport report(1700000100, mta, sender, "env-7", full, recipients, &object);
        std::string mime = report.document().get("mime").c_str();
        EXPECT_STREQ(report.document().get("recipient").c_str(), "sender@example.com");
        std::string const header = "From: Ann <ann@example.com>\r\n"
                                   "To: r@example.org\r\n"
                                   "Subject: Spring offer\r\n"
                                   "Message-ID: <m1@example.com>\r\n"
                                   "\r\n";
        // Spelled out without top(), because this form names its date field in lower case and
        // lists the recipients one per line. Each reported recipient has a block of its own after
        // a blank line. Original-Recipient appears in the first alone, as the other entry has no
        // orcpt, and no remote host or diagnostic text is expected.
        EXPECT_EQ(NotifyTest::normalised(mime),
                  std::string("from: postmaster@mta.example.com\r\n"
                              "to: sender@example.com\r\n"
                              "subject: Delivery Status Notification\r\n"
                              "date: Tue, 14 Nov 2023 22:15:00 +0000\r\n"
                              "message-id: <ID>\r\n"
                              "Content-Type: multipart/report; report-type=delivery-status;\r\n"
                              " boundary=BOUNDARY\r\n"
                              "\r\n"
                              "--BOUNDARY\r\n"
                              "Content-Type: text/plain; charset=us-ascii\r\n"
                              "Content-Transfer-Encoding: 7bit\r\n"
                              "\r\n"
                              "Your message to the following recipients has been delivered:\r\n"
                              "\r\n"
                              "one@example.org\r\n"
                              "two@example.org\r\n"
                              "\r\n"
                              "--BOUNDARY\r\n"
                              "Content-Type: message/delivery-status\r\n"
                              "\r\n"
                              "Original-Envelope-Id: env-7\r\n"
                              "Reporting-Mta: dns; mta.example.com\r\n"
                              "\r\n"
                              "Original-Recipient: rfc822;orig@example.org\r\n"
                              "Final-Recipient: rfc822;one@example.org\r\n"
                              "Action: delivered\r\n"
                              "Status: 2.0.0\r\n"
                              "Last-Attempt-Date: Tue, 14 Nov 2023 22:15:00 +0000\r\n"
                              "\r\n"
                              "Final-Recipient: rfc822;two@example.org\r\n"
                              "Action: delivered\r\n"
                              "Status: 2.0.0\r\n"
                              "Last-Attempt-Date: Tue, 14 Nov 2023 22:15:00 +0000\r\n"
                              "--BOUNDARY\r\n") +
                      (full ? "Content-Type: message/rfc822\r\n\r\n" + header + "Hello there.\r\n"
                            : "Content-Type: text/rfc822-headers\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" +
                                  header) +
                      "--BOUNDARY--\r\n");
        // Three blocks are expected, one for the transaction and one for each of the two reported
        // recipients. The two left out appear neither here nor in the explanation.
        EXPECT_EQ(NotifyTest::python(mime),
                  std::string("multipart/report delivery-status 3\n"
                              "to sender@example.com\n"
                              "part text/plain\n"
                              "  text 'Your message to the following recipients'\n"
                              "part message/delivery-status\n"
                              "block ['Original-Envelope-Id', 'Reporting-Mta']\n"
                              "block ['Action', 'Final-Recipient', 'Last-Attempt-Date', 'Original-Recipient', 'Status']\n"
                              "  Action = delivered\n"
                              "  Status = 2.0.0\n"
                              "  Final-Recipient = rfc822;one@example.org\n"
                              "block ['Action', 'Final-Recipient', 'Last-Attempt-Date', 'Status']\n"
                              "  Action = delivered\n"
                              "  Status = 2.0.0\n"
                              "  Final-Recipient = rfc822;two@example.org\n") +
                      (full ? "part message/rfc822\n  subject Spring offer\n"
                            : "part text/rfc822-headers\n  text 'From: Ann <ann@example.com>\\r\\nTo: r@examp'\n") +
                      "defects 0\n");
    }
}

} // namespace
