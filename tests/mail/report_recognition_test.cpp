// Recognition of received reports: a corpus of reports, bounces and ordinary mail with
// the answer and the pieces each must give, the order of the recognisers, and the
// classification of a message and its direct parts.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "mail/deliverystatus.h"
#include "mail/dmarcreport.h"
#include "mail/feedback.h"
#include "mail/report.h"
#include "report_fixtures.h"
#include "report_support.h"

using namespace Tavolen;
using namespace ReportTest;

namespace {

std::string s(Mime::Value const& value) { return value.str(); }

std::string dsn(std::string const& returnedType, std::string const& extra = "") {
    return "From: MAILER-DAEMON@mx.example.org\nSubject: Undelivered Mail\nMessage-ID: <dsn@mx.example.org>\n"
           "Content-Type: multipart/report; report-type=delivery-status; boundary=\"r\"\n\n"
           "--r\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\nCould not=\n deliver.\n"
           "--r\nContent-Type: message/delivery-status\n\nReporting-MTA: dns; mx.example.org\n\n"
           "Final-Recipient: rfc822; user@example.net\nAction: failed\nStatus: 5.1.1\n\n"
           "--r\nContent-Type: " +
           returnedType + "\n\nFrom: s@example.org\nSubject: Hello there\n\nbody\n" + extra + "--r--\n";
}

std::string const plainMail =
    "From: a@example.org\nTo: b@example.net\nSubject: hi\nMessage-ID: <p@x>\nContent-Type: text/plain\n\nJust text.\n";

// a report whose only report-like part is the returned message
std::string const onlyReturned =
    "From: MAILER-DAEMON@mx.example.org\nSubject: Undelivered\nContent-Type: multipart/report; boundary=\"r\"\n\n"
    "--r\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\nCould not=\n deliver.\n"
    "--r\nContent-Type: message/rfc822\n\nFrom: s@example.org\nSubject: Hello there\n\nbody\n--r--\n";

std::string withAttachment(char const* type, char const* name, std::string const& content = "JVBERi0xLjQK\n") {
    return std::string("From: a@example.org\nSubject: invoice\nMessage-ID: <i@x>\n"
                       "Content-Type: multipart/mixed; boundary=\"m\"\n\n--m\nContent-Type: text/plain\n\nSee "
                       "attached.\n--m\nContent-Type: ") +
           type + "\nContent-Disposition: attachment; filename=\"" + name +
           "\"\nContent-Transfer-Encoding: base64\n\n" + content + "--m--\n";
}

std::string dmarcMail() {
    std::string xml =
        "<feedback><report_metadata><org_name>r</org_name><date_range><begin>1</begin><end>2</end></date_range>"
        "</report_metadata><policy_published><domain>example.org</domain><p>none</p></policy_published>"
        "<record><row><source_ip>192.0.2.1</source_ip><count>4</count><policy_evaluated><dkim>fail</dkim>"
        "<spf>pass</spf></policy_evaluated></row></record></feedback>";
    return python("dmarc_attach.py", "gz 'r.example!example.org!1!2.xml.gz' application/gzip", xml);
}

std::string feedbackMail() { return python("report_peer.py", "make feedback base64"); }
std::string mdnMail() { return python("report_peer.py", "make mdn 7bit"); }

std::string hotmailComplaint() {
    return "From: staff@hotmail.com\nSubject: complaint\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
           "--b\nContent-Type: text/plain\n\nA complaint.\n--b\nContent-Type: message/rfc822\n\n"
           "Return-Path: <bounces@example.org>\nX-Reporter-IP: 192.0.2.9\nSubject: Hello there\n\nbody\n--b--\n";
}

} // namespace

TEST(ReportRecognition, Corpus) {
    struct Case {
        char const* name;
        std::string text;
        bool answer;
        char const* reportingMta;  // of the delivery status; null when none
        char const* returnedSubject;  // of the original message; null when none
        bool headersOnly;
        bool feedback, disposition, dmarc;
        char const* explanation;  // the start of it
    };
    std::vector<Case> const cases = {
        {"dsn", dsn("message/rfc822"), true, "dns; mx.example.org", "Hello there", false, false, false, false,
         "Could not deliver."},
        {"dsn with headers only", dsn("text/rfc822-headers"), true, "dns; mx.example.org", "Hello there", true, false,
         false, false, "Could not deliver."},
        {"feedback report", feedbackMail(), true, nullptr, "Hello there", false, true, false, false,
         "This is the human"},
        {"disposition notification", mdnMail(), true, nullptr, "Hello there", false, false, true, false,
         "This is the human"},
        {"exim", eximBounce, true, "Exim", "Hello there", false, false, false, false, ""},
        {"qmail", qmailBounce, true, "mx.example.org", "Hello there", false, false, false, false, ""},
        {"hotmail", hotmailComplaint(), true, nullptr, "Hello there", false, true, false, false, ""},
        {"yahoo", yahooBounce, true, "Yahoo", "Hello there", false, false, false, false, ""},
        {"gmail", gmailBounce, true, "Gmail", "Hello there", false, false, false, false, ""},
        {"rediffmail", rediffBounce, true, "Rediff", nullptr, false, false, false, false, ""},
        {"web.de", webdeBounce, true, "WEB.DE", "Hello there", true, false, false, false, ""},
        {"gmx", gmxBounce, true, "Gmx", "Hello there", false, false, false, false, ""},
        {"t-online", tonlineBounce(" <user@example.net> 550 5.1.1 unknown"), true, "T-Online", "Hello there", false,
         false, false, false, ""},
        // the returned-headers part itself is wrapped: its own header has no Subject
        {"exchange", exchangeBounce(true), true, "dns; ex.example.com", "", true, false, false, false, ""},
        {"dmarc report", dmarcMail(), true, nullptr, nullptr, false, false, false, true, "This is an aggregate"},
        {"plain mail", plainMail, false, nullptr, nullptr, false, false, false, false, "Just text."},
        {"unrelated attachment", withAttachment("application/octet-stream", "invoice.pdf"), false, nullptr, nullptr,
         false, false, false, false, "See attached."},
        {"only a returned message", onlyReturned, false, nullptr, "Hello there", false, false, false, false,
         "Could not deliver."},
    };
    for (auto const& c : cases) {
        for (auto const& text : {c.text, crlf(c.text)}) {
            SCOPED_TRACE(std::string(c.name) + (text.size() > c.text.size() ? " CRLF" : " LF"));
            Received message(text);
            Mail::Report report(&message.object());
            EXPECT_EQ(report.process(), c.answer);
            if (c.reportingMta) {
                ASSERT_NE(report.deliveryStatus(), nullptr);
                EXPECT_EQ(s(report.deliveryStatus()->reportingMta()), c.reportingMta);
                ASSERT_GE(report.deliveryStatus()->recipients(), 1u);
            } else {
                EXPECT_EQ(report.deliveryStatus(), nullptr);
            }
            if (c.returnedSubject) {
                ASSERT_NE(report.originalMessage(), nullptr);
                EXPECT_EQ(report.originalMessage()->subject(), c.returnedSubject);
            } else {
                EXPECT_EQ(report.originalMessage(), nullptr);
            }
            EXPECT_EQ(report.headersOnly(), c.headersOnly);
            EXPECT_EQ(report.feedbackReport() != nullptr, c.feedback);
            EXPECT_EQ(report.dispositionNotification() != nullptr, c.disposition);
            EXPECT_EQ(report.dmarcReport() != nullptr, c.dmarc);
            EXPECT_EQ(report.explanation().rfind(c.explanation, 0), 0u) << report.explanation();
        }
    }
}

TEST(ReportRecognition, PiecesOfStandardReports) {
    Received message(feedbackMail());
    Mail::Report report(&message.object());
    ASSERT_TRUE(report.process());
    EXPECT_EQ(report.feedbackReport()->incidents(), 3);
    EXPECT_EQ(s(report.feedbackReport()->feedbackType()), "abuse");

    Received dmarc(dmarcMail());
    Mail::Report dmarcReport(&dmarc.object());
    ASSERT_TRUE(dmarcReport.process());
    EXPECT_EQ(dmarcReport.dmarcReport()->total(), 4);
    EXPECT_EQ(dmarcReport.dmarcReport()->dkimFailed(), 4);

    Received mdn(mdnMail());
    Mail::Report mdnReport(&mdn.object());
    ASSERT_TRUE(mdnReport.process());
    EXPECT_EQ(s(mdnReport.dispositionNotification()->header()->get("disposition")),
              "manual-action/MDN-sent-manually; displayed");
}

TEST(ReportRecognition, Classification) {
    // the message itself is the delivery status: its parts are not visited
    Received whole("Subject: x\nContent-Type: message/delivery-status\n\nReporting-MTA: dns; whole\n\n"
                   "Final-Recipient: rfc822; a@x\n");
    Mail::Report wholeReport(&whole.object());
    EXPECT_TRUE(wholeReport.process());
    EXPECT_EQ(s(wholeReport.deliveryStatus()->reportingMta()), "dns; whole");

    // two delivery-status parts: the later replaces the earlier
    std::string two = dsn("message/rfc822", "--r\nContent-Type: message/delivery-status\n\nReporting-MTA: dns; later\n\n");
    Received twice(two);
    Mail::Report twiceReport(&twice.object());
    EXPECT_TRUE(twiceReport.process());
    EXPECT_EQ(s(twiceReport.deliveryStatus()->reportingMta()), "dns; later");

    struct Case {
        char const* name;
        std::string text;
        bool answer;
        char const* explanation;
    };
    std::vector<Case> const cases = {
        {"status nested in a mixed part",
         "Subject: x\nContent-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/mixed; boundary=i\n\n"
         "--i\nContent-Type: message/delivery-status\n\nReporting-MTA: a\n\nFinal-Recipient: b\n--i--\n--o--\n",
         false, ""},
        {"part without content type",
         "Subject: x\nContent-Type: multipart/mixed; boundary=o\n\n--o\nX-Note: none\n\nhidden\n--o\n"
         "Content-Type: text/plain\n\nshown\n--o--\n",
         false, "shown\n"},
        {"multipart without boundary", "Subject: x\nContent-Type: multipart/report\n\nbody\n", false, ""},
        {"two text parts appended",
         "Subject: x\nContent-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: text/plain\n\none\n--o\n"
         "Content-Type: TEXT/PLAIN; charset=utf-8\nContent-Transfer-Encoding: base64\n\ndHdv\n--o--\n",
         false, "one\ntwo"},
        {"broken delivery status",
         "Subject: x\nContent-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: message/delivery-status\n\n--o--\n",
         false, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Received message(c.text);
        Mail::Report report(&message.object());
        EXPECT_EQ(report.process(), c.answer);
        EXPECT_EQ(report.explanation(), c.explanation);
        EXPECT_EQ(report.deliveryStatus(), nullptr);
    }

    // a received message without Message-ID gets one
    Received bare("Subject: x\n\ntext\n");
    EXPECT_FALSE(bare->header().contains("message-id"));
    Mail::Report bareReport(&bare.object());
    EXPECT_TRUE(bare->header().contains("message-id"));
}

TEST(ReportRecognition, RecogniserOrderAndMarks) {
    auto statusMta = [](std::string const& text) -> std::string {
        Received message(text);
        Mail::Report report(&message.object());
        bool answer = report.process();
        std::string mta = report.deliveryStatus() ? s(report.deliveryStatus()->reportingMta()) : "-";
        return (answer ? "yes " : "no ") + mta;
    };
    std::string const eximBody = eximBounce.substr(eximBounce.find("\n\n"));
    std::string const eximHead = "Received: from x by mx.example.org with esmtp (Exim 4.96)\nSubject: x\n";
    struct Case {
        char const* name;
        std::string text;
        char const* expected;
    };
    std::vector<Case> const cases = {
        {"exim as text/plain", eximHead + "Content-Type: text/plain" + eximBody, "yes Exim"},
        {"exim as multipart/report left to the classifier",
         "Received: by mx (Exim 4.96)\n" + dsn("message/rfc822").substr(dsn("").find("Content-Type: multipart")),
         "yes dns; mx.example.org"},
        {"exim mark only in an earlier Received",
         "Received: from a (Exim 4.96)\nReceived: from b (Postfix)\nSubject: x" + eximBody, "no -"},
        {"exim mark in another header", "Received: from b\nX-Mailer: (Exim 4.96)\nSubject: x" + eximBody, "no -"},
        {"exim mark in the body only", "Received: from b\nSubject: x\n\n(Exim 4.96)" + eximBody, "no -"},
        {"yahoo subject with more", std::string(yahooBounce).replace(yahooBounce.find("Failure Notice"), 14,
                                                                      "Failure Notice again"),
         "no -"},
        {"yahoo subject in other case",
         std::string(yahooBounce).replace(yahooBounce.find("Failure Notice"), 14, "FAILURE notice"), "yes Yahoo"},
        {"gmail without the google signature",
         std::string(gmailBounce).replace(0, gmailBounce.find("From:"), ""), "no -"},
        // a failing provider reader lets the next recogniser and the classifier try
        {"t-online sender with a standard report",
         "From: MAILER-DAEMON@mailout.t-online.de\n" + dsn("message/rfc822").substr(dsn("").find("Subject:")),
         "yes dns; mx.example.org"},
        {"qmail greeting after blank lines", "Subject: x\n\n  \n" + qmailBounce.substr(qmailBounce.find("Hi. This")),
         "yes mx.example.org"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statusMta(c.text), c.expected);
        EXPECT_EQ(statusMta(crlf(c.text)), c.expected);
    }
}

namespace {

// a report whose wrapping of returned messages fails
class FailingWrap : public Mail::Report {
public:
    using Mail::Report::Report;

protected:
    std::unique_ptr<Mail::Message> wrap(Mime::Object*) override { throw std::runtime_error("cannot wrap"); }
};

} // namespace

TEST(ReportRecognition, WrappingFailures) {
    struct Case {
        char const* name;
        std::string text;
        bool recogniserAnswer;
    };
    std::vector<Case> const cases = {
        {"exim", eximBounce, false},     {"qmail", qmailBounce, false}, {"hotmail", hotmailComplaint(), false},
        {"yahoo", yahooBounce, true},    {"gmail", gmailBounce, true},  {"web.de", webdeBounce, true},
        {"gmx", gmxBounce, true},
        {"t-online", tonlineBounce(" <a@x> 550 5.1.1"), true}, {"exchange", exchangeBounce(true), true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Received message(c.text);
        FailingWrap report(&message.object());
        Mime::Object const& object = message.object();
        bool answer = report.processExim(object) || report.processQmail(object) || report.processHotmail(object) ||
                      report.processYahoo(object) || report.processGmail(object) || report.processWebDe(object) ||
                      report.processGmx(object) || report.processTOnline(object) || report.processMSExchange(object);
        EXPECT_EQ(answer, c.recogniserAnswer);
        EXPECT_EQ(report.originalMessage(), nullptr);
        EXPECT_FALSE(report.headersOnly());
        // the stored object still makes the message a report
        FailingWrap whole(&message.object());
        EXPECT_TRUE(whole.process());
        EXPECT_TRUE(whole.deliveryStatus() || whole.feedbackReport());
    }
}

// A returned message that reads an object of the delivery-status slot goes with it when
// the slot is replaced, instead of reading freed memory.
TEST(ReportRecognition, ReplacedStatusTakesItsReturnedMessage) {
    Received bounce(yahooBounce);
    Received part("Content-Type: message/delivery-status\n\nReporting-MTA: dns; later\n\nFinal-Recipient: a@x\n");
    Mail::Report report(&bounce.object());
    ASSERT_TRUE(report.processYahoo(*bounce));
    ASSERT_NE(report.originalMessage(), nullptr);
    EXPECT_EQ(report.originalMessage()->subject(), "Hello there");
    EXPECT_TRUE(report.processPart(*part));
    EXPECT_EQ(s(report.deliveryStatus()->reportingMta()), "dns; later");
    EXPECT_EQ(report.originalMessage(), nullptr);

    // a returned message of its own (message/rfc822) stays when the status changes
    Received returned("Content-Type: message/rfc822\n\nSubject: kept\n\nbody\n");
    report.processPart(*returned);
    ASSERT_NE(report.originalMessage(), nullptr);
    EXPECT_TRUE(report.processPart(*part));
    ASSERT_NE(report.originalMessage(), nullptr);
    EXPECT_EQ(report.originalMessage()->subject(), "kept");
}
