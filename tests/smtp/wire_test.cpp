// What the outgoing SMTP connection parses and writes: reply gathering, EHLO
// features, command texts with DSN parameters, login encodings and the content chain.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "dns/core/ip.h"
#include "mime/filter/sinks.h"
#include "smtp/client/commands.h"
#include "smtp/shared/credentials.h"
#include "smtp/client/features.h"
#include "smtp/client/filters.h"
#include "smtp/client/reply.h"

using namespace Smtp;

namespace {

// lines that stay alive while a reply refers to them
struct Lines {
    std::vector<std::string> texts;
    std::vector<Answer> answers;
    explicit Lines(std::vector<std::string> lines) : texts(std::move(lines)) {
        for (auto const& text : texts) answers.emplace_back(text.data(), text.size());
    }
};

Features features(std::vector<std::string> const& ehlo, char const* user = nullptr) {
    Credentials credentials(user, "secret");
    Features result(credentials);
    Lines lines(ehlo);
    for (auto const& line : lines.answers) result.parse(line);
    return result;
}

std::string xtext(char const* value) {
    std::string out;
    {
        Tavolen::Filter::String sink(&out);
        Tavolen::Filter::XtextEncode encoder(&sink);
        encoder.process(value, false);
    }
    return out;
}

std::string utf8xtext(char const* value, bool utf8) {
    std::string out;
    {
        Tavolen::Filter::String sink(&out);
        Tavolen::Filter::Utf8XtextEncode encoder(&sink, utf8);
        encoder.process(value, false);
    }
    return out;
}

} // namespace

TEST(Reply, LinesAndGathering) {
    struct Case {
        std::vector<std::string> lines;
        int code;
        std::string text;
        bool complete;
    } cases[] = {
        {{"250 ok"}, 250, "ok", true},
        {{"250"}, 250, "", true},
        {{"250-first", "250-5.1.1 second", "250 third"}, 250, "first second third", true},
        // the status stays once, at the start
        {{"550-5.1.1 no such user", "550-5.1.1 really", "550 5.1.1 gone"}, 550, "5.1.1 no such user really gone", true},
        // only single digits form a repeated status
        {{"550-5.7.26 one", "550 5.7.26 two"}, 550, "5.7.26 one 5.7.26 two", true},
        {{"220-a", "220-"}, 220, "a ", false},
    };
    for (auto const& c : cases) {
        Lines lines(c.lines);
        Multiline reply;
        for (auto const& line : lines.answers) EXPECT_TRUE(reply.add(&line)) << line.line();
        EXPECT_EQ(reply.code(), c.code);
        EXPECT_EQ(reply.text(), c.text) << c.lines[0];
        EXPECT_EQ(reply.complete(), c.complete);
        if (c.lines.size() == 1) {
            EXPECT_EQ(reply.gathered(), "");
        }
    }
    // not a reply line, and a continuation with another code
    Lines bad({"2x0 what", "250-a", "251 b"});
    Multiline reply;
    EXPECT_FALSE(reply.add(&bad.answers[0]));
    EXPECT_TRUE(reply.add(&bad.answers[1]));
    EXPECT_FALSE(reply.add(&bad.answers[2]));
    reply.clear();
    EXPECT_EQ(reply.code(), 0);
    EXPECT_EQ(reply.last(), nullptr);
}

// A reply that goes on and on is refused at its bounds, with its text kept small.
TEST(Reply, BoundedInLinesAndText) {
    struct Row {
        std::size_t lines, width;
        std::size_t refusedAt;
    } const rows[] = {{10000, 5, Multiline::maximumLines + 1}, {1000, 1000, 66}, {499, 100, 0}};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.refusedAt);
        std::vector<std::string> texts(row.lines, "220-" + std::string(row.width, 'x'));
        Lines lines(texts);
        Multiline reply;
        std::size_t refused = 0;
        for (std::size_t i = 0; i < lines.answers.size() && !refused; ++i)
            if (!reply.add(&lines.answers[i])) refused = i + 1;
        EXPECT_EQ(refused, row.refusedAt);
        EXPECT_EQ(reply.tooLong(), refused != 0);
        EXPECT_LE(reply.gathered().size(), Multiline::maximumText);
        reply.clear();
        EXPECT_FALSE(reply.tooLong());
    }
}

TEST(Features, EhloKeywords) {
    auto all = features({"250-mx.example.test", "250-PIPELINING", "250-dsn", "250-STARTTLS", "250-8BITMIME",
                         "250-SMTPUTF8", "250 AUTH login  plain CRAM-MD5 XOAUTH2"},
                        "user");
    EXPECT_TRUE(all.pipelining());
    EXPECT_TRUE(all.dsn());
    EXPECT_TRUE(all.starttls());
    EXPECT_TRUE(all.eightbit());
    EXPECT_TRUE(all.smtputf8());
    EXPECT_TRUE(all.login());
    EXPECT_TRUE(all.plain());
    EXPECT_TRUE(all.crammd5());
    EXPECT_EQ(all.linelimit().bytes, 998u);
    EXPECT_EQ(all.linelimit().characters, 78u);
    // a keyword is the whole rest of the line; AUTH only with a user name
    auto none = features({"250-mx", "250-PIPELINING ", "250-SIZE 1000", "250-8BITMIMEX", "250 AUTH LOGIN PLAIN"});
    EXPECT_FALSE(none.pipelining());
    EXPECT_FALSE(none.eightbit());
    EXPECT_FALSE(none.login());
    EXPECT_FALSE(none.plain());
    EXPECT_FALSE(none.authAllowed());
    all.clear();
    EXPECT_FALSE(all.pipelining() || all.eightbit() || all.login() || all.dsn());
    EXPECT_TRUE(all.authAllowed());
}

TEST(Commands, Greetings) {
    DNS::Ip local("192.0.2.7");
    EXPECT_EQ(EhloMessage("mta-1.example.test", local).text(), "EHLO mta-1.example.test\r\n");
    EXPECT_EQ(HeloMessage("[192.0.2.7]", local).text(), "HELO [192.0.2.7]\r\n");
    EXPECT_EQ(EhloMessage("[IPv6:2001:db8::1]", local).text(), "EHLO [IPv6:2001:db8::1]\r\n");
    // anything that is no host name falls back to the address literal
    for (char const* bad : {"", "bad name", "evil\r\nRSET", "a..b", "[not-an-ip]", "[2001:db8::1]", "under_score"}) {
        EXPECT_EQ(EhloMessage(bad, local).text(), "EHLO [192.0.2.7]\r\n") << bad;
    }
    EXPECT_EQ(EhloMessage(nullptr, DNS::Ip("2001:db8::2")).text(), "EHLO [IPv6:2001:db8::2]\r\n");
}

TEST(Commands, MailAndRcpt) {
    auto plain = features({"250-mx", "250 PIPELINING"});
    auto dsn = features({"250-mx", "250-8BITMIME", "250-DSN", "250 PIPELINING"});
    auto utf8 = features({"250-mx", "250-8BITMIME", "250-DSN", "250 SMTPUTF8"});

    Envelope nullSender;
    nullSender.recipientAscii = nullSender.recipientUtf8 = "rcpt@example.test";
    nullSender.notify = "NEVER";
    nullSender.envid = "a b";
    EXPECT_EQ(MailFromMessage(dsn, nullSender, true).text(), "MAIL FROM:<> BODY=8BITMIME RET=FULL ENVID=a+20b\r\n");
    EXPECT_EQ(MailFromMessage(dsn, nullSender, false).text(), "MAIL FROM:<> BODY=8BITMIME\r\n");
    EXPECT_EQ(RcptToMessage(dsn, nullSender, true).text(), "RCPT TO:<rcpt@example.test> NOTIFY=NEVER\r\n");

    Envelope full;
    full.senderAscii = "bounce@xn--bcher-kva.test";
    full.senderUtf8 = "bounce@bücher.test";
    full.recipientAscii = full.recipientUtf8 = "rcpt@example.test";
    full.notify = "success,FAILURE";
    full.headersOnly = true;
    full.orcpt = "orig+x=y@example.test";
    EXPECT_EQ(MailFromMessage(plain, full, false).text(), "MAIL FROM:<bounce@xn--bcher-kva.test>\r\n");
    EXPECT_EQ(MailFromMessage(dsn, full, true).text(), "MAIL FROM:<bounce@xn--bcher-kva.test> BODY=8BITMIME RET=HDRS\r\n");
    EXPECT_EQ(RcptToMessage(dsn, full, true).text(),
              "RCPT TO:<rcpt@example.test> NOTIFY=success,FAILURE ORCPT=rfc822;orig+2Bx+3Dy@example.test\r\n");
    // the UTF-8 form is written, and declared, only where the server offers SMTPUTF8
    EXPECT_EQ(MailFromMessage(utf8, full, true).text(),
              "MAIL FROM:<bounce@bücher.test> BODY=8BITMIME RET=HDRS SMTPUTF8\r\n");
    Envelope ascii = full;
    ascii.senderUtf8 = ascii.senderAscii;
    EXPECT_EQ(MailFromMessage(utf8, ascii, false).text(), "MAIL FROM:<bounce@xn--bcher-kva.test> BODY=8BITMIME\r\n");
    EXPECT_EQ(PipelineMessage(dsn, full, true).text(),
              "MAIL FROM:<bounce@xn--bcher-kva.test> BODY=8BITMIME RET=HDRS\r\n"
              "RCPT TO:<rcpt@example.test> NOTIFY=success,FAILURE ORCPT=rfc822;orig+2Bx+3Dy@example.test\r\n"
              "DATA\r\n");

    // ORCPT with a non-ASCII local part, with and without SMTPUTF8; one that does not parse
    Envelope international = full;
    international.orcpt = "jösé@example.test";
    EXPECT_EQ(RcptToMessage(dsn, international, true).text(),
              "RCPT TO:<rcpt@example.test> NOTIFY=success,FAILURE ORCPT=utf-8;j\\x{F6}s\\x{E9}@example.test\r\n");
    EXPECT_EQ(RcptToMessage(utf8, international, true).text(),
              "RCPT TO:<rcpt@example.test> NOTIFY=success,FAILURE ORCPT=utf-8;jösé@example.test\r\n");
    // a valid one of 497 characters whose groups would take it past 500 without SMTPUTF8
    std::string const near = "utf-8;" + std::string(484, 'a') + "\xc3\xb6@b.ex";
    ASSERT_EQ(near.size(), 500u - 3);
    international.orcpt = near.c_str();
    EXPECT_EQ(RcptToMessage(dsn, international, true).text(), "RCPT TO:<rcpt@example.test> NOTIFY=success,FAILURE\r\n");
    EXPECT_EQ(RcptToMessage(utf8, international, true).text(),
              "RCPT TO:<rcpt@example.test> NOTIFY=success,FAILURE ORCPT=" + near + "\r\n");
    international.orcpt = "not an address";
    EXPECT_EQ(RcptToMessage(dsn, international, true).text(), "RCPT TO:<rcpt@example.test> NOTIFY=success,FAILURE\r\n");

    // a NOTIFY that is no valid list is left out, with what depends on it
    Envelope injected = full;
    for (char const* notify : {"NEVER\r\nRSET", "SUCCESS,NEVER,", "", "bogus"}) {
        injected.notify = notify;
        EXPECT_EQ(RcptToMessage(dsn, injected, true).text(), "RCPT TO:<rcpt@example.test>\r\n") << notify;
        EXPECT_EQ(MailFromMessage(dsn, injected, true).text(), "MAIL FROM:<bounce@xn--bcher-kva.test> BODY=8BITMIME\r\n");
    }
    // an address that would end the command line is refused
    Envelope broken = full;
    broken.recipientAscii = "rcpt@example.test>\r\nDATA";
    EXPECT_THROW(RcptToMessage(dsn, broken, false), InvalidCommand);
    EXPECT_THROW(PipelineMessage(dsn, broken, false), InvalidCommand);
    EXPECT_THROW(MailFromMessage(dsn, broken, false), InvalidCommand);
}

TEST(Commands, Logins) {
    Credentials tim("tim", "tanstaaftanstaaf");
    // RFC 2195's example exchange
    std::string challenge = "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+";
    Answer line(challenge.data(), challenge.size());
    EXPECT_EQ(AuthResponseMessage(tim, line).text(), "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n");
    EXPECT_STREQ(Hmac("tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>").hex(),
                 "b913a602c7eda7a495b4e6e7334d3890");
    EXPECT_EQ(AuthPlainMessage(tim).text(), "AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm\r\n");
    EXPECT_EQ(AuthPlainMessage(Credentials(nullptr, "")).text(), "AUTH PLAIN AAA=\r\n");
    EXPECT_EQ(Base64Message("tim").text(), "dGlt\r\n");
    EXPECT_EQ(Base64Message(nullptr).text(), "\r\n");
    // empty settings count as none
    Credentials empty("", "");
    EXPECT_EQ(empty.user(), nullptr);
    EXPECT_EQ(empty.password(), nullptr);
}

TEST(Encoders, Xtext) {
    EXPECT_EQ(xtext("a b+c=d\x7f\x01"), "a+20b+2Bc+3Dd+7F+01");
    EXPECT_EQ(xtext("ä"), "+C3+A4");
    // special ASCII bytes each get a group; a character gets one of its code point
    EXPECT_EQ(utf8xtext("a=b ä€", false), "a\\x{3D}b\\x{20}\\x{E4}\\x{20AC}");
    EXPECT_EQ(utf8xtext("a=b ä€", true), "a\\x{3D}b\\x{20}ä€");
    EXPECT_EQ(utf8xtext("äö\xF0\x9F\x98\x80", false), "\\x{E4}\\x{F6}\\x{1F600}");
    // bytes that are no UTF-8 character: a stray continuation, an overlong form, a cut end
    EXPECT_EQ(utf8xtext("a\x80" "b\xC0\xAF" "c\xC3", false), "a\\x{FFFD}b\\x{FFFD}\\x{FFFD}c\\x{FFFD}");
    std::string raw;
    {
        Tavolen::Filter::String sink(&raw);
        Tavolen::Filter::RawHexEncode encoder(&sink);
        encoder.process("A\n\xff", false);
    }
    EXPECT_EQ(raw, "410AFF");
}

namespace {

// what reaches the stage after the chain, piece by piece
class Pieces : public Tavolen::Filter::Result {
public:
    using Result::append;
    std::size_t append(char const* data, std::size_t size, bool persistent) override {
        pieces.push_back({std::string(data, size), persistent, data});
        return size;
    }
    struct Piece {
        std::string text;
        bool persistent;
        char const* data;
    };
    std::vector<Piece> pieces;
    std::string all() const {
        std::string out;
        for (auto const& piece : pieces) out += piece.text;
        return out;
    }
};

std::string stuffed(std::vector<std::string> const& pieces) {
    Pieces out;
    {
        Tavolen::Filter::SMTPEncode encoder(&out);
        for (auto const& piece : pieces) encoder.process(piece.data(), piece.size(), false);
    }
    return out.all();
}

} // namespace

TEST(Encoders, DotStuffing) {
    EXPECT_EQ(stuffed({".x\n..y\n"}), "..x\n...y\n.\r\n");
    EXPECT_EQ(stuffed({"a\r\n.b\r\nc"}), "a\r\n..b\r\nc\r\n.\r\n");
    EXPECT_EQ(stuffed({}), ".\r\n");
    // a line start that falls between two pieces
    EXPECT_EQ(stuffed({"a\r\n", ".b\r\n", "."}), "a\r\n..b\r\n..\r\n.\r\n");
    EXPECT_EQ(stuffed({"a\n", "\n.", "x"}), "a\n\n..x\r\n.\r\n");
    // a long text, read sixteen bytes at a time: lines of every length up to 40, each
    // second one starting with a dot, so the dots fall at every place of those steps
    std::string text, expected;
    for (size_t length = 0; length <= 40; ++length) {
        std::string line = std::string(length, 'x') + "\r\n";
        if (length % 2) line[0] = '.';
        text += line;
        expected += (length % 2 ? "." : "") + line;
    }
    EXPECT_EQ(stuffed({text}), expected + ".\r\n");
}

TEST(Encoders, CombineCalls) {
    std::string text = "0123456789";
    Pieces out;
    {
        Tavolen::Filter::CombineCalls combine(&out);
        combine.process(text.data(), 3, true);
        combine.process(text.data() + 3, 3, true);
        EXPECT_TRUE(out.pieces.empty());
        // not adjacent: the held piece goes first, then this one is held
        combine.process(text.data() + 7, 2, true);
        ASSERT_EQ(out.pieces.size(), 1u);
        EXPECT_EQ(out.pieces[0].data, text.data());
        EXPECT_EQ(out.pieces[0].text, "012345");
        // a passing copy goes on at once, after the held piece
        combine.process("xy", 2, false);
        ASSERT_EQ(out.pieces.size(), 3u);
        EXPECT_EQ(out.pieces[1].text, "78");
        EXPECT_EQ(out.pieces[2].text, "xy");
        EXPECT_FALSE(out.pieces[2].persistent);
        combine.process(text.data() + 9, 1, true);
        combine.flush();
        EXPECT_EQ(out.pieces.size(), 4u);
    }
    EXPECT_EQ(out.all(), "01234578xy9");
}
