// The report readers: standard delivery status parts, feedback reports and disposition
// notifications (made by Python's email package, which also reads them as the
// independent peer), returned messages, and the bounce texts of known servers and
// providers. Every message sits in an exactly sized heap block, so a search that ran
// past the end of the message text would be an AddressSanitizer error.
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "mail/bounces.h"
#include "mail/deliverystatus.h"
#include "mail/feedback.h"
#include "mime/fields.h"
#include "report_fixtures.h"
#include "report_support.h"

using namespace Tavolen;
using namespace ReportTest;

namespace {

// Makes a std::string of a field value, so that the expectations compare and print text. An absent
// field comes out as an empty string.
std::string s(Mime::Value const& value) { return value.str(); }

// the first direct part of the message with that content type
Mime::Object const* partOf(Mime::Object const& message, char const* type) {
    // Looks only at the immediate parts, so a report nested inside an embedded message is not
    // found.
    for (auto const& part : message.body().list()) {
        Mime::Value const& value = part->header().get("content-type");
        // A part without a content type is passed over before the type parser gets an empty value.
        if (value.size() == 0) continue;
        // The result does not own the part, so the message has to stay alive as long as the
        // pointer is used.
        if (Mime::ContentType(value.data(), value.size(), false).type().equals(type)) return part.get();
    }
    // Callers assert on this null before they build a reader from the result.
    return nullptr;
}

using StatusField = Mime::Value const& (Mail::DeliveryStatus::*)() const;
using RecipientField = Mime::Value const& (Mail::DeliveryRecipient::*)() const;
using FeedbackField = Mime::Value const& (Mail::FeedbackReport::*)() const;

// Pairs each accessor with the lower-case name that the peer prints, so one loop can read them
// all. A name that differs from the peer's spelling makes the comparison fail even when the value
// is right.
std::vector<std::pair<char const*, StatusField>> const statusFields = {
    {"original-envelope-id", &Mail::DeliveryStatus::originalEnvelopeID},
    {"reporting-mta", &Mail::DeliveryStatus::reportingMta},
    {"dsn-gateway", &Mail::DeliveryStatus::dsnGateway},
    {"received-from-mta", &Mail::DeliveryStatus::receivedFromMta},
    {"arrival-date", &Mail::DeliveryStatus::arrivalDate},
};
// The same pairing for the fields of one recipient block; lines() runs through the table once for
// each recipient.
std::vector<std::pair<char const*, RecipientField>> const recipientFields = {
    {"original-recipient", &Mail::DeliveryRecipient::originalRecipient},
    {"final-recipient", &Mail::DeliveryRecipient::finalRecipient},
    {"action", &Mail::DeliveryRecipient::action},
    {"status", &Mail::DeliveryRecipient::status},
    {"remote-mta", &Mail::DeliveryRecipient::remoteMta},
    {"diagnostic-code", &Mail::DeliveryRecipient::diagnosticCode},
    {"last-attempt-date", &Mail::DeliveryRecipient::lastAttemptDate},
    {"final-log-id", &Mail::DeliveryRecipient::finalLogID},
    {"will-retry-until", &Mail::DeliveryRecipient::willRetryUntil},
};

// Adds one entry in the form tag|name|value, for example recipient1|action|delayed. The value is
// unfolded first, so a field that was broken over several lines still makes a single line to
// compare.
void line(std::vector<std::string>& lines, std::string const& tag, char const* name, Mime::Value const& value) {
    // An absent or empty field adds nothing, so a field that the reader misses shows up as a line
    // lacking from the list.
    if (value.size()) lines.push_back(tag + "|" + name + "|" + unfolded(value.str()));
}

// the fields of a status in the peer's line format, sorted
std::vector<std::string> lines(Mail::DeliveryStatus const& status) {
    std::vector<std::string> out;
    for (auto const& [name, field] : statusFields) line(out, "message", name, (status.*field)());
    // The position goes into the tag, so a value credited to the wrong recipient is a mismatch:
    // the action of the second block is recipient1|action, never recipient0|action.
    for (std::size_t i = 0; i < status.recipients(); ++i)
        for (auto const& [name, field] : recipientFields)
            line(out, "recipient" + std::to_string(i), name, (status.recipient(i).*field)());
    // The table order need not match the order in which the peer prints, so both sides are sorted
    // before they are compared.
    std::sort(out.begin(), out.end());
    return out;
}

// Gives a feedback report in the same form. Fields with a single value go through the table, while
// fields that may be repeated add one line for each occurrence.
std::vector<std::string> lines(Mail::FeedbackReport const& report) {
    std::vector<std::pair<char const*, FeedbackField>> const fields = {
        {"feedback-type", &Mail::FeedbackReport::feedbackType},
        {"user-agent", &Mail::FeedbackReport::userAgent},
        {"version", &Mail::FeedbackReport::version},
        {"original-envelope-id", &Mail::FeedbackReport::originalEnvelopeID},
        {"original-mail-from", &Mail::FeedbackReport::originalMailFrom},
        {"arrival-date", &Mail::FeedbackReport::arrivalDate},
        {"reporting-mta", &Mail::FeedbackReport::reportingMta},
        {"source-ip", &Mail::FeedbackReport::sourceIp},
        {"reported-domain", &Mail::FeedbackReport::reportedDomains},
        {"reported-uri", &Mail::FeedbackReport::reportedUris},
    };
    std::vector<std::string> out;
    for (auto const& [name, field] : fields) line(out, "report", name, (report.*field)());
    // The count is a number and bypasses line(), so this entry is present even when the report has
    // no such field. The peer has to print it too for the lists to match.
    out.push_back("report|incidents|" + std::to_string(report.incidents()));
    // Sorting later loses the order of repeated values, so this comparison proves which values are
    // present but not their sequence. The tests check the sequence separately through the index.
    for (auto const& value : report.authenticationResults()) line(out, "report", "authentication-results", value);
    for (auto const& value : report.originalRcptTo()) line(out, "report", "original-rcpt-to", value);
    for (auto const& value : report.removalRecipients()) line(out, "report", "removal-recipient", value);
    std::sort(out.begin(), out.end());
    return out;
}

// Runs the Python script in read mode with the message as its input and splits the answer into
// sorted lines, the same form that lines() gives.
std::vector<std::string> peerLines(std::string const& message) {
    std::istringstream text(python("report_peer.py", "read", message));
    std::vector<std::string> out;
    std::string item;
    // Empty lines in the script's output carry no field and would otherwise count as differences.
    while (std::getline(text, item))
        if (!item.empty()) out.push_back(item);
    std::sort(out.begin(), out.end());
    return out;
}

// Has the script build a message: made("dsn", "base64") runs it with the arguments make dsn
// base64. The kind chooses the report and the encoding how its parts are written.
std::string made(char const* kind, char const* encoding) {
    return python("report_peer.py", std::string("make ") + kind + " " + encoding);
}

} // namespace

// Python makes the report in three transfer encodings and two line-end forms; the
// plain one is read by Python as well, and every variant must give the same fields.
TEST(ReportReaders, DeliveryStatusAgreesWithPython) {
    std::string plain = made("dsn", "7bit");
    // Stops at once if the script did not deliver a report, and prints what came back instead.
    ASSERT_NE(plain.find("message/delivery-status"), std::string::npos) << plain;
    auto expected = peerLines(plain);
    // Two empty lists would also be equal, so the comparison below means something only once the
    // peer has found a good number of fields.
    ASSERT_GT(expected.size(), 10u);
    // Only the 7bit form went through the peer. The other forms are held to that same list, so a
    // reader that skipped the transfer decoding would fail here.
    for (char const* encoding : {"7bit", "base64", "quoted-printable"}) {
        std::string text = made("dsn", encoding);
        for (auto const& variant : {text, crlf(text)}) {
            // The CRLF variant is longer than the text it came from, which is enough to tell the
            // two apart in the trace.
            SCOPED_TRACE(std::string(encoding) + (variant.size() > text.size() ? " CRLF" : " LF"));
            Received message(variant);
            auto const* part = partOf(*message, "message/delivery-status");
            ASSERT_NE(part, nullptr);
            Mail::NormalDeliveryStatus status(part);
            // Has to be an assertion that ends the test, because the lines below index recipients
            // 0 to 2 and a position past the count is not allowed.
            ASSERT_EQ(status.recipients(), 3u);
            EXPECT_EQ(lines(status), expected);
            // raw values: the address-type prefix stays, nothing is unquoted
            EXPECT_EQ(s(status.recipient(0).finalRecipient()), "rfc822; first@example.net");
            EXPECT_EQ(s(status.recipient(0).originalRecipient()), "rfc822;first@example.net");
            EXPECT_EQ(s(status.recipient(1).action()), "delayed");
            EXPECT_EQ(s(status.recipient(2).finalLogID()), "queue-123");
            // The third block has no such field, and the answer is empty rather than the value of
            // an earlier block.
            EXPECT_EQ(s(status.recipient(2).originalRecipient()), "");
            EXPECT_EQ(s(status.reportingMta()), "dns; mx.example.org");
            // the folded diagnostic keeps its continuation lines
            std::string diagnostic = s(status.recipient(0).diagnosticCode());
            // The raw value must still contain its line break; the next check removes the folding
            // and compares the whole text. Together they show that the reader hands out the value
            // as it was received.
            EXPECT_NE(diagnostic.find('\n'), std::string::npos);
            EXPECT_EQ(unfolded(diagnostic), "smtp; 550 5.1.1 <first@example.net>: Recipient address rejected: User "
                                            "unknown in virtual mailbox table");
        }
    }
}

// Covers the feedback report in all its encodings, then the message returned with it, and last a
// disposition notification, each against what Python reads from the plain form.
TEST(ReportReaders, FeedbackAndDispositionAgreeWithPython) {
    std::string plain = made("feedback", "7bit");
    auto expected = peerLines(plain);
    // As with the delivery status, a nearly empty list from the peer must not pass as agreement.
    ASSERT_GT(expected.size(), 10u) << plain;
    for (char const* encoding : {"7bit", "base64", "quoted-printable"}) {
        std::string text = made("feedback", encoding);
        for (auto const& variant : {text, crlf(text)}) {
            SCOPED_TRACE(encoding);
            Received message(variant);
            auto const* part = partOf(*message, "message/feedback-report");
            ASSERT_NE(part, nullptr);
            Mail::NormalFeedbackReport report(part);
            EXPECT_EQ(lines(report), expected);
            EXPECT_EQ(report.incidents(), 3);
            // Checked by position because the sorted lines cannot show whether the two recipients
            // keep their order in the report.
            auto recipients = report.originalRcptTo();
            ASSERT_EQ(recipients.size(), 2u);
            EXPECT_EQ(s(recipients[0]), "<one@example.net>");
            EXPECT_EQ(s(recipients[1]), "<two@example.net>");

            // the returned message, decoded first, as an editable message
            auto const* returned = partOf(*message, "message/rfc822");
            ASSERT_NE(returned, nullptr);
            // Built from the part and not from its body, so the reader has to undo the transfer
            // encoding itself before it can parse the embedded header.
            Mail::OriginalMail original(returned);
            EXPECT_EQ(original.subject(), "Hello there");
            ASSERT_NE(original.sender(), nullptr);
            EXPECT_EQ(s(original.mime()->header().get("message-id")), "<orig-1@example.org>");
            ASSERT_NE(original.textPart(), nullptr);
        }
    }

    // The reader gets the base64 form while the expected lines come from the 7bit form, so they
    // can agree only if the part was decoded.
    std::string mdnText = made("mdn", "base64");
    auto mdnExpected = peerLines(made("mdn", "7bit"));
    Received mdn(mdnText);
    auto const* part = partOf(*mdn, "message/disposition-notification");
    ASSERT_NE(part, nullptr);
    Mail::DispositionNotification notification(part);
    std::vector<std::string> got;
    // Walks all header lines instead of a table of names, so a field that one side has and the
    // other lacks is noticed whatever it is called.
    for (auto const& field : notification.header()->lines())
        got.push_back("report|" + field.key().str() + "|" + unfolded(field.value().str()));
    // Lower-cases each entry up to its last bar, which is the tag and the name, and leaves the
    // value alone. So report|Disposition|manual-action/MDN-sent-manually; displayed gets a small d
    // in its name but keeps MDN in capitals.
    for (auto& item : got) std::transform(item.begin(), item.begin() + item.rfind('|'), item.begin(), ::tolower);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, mdnExpected);
    EXPECT_EQ(s(notification.header()->get("disposition")), "manual-action/MDN-sent-manually; displayed");
}

namespace {

// Wraps body as a delivery-status part. The body's own lines are again header fields, so the
// newline put before it is what separates the part's header from the fields to be read.
std::string statusPart(std::string const& body, std::string const& encoding = "") {
    return "Content-Type: message/delivery-status\n" +
           (encoding.empty() ? "" : "Content-Transfer-Encoding: " + encoding + "\n") + "\n" + body;
}

} // namespace

// Checks how the text is cut into blocks: the first holds the fields of the whole report, and each
// later block is one recipient.
TEST(ReportReaders, DeliveryStatusBlocks) {
    struct Case {
        char const* name;
        std::string body;
        std::vector<std::string> finals;  // Final-Recipient of each block
    };
    // Runs of empty lines and lines of white space make no block of their own: three empty lines
    // between two recipients still give 2. A block without any colon does count, with empty
    // fields, so the last case gives 2 recipients of which the first has no address.
    std::vector<Case> const cases = {
        {"no recipient block", "Reporting-MTA: dns; a.example\n\n", {}},
        {"no recipient block, no empty line", "Reporting-MTA: dns; a.example\n", {}},
        {"blocks apart by three empty lines",
         "Reporting-MTA: dns; a.example\n\nFinal-Recipient: rfc822; one@x\n\n\n\nFinal-Recipient: rfc822; two@x\n\n",
         {"rfc822; one@x", "rfc822; two@x"}},
        {"last block without an empty line",
         "Reporting-MTA: dns; a.example\n\nFinal-Recipient: rfc822; one@x\nAction: failed", {"rfc822; one@x"}},
        {"white space before a block", "Reporting-MTA: a\n\n \t\nFinal-Recipient: x\n", {"x"}},
        {"a block of lines without colons", "Reporting-MTA: a\n\nno colon here\nnor here\n\nFinal-Recipient: y\n",
         {"", "y"}},
    };
    for (auto const& c : cases) {
        // With CRLF an empty line is no longer two newlines in a row, so the block search needs
        // both forms.
        for (auto const& text : {statusPart(c.body), crlf(statusPart(c.body))}) {
            SCOPED_TRACE(c.name);
            Received part(text);
            // Here the parsed message is itself the report part, so its address goes straight to
            // the reader without a search through partOf.
            Mail::NormalDeliveryStatus status(&*part);
            // Ends the test on a wrong count, since the loop below would otherwise ask for
            // positions that do not exist.
            ASSERT_EQ(status.recipients(), c.finals.size());
            for (std::size_t i = 0; i < c.finals.size(); ++i)
                EXPECT_EQ(s(status.recipient(i).finalRecipient()), c.finals[i]);
            // The first block must be kept for the report itself, even when no recipient follows
            // it.
            EXPECT_NE(s(status.reportingMta()), "");
        }
    }

    // names ignoring case, first occurrence wins, absent is empty
    Received part(statusPart("Reporting-MTA: dns; a\n\nSTATUS: 5.1.1\nstatus: 4.0.0\nFinal-Recipient: x\n"));
    Mail::NormalDeliveryStatus status(&*part);
    ASSERT_EQ(status.recipients(), 1u);
    EXPECT_EQ(s(status.recipient(0).status()), "5.1.1");
    EXPECT_EQ(s(status.recipient(0).action()), "");
    // The size is checked as well as the text, because line() depends on absent fields having size
    // 0.
    EXPECT_EQ(status.recipient(0).action().size(), 0u);
    EXPECT_EQ(s(status.dsnGateway()), "");
}

// Each of the four readers has to refuse such a part in its constructor, so that no half-built
// reader with unusable content comes into being.
TEST(ReportReaders, ExtractionFailures) {
    struct Case {
        char const* name;
        std::string text;
    };
    // In the last case the content type stands in the body, not in the part's own header. The
    // extracted text then declares itself a multipart without naming a boundary, and that is what
    // has to fail.
    std::vector<Case> const cases = {
        {"empty part", "Content-Type: message/delivery-status\n\n"},
        {"empty after decoding", "Content-Type: message/delivery-status\nContent-Transfer-Encoding: base64\n\n\n"},
        {"multipart without boundary", statusPart("Content-Type: multipart/mixed\nReporting-MTA: a\n\nX: y\n")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Received part(c.text);
        // Accepts anything derived from std::exception; the wording of the error is not fixed
        // here.
        EXPECT_THROW(Mail::NormalDeliveryStatus status(&*part), std::exception);
        EXPECT_THROW(Mail::NormalFeedbackReport report(&*part), std::exception);
        EXPECT_THROW(Mail::DispositionNotification notification(&*part), std::exception);
        EXPECT_THROW(Mail::OriginalMail original(&*part), std::exception);
    }
}

TEST(ReportReaders, FeedbackFields) {
    struct Case {
        char const* field;
        int incidents;
    };
    // A number is read from the front and text behind it is ignored, so "7 and more" gives 7. A
    // word, a missing field and 2147483648, one more than an int can hold, all give 0, while
    // 2147483647 and negative values come through unchanged.
    std::vector<Case> const cases = {
        {"Incidents: 12\n", 12},   {"Incidents: word\n", 0},       {"", 0},
        {"Incidents: 2147483648\n", 0}, {"Incidents: 7 and more\n", 7}, {"Incidents: -3\n", -3},
        {"Incidents: 2147483647\n", 2147483647},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.field);
        // The feedback type is always there, so the case without an incidents field is a report
        // lacking one field and not an empty part, which would throw.
        Received part("Content-Type: message/feedback-report\n\nFeedback-Type: abuse\n" + std::string(c.field));
        EXPECT_EQ(Mail::NormalFeedbackReport(&*part).incidents(), c.incidents);
    }
    Received part(
        "Content-Type: message/feedback-report\n\nFeedback-Type: abuse\nReported-Domain: one.example\n"
        "Removal-Recipient: a@x\nReported-Domain: two.example\nRemoval-Recipient: b@x\n");
    Mail::NormalFeedbackReport report(&*part);
    // This accessor gives a single value even though the field occurs twice, and the first
    // occurrence wins.
    EXPECT_EQ(s(report.reportedDomains()), "one.example");
    // The list accessor in contrast collects every occurrence in order, although another field
    // stands between the two.
    auto removal = report.removalRecipients();
    ASSERT_EQ(removal.size(), 2u);
    EXPECT_EQ(s(removal[0]), "a@x");
    EXPECT_EQ(s(removal[1]), "b@x");
    // For a repeatable field, absent means an empty list.
    EXPECT_TRUE(report.originalRcptTo().empty());
}

// This complaint has no report part: the reader takes the facts from header fields of the embedded
// message and fills the rest with fixed answers.
TEST(ReportReaders, HotmailComplaint) {
    // Ends inside the outer multipart, so each test text appends the parts it wants and then the
    // closing boundary.
    std::string const head =
        "From: staff@hotmail.com\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\n"
        "complaint\n";
    // The fields checked below stand in the embedded header and not in that of the complaint
    // itself. The original recipient is there twice to show that both are collected.
    std::string const embedded =
        "--b\nContent-Type: message/rfc822\n\nReturn-Path: <bounces@example.org>\nX-HmXmrOriginalRecipient: "
        "<one@hotmail.example>\nX-HmXmrOriginalRecipient: <two@hotmail.example>\nX-Reporter-IP: 192.0.2.9\n"
        "X-Auth-Result: PASS\nX-OriginalArrivalTime: 01 Jan 2026 10:00:00.0000 (UTC)\nSubject: offer\n\nbody\n";
    // A second usable message with a different return path, so that taking the wrong one becomes
    // visible.
    std::string const second = "--b\nContent-Type: message/rfc822\n\nReturn-Path: <second@example.org>\n\nx\n";
    // An embedded message without any content, which the reader has to step over.
    std::string const broken = "--b\nContent-Type: message/rfc822\n\n";

    // The first text puts the broken part in front and the second message behind, so the right
    // answers prove that the first usable message is chosen, not simply the first or the last.
    for (auto const& text : {head + broken + embedded + second + "--b--\n", crlf(head + embedded + "--b--\n")}) {
        Received message(text);
        Mail::HotmailFeedbackReport report(*message);
        ASSERT_NE(report.embedded(), nullptr);
        // Comes from Return-Path; the next two checks read X-Reporter-IP and
        // X-OriginalArrivalTime.
        EXPECT_EQ(s(report.originalMailFrom()), "<bounces@example.org>");
        EXPECT_EQ(s(report.sourceIp()), "192.0.2.9");
        EXPECT_EQ(s(report.arrivalDate()), "01 Jan 2026 10:00:00.0000 (UTC)");
        auto recipients = report.originalRcptTo();
        ASSERT_EQ(recipients.size(), 2u);
        EXPECT_EQ(s(recipients[1]), "<two@hotmail.example>");
        ASSERT_EQ(report.authenticationResults().size(), 1u);
        EXPECT_EQ(s(report.embedded()->header().get("subject")), "offer");
    }

    // without an embedded message: the fixed answers, and empty ones from the header
    Received bare(head + "--b--\n");
    Mail::HotmailFeedbackReport report(*bare);
    // A complaint without an embedded message is no error. The pointer is null, and every accessor
    // that reads from the embedded header has to cope with that.
    EXPECT_EQ(report.embedded(), nullptr);
    EXPECT_EQ(s(report.feedbackType()), "spam");
    EXPECT_EQ(s(report.userAgent()), "Hotmail");
    EXPECT_EQ(s(report.version()), "0");
    EXPECT_EQ(s(report.reportingMta()), "Hotmail");
    // Fixed at one, unlike the normal feedback report, which gives 0 when it finds no count.
    EXPECT_EQ(report.incidents(), 1);
    EXPECT_EQ(s(report.originalMailFrom()), "");
    EXPECT_EQ(s(report.sourceIp()), "");
    EXPECT_TRUE(report.originalRcptTo().empty());
    EXPECT_TRUE(report.authenticationResults().empty());
    EXPECT_TRUE(report.removalRecipients().empty());
}

// A returned header block is also accepted as an original mail, though no body came with it.
TEST(ReportReaders, ReturnedHeaderBlock) {
    // The second text needs two steps in the right order. Quoted-printable first turns =3D into an
    // equals sign, so Gr=3DC3=3DBCsse becomes Gr=C3=BCsse; only then is the subject a valid
    // encoded word that decodes to the name checked below.
    for (auto const& text :
         {std::string("Content-Type: text/rfc822-headers\n\nFrom: Sender <s@example.org>\nSubject: =?utf-8?q?Gr=C3=BC"
                       "sse?=\nTo: r@example.net\n"),
          std::string("Content-Type: message/global-headers\nContent-Transfer-Encoding: quoted-printable\n\n"
                      "From: Sender <s@example.org>\nSubject: =3D?utf-8?q?Gr=3DC3=3DBCsse?=3D\nTo: r@example.net\n")}) {
        Received part(text);
        Mail::OriginalMail original(&*part);
        EXPECT_EQ(original.subject(), "Grüsse");
        ASSERT_NE(original.sender(), nullptr);
        EXPECT_EQ(original.entity().body().size(), 0u);
        // the extracted entity lacked a Message-ID: one is added to it, not to the part
        EXPECT_TRUE(original.entity().header().contains("message-id"));
        // The received part must stay as it came, so it is checked that the added field did not
        // reach it.
        EXPECT_FALSE(part->header().contains("message-id"));
        // Both accessors lead to the same object, so a change made through one is seen through the
        // other.
        EXPECT_EQ(original.mime(), &original.entity());
    }
}

// ---- provider bounce formats ----

namespace {

using Reader = std::function<std::unique_ptr<Mail::DeliveryStatus>(Mime::Object const&)>;

// Gives each reader class the same call signature, so that one table can hold them all.
template <typename T>
Reader reader() {
    // The reader is built only when a test makes the call. An exception from a constructor
    // therefore arises inside the loop that expects it, and not while the table is filled.
    return [](Mime::Object const& bounce) { return std::make_unique<T>(bounce); };
}

} // namespace

// Holds all readers for a single recipient to one contract; the qmail and Exchange readers have
// tests of their own.
TEST(ReportReaders, ProviderBounces) {
    struct Case {
        char const* name;
        Reader read;
        std::string text;
        char const* label;
        char const* address;
        char const* status;
        bool returnedBody;  // the full message came back, not only its header block
    };
    // A status is expected only where the reader looks for one: the gmx text contains 5.1.1, yet
    // its expected status is empty.
    std::vector<Case> const cases = {
        {"exim", reader<Mail::EximDeliveryStatus>(), eximBounce, "Exim", "user@example.net", "5.1.1", true},
        {"yahoo", reader<Mail::YahooDeliveryStatus>(), yahooBounce, "Yahoo", "user@yahoo.example", "", true},
        {"gmail", reader<Mail::GmailDeliveryStatus>(), gmailBounce, "Gmail", "user@gmail.example", "", true},
        {"rediff", reader<Mail::RediffDeliveryStatus>(), rediffBounce, "Rediff", "user@rediffmail.example", "",
         false},
        {"web.de", reader<Mail::WebDEDeliveryStatus>(), webdeBounce, "WEB.DE", "user@example.net", "", false},
        {"gmx", reader<Mail::GmxDeliveryStatus>(), gmxBounce, "Gmx", "user@example.net", "", false},
        {"t-online", reader<Mail::TOnlineDeliveryStatus>(), tonlineBounce(" <user@example.net> 550 5.1.1 unknown"),
         "T-Online", "user@example.net", "5.1.1", false},
    };
    for (auto const& c : cases) {
        for (auto const& text : {c.text, crlf(c.text)}) {
            SCOPED_TRACE(std::string(c.name) + (text.size() > c.text.size() ? " CRLF" : " LF"));
            Received bounce(text);
            auto status = c.read(*bounce);
            // These readers answer with a fixed label instead of a host name from the text, and
            // use it for both servers.
            EXPECT_EQ(s(status->reportingMta()), c.label);
            EXPECT_EQ(s(status->receivedFromMta()), c.label);
            // The arrival date is the Date field of the bounce itself.
            EXPECT_EQ(s(status->arrivalDate()), "Thu, 01 Jan 2026 10:00:00 +0000");
            EXPECT_EQ(s(status->originalEnvelopeID()), "");
            ASSERT_EQ(status->recipients(), 1u);
            // one recipient, whatever position is asked
            EXPECT_EQ(&status->recipient(0), &status->recipient(5));
            auto const& recipient = status->recipient(0);
            // The notice names one address, which serves as both the original and the final
            // recipient.
            EXPECT_EQ(s(recipient.originalRecipient()), c.address);
            EXPECT_EQ(s(recipient.finalRecipient()), c.address);
            EXPECT_EQ(s(recipient.action()), "failed");
            EXPECT_EQ(s(recipient.status()), c.status);
            EXPECT_EQ(s(recipient.diagnosticCode()), "");
            // The returned message is reached through SingleDeliveryStatus, so the cast comes
            // first and also proves that the reader derives from it.
            auto const* single = dynamic_cast<Mail::SingleDeliveryStatus const*>(status.get());
            ASSERT_NE(single, nullptr);
            // This format brings no message back, so the checks of the returned header do not
            // apply.
            if (std::string(c.name) == "rediff") {
                EXPECT_EQ(single->returned(), nullptr);
                continue;
            }
            ASSERT_NE(single->returned(), nullptr);
            EXPECT_EQ(s(single->returned()->header().get("subject")), "Hello there");
            // A header block alone parses into a message with an empty body, which is how the two
            // kinds of return are told apart.
            EXPECT_EQ(single->returned()->body().size() > 0, c.returnedBody);
        }
    }
}

// Goes from the full bounce to the choice of status by diagnostic text, then to paragraphs where
// the list of recipients ends early, and last to an encoded body.
TEST(ReportReaders, QmailBounce) {
    for (auto const& text : {qmailBounce, crlf(qmailBounce)}) {
        Received bounce(text);
        Mail::QmailDeliveryStatus status(*bounce);
        // Taken from the greeting, without the full stop that ends the sentence.
        EXPECT_EQ(s(status.reportingMta()), "mx.example.org");
        EXPECT_EQ(s(status.receivedFromMta()), "mx.example.org");
        // The envelope id is the value of X-Original-To in the header of the bounce.
        EXPECT_EQ(s(status.originalEnvelopeID()), "bounces@example.org");
        EXPECT_EQ(s(status.arrivalDate()), "Thu, 01 Jan 2026 10:00:00 +0000");
        ASSERT_EQ(status.recipients(), 2u);
        EXPECT_EQ(s(status.recipient(0).originalRecipient()), "user@example.net");
        EXPECT_EQ(s(status.recipient(0).status()), "5.1.1");
        EXPECT_EQ(s(status.recipient(0).remoteMta()), "mx.example.org");
        EXPECT_EQ(s(status.recipient(0).action()), "failed");
        // Unlike the readers for one recipient, this one fills in the original recipient only.
        EXPECT_EQ(s(status.recipient(0).finalRecipient()), "");
        // the loop notice says Delivered-To: the case-sensitive search misses row 20
        EXPECT_EQ(s(status.recipient(1).originalRecipient()), "other@example.net");
        // The notice carries (#5.4.6), but the bracketed code is not what decides. No known
        // wording matched, so the general 5.0.0 is the answer.
        EXPECT_EQ(s(status.recipient(1).status()), "5.0.0");
        ASSERT_NE(status.returned(), nullptr);
        EXPECT_EQ(s(status.returned()->header().get("subject")), "Hello there");
    }

    struct Case {
        char const* diagnostic;
        char const* status;
    };
    // The status follows from the wording: the first case says #4.1.2 and still gives 5.1.1. Small
    // differences matter, as deliverquota counts only with its quotation marks and otherwise falls
    // back to 5.0.0. An empty diagnostic gives the same fallback.
    std::vector<Case> const cases = {
        {"Sorry, I couldn't find any host by that name. (#4.1.2)", "5.1.1"},
        {"Can't open mailbox for user", "5.1.1"},
        {"can't open mailbox for user", "5.1.1"},
        {"Temporary failure (77) of \"deliverquota\"", "5.5.2"},
        {"failure (77) of deliverquota", "5.0.0"},
        {"The users mailbox is over quota", "5.5.2"},
        {"Sorry, that domain isn't in my list of allowed rcpthosts. (#5.7.1)", "5.7.1"},
        {"message is looping: it already has my delivered-To line.", "5.4.6"},
        {"", "5.0.0"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.diagnostic);
        // the last paragraph runs to the end of the buffer
        std::string text = "Subject: failure notice\n\nHi. This is the qmail-send program at host.example...\n\n"
                           "<a@example.net>:\n" +
                           std::string(c.diagnostic);
        Received bounce(text);
        Mail::QmailDeliveryStatus status(*bounce);
        // The greeting in this text ends in three full stops, and all of them are dropped from the
        // host name.
        EXPECT_EQ(s(status.reportingMta()), "host.example");
        // Also holds for the empty diagnostic: an address with its colon is enough to make a
        // recipient.
        ASSERT_EQ(status.recipients(), 1u);
        EXPECT_EQ(s(status.recipient(0).status()), c.status);
        // No separator line follows, so nothing was returned; the pointer is null and the
        // constructor does not throw.
        EXPECT_EQ(status.returned(), nullptr);
    }

    // paragraphs that cannot be read end the list; a bounce without any gives 0
    struct Shape {
        char const* body;
        std::size_t recipients;
    };
    // Reading stops at the first paragraph that does not fit, even if good ones follow. In the
    // third shape the first address counts, the second lacks its colon, and the third is no longer
    // reached, so the result is 1. In the second shape the very first paragraph fails, so it is 0.
    std::vector<Shape> const shapes = {
        {"Hi. This is the qmail-send program at h.\nno empty line", 0},
        {"Hi.\n\nno bracket>: x\n\n<a@x>: y\n", 0},
        {"Hi.\n\n<a@x>: one\n\n<b@x> no colon mark\n\n<c@x>: three\n", 1},
        {"Hi.\n\n<a@x>: one\n\n\n\n", 1},
        {"Hi.\n\n<a@x>:", 1},
    };
    for (auto const& shape : shapes) {
        SCOPED_TRACE(shape.body);
        // The header is the same each time, so only the shape of the body decides the count.
        Received bounce(std::string("Subject: x\n\n") + shape.body);
        Mail::QmailDeliveryStatus status(*bounce);
        EXPECT_EQ(status.recipients(), shape.recipients);
    }

    // a base64 body is decoded first
    Received encoded("Subject: x\nContent-Transfer-Encoding: base64\n\n"
                     "SGkuIFRoaXMgaXMgdGhlIHFtYWlsLXNlbmQgcHJvZ3JhbSBhdCBoLmV4YW1wbGUuCgo8YUB4PjoKU29y\n"
                     "cnksIG5vIG1haWxib3ggaGVyZSBieSB0aGF0IG5hbWUuCg==\n");
    Mail::QmailDeliveryStatus status(*encoded);
    EXPECT_EQ(s(status.reportingMta()), "h.example");
    ASSERT_EQ(status.recipients(), 1u);
    EXPECT_EQ(s(status.recipient(0).originalRecipient()), "a@x");
    EXPECT_EQ(s(status.recipient(0).status()), "5.1.1");
}

TEST(ReportReaders, StatusCodesNextToAddresses) {
    struct Case {
        char const* name;
        Reader read;
        std::string text;
        std::string address;
        char const* status;
    };
    // Puts the diagnostic on the line below the address and closes with the separator for returned
    // headers, which the headersOnly() check further down needs.
    auto exim = [](std::string const& diagnostic) {
        return "Subject: x\n\nThe following address(es) failed:\n\n  a@example.net\n    " + diagnostic +
               "\n\n------ This is a copy of the message's headers. ------\n\nSubject: y\n";
    };
    // without the closing bracket the address runs to the end of the text
    std::string const openEnded =
        "Subject: x\n\n|------------------------- Failed addresses follow: ---------------------|\n <a@x 550 5.1.1\n"
        "|------------------------- Message header follows: ----------------------|\nSubject: y\n";
    // For Exim a code counts only behind 550 and with two dots: 550 5.1.1 gives 5.1.1, while 550
    // 5.1 and 554 5.7.1 give an empty status. The case with 550 at the end has nothing behind the
    // number to read. Addresses may end at a line end, a colon or a closing bracket, depending on
    // the sender.
    std::vector<Case> const cases = {
        {"exim 550 5.1.1", reader<Mail::EximDeliveryStatus>(), exim("550 5.1.1 unknown"), "a@example.net", "5.1.1"},
        {"exim 550 one dot", reader<Mail::EximDeliveryStatus>(), exim("550 5.1 unknown"), "a@example.net", ""},
        {"exim no 550", reader<Mail::EximDeliveryStatus>(), exim("554 5.7.1 refused"), "a@example.net", ""},
        {"exim 550 at the end", reader<Mail::EximDeliveryStatus>(), exim("said 550"), "a@example.net", ""},
        {"t-online code", reader<Mail::TOnlineDeliveryStatus>(), tonlineBounce("<a@x> 550 5.1.1"), "a@x", "5.1.1"},
        {"t-online digits after address", reader<Mail::TOnlineDeliveryStatus>(), tonlineBounce("<a@x>5.1.1"), "a@x",
         ".1.1"},
        {"t-online no code", reader<Mail::TOnlineDeliveryStatus>(), tonlineBounce("<a@x> 550 denied"), "a@x", ""},
        {"t-online no closing bracket", reader<Mail::TOnlineDeliveryStatus>(), openEnded,
         openEnded.substr(openEnded.find("<a@x") + 1), ""},
        {"web.de colon after address", reader<Mail::WebDEDeliveryStatus>(),
         "Subject: x\n\nThe following address(es)\nfailed:\n a@x:550 no\n"
         "--- The header of the original message is following. ---\nSubject: y\n",
         "a@x", ""},
        {"gmail delay notice", reader<Mail::GmailDeliveryStatus>(),
         "Subject: x\n\nDelivery to the following recipient has been delayed:\n\n  a@gmail.example\n\n"
         "----- Original message -----\nSubject: y\n",
         "a@gmail.example", ""},
        {"yahoo without closing bracket", reader<Mail::YahooDeliveryStatus>(),
         "Subject: x\n\nSorry, we were unable to deliver your message to the following address.\n"
         "<a@x\n--- Below this line is a copy of the message.\nSubject: y\n",
         "a@x\n--- Below this line is a copy of the message.\nSubject: y\n", ""},
        {"rediff without closing bracket", reader<Mail::RediffDeliveryStatus>(),
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n<a@x: y\n\nz\n--b--\n", "a@x", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Received bounce(c.text);
        auto status = c.read(*bounce);
        // Position 0 is valid without asking for the count, as these readers have one recipient
        // for every position.
        EXPECT_EQ(s(status->recipient(0).originalRecipient()), c.address);
        EXPECT_EQ(s(status->recipient(0).status()), c.status);
        EXPECT_EQ(status->recipient(0).action().str(), "failed");
    }

    // The two separators differ in wording: "the message's headers" announces a header block, "the
    // message, including all the headers" the full mail. The answer has to follow that wording.
    Received headersOnly(exim("550 5.1.1 x"));
    EXPECT_TRUE(Mail::EximDeliveryStatus(*headersOnly).headersOnly());
    Received whole(eximBounce);
    EXPECT_FALSE(Mail::EximDeliveryStatus(*whole).headersOnly());
}

// Each case leaves out or misplaces one thing that a reader depends on and names the error that
// must come out of its constructor.
TEST(ReportReaders, ReaderFailures) {
    struct Case {
        char const* name;
        Reader read;
        std::string text;
        char const* message;
    };
    // A minimal header, so that each failure comes from the body text behind it.
    std::string const hdr = "Subject: x\n\n";
    // Some cases fix where a search starts or stops. The gmx marker placed ahead of "failed:" is
    // not accepted, the web.de notice must have a line break before "failed:", and the Exchange
    // reader gives up on an empty first report although a full one follows.
    std::vector<Case> const cases = {
        {"exim no separator", reader<Mail::EximDeliveryStatus>(), hdr + "a@x failed\n", "No address seperator found"},
        {"exim no copy", reader<Mail::EximDeliveryStatus>(), hdr + "address(es) failed:\n a@x\n", "No original message?"},
        {"exim nothing after copy", reader<Mail::EximDeliveryStatus>(),
         hdr + "address(es) failed:\n a@x\n------ This is a copy of the message's headers. ------\n\n", "Empty header"},
        {"yahoo no notice", reader<Mail::YahooDeliveryStatus>(), hdr + "<a@x>\n",
         "Unable to find the message about undelivered messages"},
        {"yahoo no separator", reader<Mail::YahooDeliveryStatus>(),
         hdr + "Sorry, we were unable to deliver your message to the following address.\n<a@x>\n",
         "Unable to find the line seperating the original message"},
        {"yahoo no bracket", reader<Mail::YahooDeliveryStatus>(),
         hdr + "Sorry, we were unable to deliver your message to the following address.\na@x\n"
               "--- Below this line is a copy of the message.\nSubject: y\n",
         "First character should be a <"},
        {"gmail no failure", reader<Mail::GmailDeliveryStatus>(), hdr + "all fine\n", "No delivery failures?"},
        {"gmail no original", reader<Mail::GmailDeliveryStatus>(),
         hdr + "Delivery to the following recipient failed permanently:\n a@x\n", "There's no original message?"},
        {"rediff not mixed", reader<Mail::RediffDeliveryStatus>(), hdr + "x\n", "Not a multipart mixed"},
        {"rediff no parts", reader<Mail::RediffDeliveryStatus>(),
         "Content-Type: multipart/mixed; boundary=b\n\nno parts at all\n", "No parts? That's odd"},
        {"rediff two lines", reader<Mail::RediffDeliveryStatus>(),
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n<a@x>: y\nX: z\n\nbody\n--b--\n",
         "We were expecting a total of 1 headers"},
        {"rediff no bracket", reader<Mail::RediffDeliveryStatus>(),
         "Content-Type: multipart/mixed; boundary=b\n\n--b\na@x: y\n\nbody\n--b--\n", "First character should be a <"},
        {"web.de no failure", reader<Mail::WebDEDeliveryStatus>(), hdr + "The following address(es) failed:\n a@x\n",
         "No delivery failures?"},
        {"web.de no header marker", reader<Mail::WebDEDeliveryStatus>(),
         hdr + "The following address(es)\nfailed:\n a@x\n",
         "Didn't find a separator for the original message headers and the rest."},
        {"gmx no failed", reader<Mail::GmxDeliveryStatus>(), hdr + "%a@x\n", "No address seperator found"},
        {"gmx no percent", reader<Mail::GmxDeliveryStatus>(), hdr + "failed:\n a@x\n", "No recipient?"},
        {"gmx no header marker", reader<Mail::GmxDeliveryStatus>(), hdr + "failed:\n %a@x: no\n",
         "No original message?"},
        {"gmx header marker before failed", reader<Mail::GmxDeliveryStatus>(),
         hdr + "--- The header of the original message is following. ---\nfailed:\n %a@x: no\n",
         "No original message?"},
        {"t-online no separator", reader<Mail::TOnlineDeliveryStatus>(), hdr + "<a@x>\n", "No address seperator found"},
        {"t-online no recipient", reader<Mail::TOnlineDeliveryStatus>(),
         hdr + "|------------------------- Failed addresses follow: ---------------------|\n a@x\n", "No recipient?"},
        {"t-online nothing after separator", reader<Mail::TOnlineDeliveryStatus>(),
         hdr + "|------------------------- Failed addresses follow: ---------------------|\n", "No recipient?"},
        {"t-online no header marker", reader<Mail::TOnlineDeliveryStatus>(),
         hdr + "|------------------------- Failed addresses follow: ---------------------|\n <a@x>\n",
         "No original message?"},
        {"exchange no parts", reader<Mail::MSExchangeDeliveryStatus>(), hdr + "x\n", "no parts available"},
        {"exchange first report empty", reader<Mail::MSExchangeDeliveryStatus>(), exchangeBounce(false),
         "report could not be extracted"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Received bounce(c.text);
        try {
            c.read(*bounce);
            // Does not throw, so the remaining cases still run after a reader that wrongly
            // succeeded.
            ADD_FAILURE() << "no failure";
        } catch (std::exception const& error) {
            // Compared letter for letter, so changing an error text in a reader means changing it
            // in this table as well.
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// Markers that stand right after the end of the message text are not found: the
// searches stop at the end (the text sits in an exactly sized block).
TEST(ReportReaders, SearchesStopAtTheEndOfTheText) {
    // Ends in the middle of the separator, and longer supplies the rest of it.
    std::string const text = "Subject: x\n\nThe following address(es) failed:\n a@x\n------ This is a copy";
    std::string const longer = text + " of the message's headers. ------\n\nSubject: y\n";
    Exact block(longer);
    // The block holds the longer text, but the object is told only about the shorter one. The
    // bytes behind the end are valid memory, so AddressSanitizer would stay silent; a search that
    // ran on would show itself by finding the complete marker.
    Mime::Object bounce(block.data(), text.size());
    try {
        Mail::EximDeliveryStatus status(bounce);
        ADD_FAILURE() << "found a marker past the end";
    } catch (std::runtime_error const& error) {
        // With the bounds respected, the result is the same as for a bounce that has no separator.
        EXPECT_STREQ(error.what(), "No original message?");
    }
    // Cuts at 12, 19, 26 and so on, so the text ends inside headers, markers and addresses in
    // turn. The bound is the length of the Exim text; for the shorter qmail text a larger cut
    // simply takes all of it, since substr limits the count.
    for (std::size_t cut = 12; cut < eximBounce.size(); cut += 7) {
        Received truncated(eximBounce.substr(0, cut));
        try {
            // Both outcomes are fine here, because only reads outside the block matter.
            Mail::EximDeliveryStatus status(*truncated);
        } catch (std::exception const&) {
        }
        Received qmail(qmailBounce.substr(0, cut));
        // Not guarded by a try block: a cut text may shorten the list of recipients, but the
        // constructor must not throw.
        Mail::QmailDeliveryStatus status(*qmail);
        EXPECT_LE(status.recipients(), 2u);
    }
}

// Reads the status from the report nested in the first embedded message, two levels below the
// bounce itself.
TEST(ReportReaders, ExchangeReport) {
    Received bounce(exchangeBounce(true));
    Mail::MSExchangeDeliveryStatus status(*bounce);
    EXPECT_EQ(s(status.reportingMta()), "dns; ex.example.com");
    ASSERT_EQ(status.recipients(), 1u);
    EXPECT_EQ(s(status.recipient(0).status()), "5.1.10");
    // Gives the part that carries the returned header lines, still wrapped in its own content
    // type.
    ASSERT_NE(status.headers(), nullptr);
    EXPECT_EQ(s(status.headers()->header().get("content-type")), "text/rfc822-headers");
    // The returned fields are the body of that part, so they have to be parsed as a message of
    // their own before the subject can be looked up.
    Mime::Object returned(status.headers()->body().data(), status.headers()->body().size());
    EXPECT_EQ(s(returned.header().get("subject")), "Hello there");
}

#ifndef NDEBUG
// positions past the count are outside the contract; debug builds stop there
TEST(ReportReadersDeathTest, RecipientPastTheCount) {
    // In this style the child process starts the test program anew and runs only this test,
    // instead of going on from a fork that may hold threads in an unknown state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Received part(statusPart("Reporting-MTA: dns; a\n\nFinal-Recipient: x\n"));
    Mail::NormalDeliveryStatus status(&*part);
    // Makes position 1 the first one past the end, so the next line tests the exact limit.
    ASSERT_EQ(status.recipients(), 1u);
    // The second argument is a pattern for what the dying process writes to its error output, so a
    // crash for another reason does not pass.
    EXPECT_DEATH(status.recipient(1), "index");
}
#endif
