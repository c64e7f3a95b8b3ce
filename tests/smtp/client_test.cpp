// The outgoing connection against a scripted server on loopback: every step's failure
// rows with the exact reports the owner hears, the transaction with and without
// pipelining, login, the connection counters.
#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>
#include <chrono>
#include <functional>
#include <thread>
#include <ctime>
#include "tools.h"
#include "base/json/value.h"
#include "base/toolbox/datetime.h"
#include "config/files/file.h"
#include "daemon.h"
#include "fixture.h"
#include "openssl/crypto/base64.h"
#include "database/snapshot.h"
#include "owner.h"
#include "peer.h"
#include "pythonpeer.h"
#include "settings.h"
#include "smtp/shared/connections.h"
#include "threads/pool.h"
#include "../email/emailsettings.h"

using Tavolen::JSON::Parsed;


#include "clients.h"

using namespace ClientTest;

// One server script per row: what the owner hears, and what the server must (and must
// not) have received.
// a reply of the given continuation lines and a final one
std::string flood(int lines, std::string const& line) {
    std::string out;
    for (int i = 0; i < lines; ++i) out += line + "\r\n";
    return out + line.substr(0, 3) + " end";
}

TEST_F(Clients, FailureRowsOfEveryStep) {
    std::string const ehlo = "250-mx.example\r\n250 8BITMIME";
    std::string const piped = "250-mx.example\r\n250 PIPELINING";
    struct Case {
        char const* name;
        Lines script;
        Lines expected;
        Lines seen = {};
        Lines unseen = {};
        double timeout = 0;  // sets every step's time-out
    } cases[] = {
        {"greeting refused", {"554 go away"}, {"patterns", "error intro error 554", "lost"}, {}, {"EHLO", "QUIT"}},
        {"EHLO 4xx: QUIT, no HELO", {"220 mx", "421 busy"}, {"patterns", "error ehlo error 421", "lost"}, {"QUIT"}, {"HELO"}},
        {"EHLO 502: HELO", {"220 mx", "502 no", "250 ok", "250 ok", "250 ok", "354 go", "250 queued"},
         {"connected", "delivered 250", "reusable", "closed"}, {"HELO", "QUIT"}},
        {"HELO refused", {"220 mx", "500 no", "550 no"}, {"patterns", "error helo error 550", "lost"}, {"QUIT"}},
        {"MAIL refused", {"220 mx", ehlo, "550 sender"},
         {"connected", "patterns", "error mailfrom error 550", "reusable", "closed"}, {"QUIT"}, {"RCPT"}},
        {"RCPT refused", {"220 mx", ehlo, "250 ok", "550 nobody", "250 reset"},
         {"connected", "patterns", "error rcptto error 550", "invalid", "reset", "closed"}, {"RSET", "QUIT"}, {"DATA"}},
        {"DATA refused", {"220 mx", ehlo, "250 ok", "250 ok", "554 no data"},
         {"connected", "patterns", "error data error 554", "lost"}, {"QUIT"}},
        {"content refused", {"220 mx", ehlo, "250 ok", "250 ok", "354 go", "550 spam", "250 reset"},
         {"connected", "patterns", "error message error 550", "invalid", "reset", "closed"}, {"RSET"}},
        {"251 after the content is no success", {"220 mx", ehlo, "250 ok", "250 ok", "354 go", "251 forwarded", "250 ok"},
         {"connected", "patterns", "error message error 251", "invalid", "reset", "closed"}},
        {"pipelined refusals: one error", {"220 mx", piped, "550 sender", "503 no", "503 no"},
         {"connected pipelining", "patterns", "error mailfrom error 550", "patterns", "patterns", "lost"}, {"QUIT"}},
        {"pipelined refusal then 354: no QUIT", {"220 mx", piped, "550 sender", "503 no", "354 go"},
         {"connected pipelining", "patterns", "error mailfrom error 550", "patterns", "lost"}, {}, {"QUIT"}},
        {"pipelined delivery", {"220 mx", piped, "250 ok", "250 ok", "354 go", "250 queued"},
         {"connected pipelining", "delivered 250", "reusable", "closed"}, {"MAIL FROM:<from@example.com>", "QUIT"}},
        {"silent greeting", {""}, {"error intro 20", "lost"}, {}, {}, 1},
        {"silent after EHLO", {"220 mx", ""}, {"error ehlo 20", "lost"}, {}, {"QUIT"}, 1},
        {"silent after the content", {"220 mx", ehlo, "250 ok", "250 ok", "354 go", ""},
         {"connected", "error message 20", "lost"}, {}, {}, 1},
        {"lost at the greeting", {"<close>"}, {"error intro 21", "lost"}},
        {"lost after MAIL", {"220 mx", ehlo, "<close>"}, {"connected", "error mailfrom 21", "lost"}},
        {"lost after the content", {"220 mx", ehlo, "250 ok", "250 ok", "354 go", "<close>"},
         {"connected", "error message 21", "lost"}},
        {"lost while idle", {"220 mx", "250 ok<close>"}, {"connected", "lost"}},
        {"two digits", {"25"}, {"error intro invalid text:25", "lost"}},
        {"overlong line", {"<raw>" + std::string(12000, '2')},
         {"error intro invalid text:" + std::string(40, '2'), "lost"}},
        // a reply that does not end is cut off at its bounds
        {"endless greeting", {flood(600, "220-x")}, {"error intro invalid text:reply from server too long", "lost"}},
        // what follows once the connection is ended is not parsed (nor reported again)
        {"greeting of thousands of lines", {flood(5000, "220-x")},
         {"error intro invalid text:reply from server too long", "lost"}},
        {"huge EHLO reply", {"220 mx", flood(80, "250-" + std::string(1000, 'k'))},
         {"error ehlo invalid text:reply from server too long", "lost"}, {}, {"QUIT"}},
        {"continuation with another code", {"220 mx", "250-mx\r\n251 more"}, {"error ehlo invalid text:251 more", "lost"}},
        {"server speaks while idle", {"220 mx", "250 ok\r\n250 surprise"}, {"connected", "lost"}, {"QUIT"}},
        {"two-line greeting", {"220-first.example says\r\n220 hello", ehlo, "250 ok", "250 ok", "354 go", "250 queued"},
         {"connected", "delivered 250", "reusable", "closed"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpTest::Peer peer(c.script);
        SmtpTest::Owner owner(peer.port());
        // the idle rows have nothing to send: the owner waits
        if (std::string(c.name).find("idle") == std::string::npos) owner.queue.push_back(make());
        else owner.holdIdle = true;
        if (c.timeout > 0)
            for (auto const& field : Capacity::Connection::timeouts) owner.setting.connection.*field.member = c.timeout;
        Lines events = run(owner);
        EXPECT_EQ(events, c.expected);
        for (auto const& line : c.seen) EXPECT_TRUE(peer.saw(line)) << line;
        for (auto const& line : c.unseen) EXPECT_FALSE(peer.saw(line)) << line;
    }
}


TEST_F(Clients, MessagesOnOneConnection) {
    // two messages, the first dot-stuffed; a second send during a transaction is refused
    SmtpTest::Peer peer({"220 mx.example ESMTP", "250-mx.example\r\n250 8BITMIME", "250 ok", "250 ok", "354 go",
                         "250 2.0.0 queued as A", "250 ok", "250 ok", "354 go", "250 queued as B"});
    SmtpTest::Owner owner(peer.port());
    owner.sendTwice = true;
    owner.queue = {make(), make("second@example.org", "Subject: two\r\n\r\nx\r\n")};
    Lines events = run(owner);
    EXPECT_EQ(events, (Lines{"connected", "busy", "delivered 250", "reusable", "busy", "delivered 250", "reusable", "closed"}));
    EXPECT_EQ(owner.greetingSeen, "mx.example");
    EXPECT_EQ(owner.messages, 2u);
    std::string content = peer.content();
    EXPECT_NE(content.find("Subject: Hello\r\n"), std::string::npos) << content;
    EXPECT_NE(content.find("\r\n..leading dot\r\nsecond line\r\n"), std::string::npos) << content;
    EXPECT_TRUE(peer.saw("RCPT TO:<second@example.org>"));
    EXPECT_GT(owner.messageBytes, 0u);
    EXPECT_GT(owner.bytes, owner.messageBytes);
}

// a message larger than the content chain writes in one piece: the count of data bytes
// (for the result's "sent") is every byte on the wire, header and end marker included,
// and the content arrives as written, dot-stuffed
TEST_F(Clients, LargeMessageCountsEveryByte) {
    SmtpTest::Peer peer({"220 mx.example ESMTP", "250-mx.example\r\n250 8BITMIME", "250 ok", "250 ok", "354 go",
                         "250 queued"});
    SmtpTest::Owner owner(peer.port());
    std::string body = "Subject: big\r\n\r\n", sent = body;
    for (int i = 0; i < 300; ++i) {
        std::string line = (i % 100 == 50 ? "." : "") + std::string(70, char('a' + i % 26)) + "\r\n";
        body += line;
        sent += line[0] == '.' ? "." + line : line;
    }
    owner.queue.push_back(make("to@example.org", body));
    Lines events = run(owner);
    EXPECT_EQ(events, (Lines{"connected", "delivered 250", "reusable", "closed"}));
    std::string content = peer.content();
    // a Message-ID joins the header
    ASSERT_NE(content.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(content.substr(content.find("\r\n\r\n")), sent.substr(sent.find("\r\n\r\n")));
    EXPECT_EQ(owner.messageBytes, content.size() + 3);
}

TEST_F(Clients, LoginAndTls) {
    struct Case {
        char const* name;
        Lines script;
        Lines expected;
        Lines seen = {};
        Lines unseen = {};
        bool credentials = true;
        char const* remote = "127.0.0.1";
        std::string mechanism = "";
        int security = Capacity::Security::OPPORTUNISTIC;
        bool nostarttls = false;
        // the setting smarthost-plaintext-auth
        bool plaintext = false;
    } cases[] = {
        {"LOGIN before PLAIN", {"220 mx", "250-mx\r\n250 AUTH PLAIN LOGIN", "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"},
         {"connected", "closed"}, {"AUTH LOGIN", "dXNlcg==", "c2VjcmV0"}, {"AUTH PLAIN"}, true, "127.0.0.1", "login"},
        {"CRAM-MD5 first", {"220 mx", "250-mx\r\n250 AUTH PLAIN LOGIN CRAM-MD5", "334 PDEyMzQ1QGV4YW1wbGU+", "235 ok"},
         {"connected", "closed"}, {"AUTH CRAM-MD5"}, {"AUTH LOGIN"}, true, "127.0.0.1", "cram-md5"},
        {"PLAIN alone", {"220 mx", "250-mx\r\n250 AUTH PLAIN", "235 ok"}, {"connected", "closed"},
         {"AUTH PLAIN AHVzZXIAc2VjcmV0"}, {}, true, "127.0.0.1", "plain"},
        {"no credentials: no AUTH", {"220 mx", "250-mx\r\n250 AUTH PLAIN LOGIN"}, {"connected", "closed"}, {}, {"AUTH"}, false},
        {"password refused", {"220 mx", "250-mx\r\n250 AUTH LOGIN", "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "535 wrong"},
         {"patterns", "error authpassword error 535", "lost"}, {"QUIT"}, {"MAIL"}, true, "127.0.0.1", "login"},
        {"AUTH LOGIN refused at once", {"220 mx", "250-mx\r\n250 AUTH LOGIN", "504 no"},
         {"patterns", "error authlogin error 504", "lost"}, {"QUIT"}, {"MAIL", "AUTH PLAIN"}, true, "127.0.0.1", "login"},
        {"no password in the clear to a remote server",
         {"220 mx", "250-mx\r\n250 AUTH PLAIN LOGIN"},
         {"error authlogin error text:AUTH refused: no password is sent over a"}, {"QUIT"}, {"AUTH"}, true, "192.0.2.1"},
        {"PLAIN in the clear to a remote smarthost when the setting allows it",
         {"220 mx", "250-mx\r\n250 AUTH PLAIN", "235 ok"}, {"connected", "closed"}, {"AUTH PLAIN AHVzZXIAc2VjcmV0"}, {},
         true, "192.0.2.1", "plain", Capacity::Security::OPPORTUNISTIC, false, true},
        {"CRAM-MD5 may go in the clear", {"220 mx", "250-mx\r\n250 AUTH CRAM-MD5 LOGIN", "334 PDEyMzQ1QGV4YW1wbGU+", "235 ok"},
         {"connected", "closed"}, {"AUTH CRAM-MD5"}, {}, true, "192.0.2.1", "cram-md5"},
        {"STARTTLS refused: plain text", {"220 mx", "250-mx\r\n250 STARTTLS", "454 not now"},
         {"connected starttls", "closed"}, {"STARTTLS"}, {}, false},
        {"security never", {"220 mx", "250-mx\r\n250 STARTTLS"}, {"connected starttls", "closed"}, {}, {"STARTTLS"}, false,
         "127.0.0.1", "", Capacity::Security::NEVER},
        {"slot says no STARTTLS", {"220 mx", "250-mx\r\n250 STARTTLS"}, {"connected starttls", "closed"}, {}, {"STARTTLS"},
         false, "127.0.0.1", "", Capacity::Security::OPPORTUNISTIC, true},
        {"lost during STARTTLS", {"220 mx", "250-mx\r\n250 STARTTLS", "<close>"}, {"securefailed", "lost"}, {}, {}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpTest::Peer peer(c.script);
        SmtpTest::Owner owner(peer.port(), c.remote);
        if (c.credentials)
            owner.host = std::make_unique<Email::Smarthost>(Parsed(R"({"username":"user","password":"secret"})").value(),
                                                            email.email().smarthost());
        owner.setting.connection.security = Capacity::Security(c.security);
        owner.noStartTls = c.nostarttls;
        Smtp::Route::plaintextSmarthostAuth(c.plaintext);
        Lines events = run(owner);
        Smtp::Route::plaintextSmarthostAuth(false);
        // a message-less error row ends with the socket
        Lines expected = c.expected;
        if (expected.back() != "lost" && expected.back() != "closed") expected.push_back("lost");
        EXPECT_EQ(events, expected);
        EXPECT_EQ(owner.mechanism, c.mechanism);
        for (auto const& line : c.seen) EXPECT_TRUE(peer.saw(line)) << line;
        for (auto const& line : c.unseen) EXPECT_FALSE(peer.saw(line)) << line;
    }
}

TEST_F(Clients, SecretsStayOutOfSentEvents) {
    SmtpTest::Peer peer({"220 mx", "250-mx\r\n250 AUTH PLAIN", "235 ok"});
    SmtpTest::Owner owner(peer.port());
    Recorder recorder;
    owner.spy = &recorder;
    owner.host = std::make_unique<Email::Smarthost>(Parsed(R"({"username":"user","password":"secret"})").value(),
                                                    email.email().smarthost());
    EXPECT_EQ(run(owner), (Lines{"connected", "closed"}));
    std::string all;
    for (auto const& event : recorder.events) all += event + "\n";
    EXPECT_NE(all.find("AUTH PLAIN ****"), std::string::npos) << all;
    EXPECT_EQ(all.find("AHVzZXIAc2VjcmV0"), std::string::npos) << all;

    SmtpTest::Peer login({"220 mx", "250-mx\r\n250 AUTH LOGIN", "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"});
    SmtpTest::Owner second(login.port());
    Recorder lines;
    second.spy = &lines;
    second.host = std::make_unique<Email::Smarthost>(Parsed(R"({"username":"user","password":"secret"})").value(),
                                                     email.email().smarthost());
    EXPECT_EQ(run(second), (Lines{"connected", "closed"}));
    all.clear();
    for (auto const& event : lines.events) all += event + "\n";
    EXPECT_NE(all.find("AUTH LOGIN"), std::string::npos) << all;
    EXPECT_EQ(all.find("c2VjcmV0"), std::string::npos) << all;
    EXPECT_EQ(all.find("dXNlcg=="), std::string::npos) << all;
}

TEST_F(Clients, NothingSentThatCannotArrive) {
    // a UTF-8 local part to a server without SMTPUTF8: the message fails for good with
    // 5.6.7 (an error, not an invalid reply that is retried), the connection stays usable
    SmtpTest::Peer peer({"220 mx", "250-mx\r\n250 8BITMIME"});
    SmtpTest::Owner owner(peer.port());
    owner.queue.push_back(make("jürgen@example.org"));
    Lines events = run(owner);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "connected");
    EXPECT_EQ(events[1].rfind("error mailfrom error text:5.6.7 the server does not accept", 0), 0u) << events[1];
    EXPECT_EQ(events[2], "reusable");
    EXPECT_EQ(events[3], "closed");
    EXPECT_FALSE(peer.saw("MAIL"));

    // with SMTPUTF8 it goes, declared
    SmtpTest::Peer utf8({"220 mx", "250-mx\r\n250 SMTPUTF8", "250 ok", "250 ok", "354 go", "250 ok"});
    SmtpTest::Owner second(utf8.port());
    second.queue.push_back(make("jürgen@example.org"));
    EXPECT_EQ(run(second), (Lines{"connected", "delivered 250", "reusable", "closed"}));
    EXPECT_TRUE(utf8.saw("RCPT TO:<jürgen@example.org>"));
    bool declared = false;
    for (auto const& line : utf8.received())
        if (line.rfind("MAIL FROM:", 0) == 0) declared = line.find(" SMTPUTF8") != std::string::npos;
    EXPECT_TRUE(declared);
}

TEST_F(Clients, SignedMessageThatCannotFitFailsUnsent) {
    // a foreign signature over a 2,000-byte line: no hop takes the line and re-encoding
    // breaks the signature, so the message fails for good (5.6.3) and is never sent
    // as it is: refused before MAIL where the size is measured first, else the
    // connection ends before the end marker
    std::string const signed_ = "DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=s; h=from; bh=x; b=y\r\n"
                                "From: from@example.com\r\nTo: to@example.org\r\nSubject: long\r\n\r\n" +
                                std::string(2000, 'x') + "\r\n";
    std::string const refusal = "error mailfrom error text:5.6.3 Conversion required but not suppor";
    struct {
        char const* name;
        Lines script;
        Lines expected;
    } cases[] = {
        {"SIZE offered", {"220 mx", "250-mx\r\n250 SIZE"}, {"connected", refusal, "reusable", "closed"}},
        {"no SIZE", {"220 mx", "250-mx\r\n250 8BITMIME", "250 ok", "250 ok", "354 go", "250 queued"},
         {"connected", "error message error text:5.6.3 Conversion required but not suppor", "lost"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpTest::Peer peer(c.script);
        SmtpTest::Owner owner(peer.port());
        owner.queue.push_back(make("to@example.org", signed_));
        EXPECT_EQ(run(owner), c.expected);
        EXPECT_EQ(peer.content().find(std::string(1000, 'x')), std::string::npos);
    }
}

// the bodies of a received message's leaf parts as Python's email package decodes them
// (base64 of each, one a line)
std::string decodedParts(std::string const& content) {
    Testing::TempDir dir;
    std::string const file = dir.file("message");
    std::ofstream(file, std::ios::binary) << content;
    return Testing::capture("python3 -c 'import base64, email, sys\n"
                            "m = email.message_from_binary_file(open(sys.argv[1], \"rb\"))\n"
                            "for p in m.walk():\n"
                            "    if not p.is_multipart():\n"
                            "        print(base64.b64encode(p.get_payload(decode=True).replace(b\"\\r\\n\", b\"\\n\")).decode())' " +
                            file);
}

// A message whose text holds NUL bytes, as an application writes its document: in
// "mime" with each NUL as "\u0000", or in "mime-base64"
class NulClients : public Clients {
protected:
    std::shared_ptr<Email::Message> withNul(std::string const& mime, bool base64) {
        std::string json = mime;
        std::replace(json.begin(), json.end(), '\0', '\x01');
        json = ClientTest::quoted(json);
        for (std::size_t at; (at = json.find("\\u0001")) != std::string::npos;) json.replace(at, 6, "\\u0000");
        std::string const member =
            base64 ? R"("mime-base64":")" + Tavolen::OpenSSL::Base64::encode(mime) + "\"" : R"("mime":)" + json;
        return std::make_shared<Email::Message>(
            &handler, email.rabbit(), email.email(), double(std::time(nullptr)),
            Parsed(R"({"envelope":"from@example.com","recipient":"to@example.org",)" + member + "}").value(), 1, 0);
    }
};

TEST_F(NulClients, EveryByteOfAMessageWithNulBytesReachesThePeer) {
    // A NUL byte goes raw to no hop (we write no BINARYMIME): its part is encoded, and
    // the peer decodes every byte of it, from a document's "mime" (where JSON writes it
    // \u0000) as from its "mime-base64"
    std::string const head = "From: from@example.com\r\nTo: to@example.org\r\nSubject: nul\r\nMIME-Version: 1.0\r\n";
    std::string const binary = std::string("before\0after\r\n", 14) + std::string(3000, 'x') + std::string("\0\0\r\nend\r\n", 9);
    std::string const text = std::string("caf\xc3\xa9 line one\r\nzero \0 here\r\nlast line\r\n", 40);
    std::string const multipart = head + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                                         "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text +
                                  "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
                                  binary + "--b--\r\n";
    struct Body {
        char const* name;
        std::string mime;
        std::vector<std::string> parts;
    } bodies[] = {
        {"binary part", head + "Content-Type: application/octet-stream\r\n\r\n" + binary, {binary}},
        {"text part", head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + text,
         {text}},
        // (a part's last line end belongs to the delimiter after it)
        {"multipart", multipart, {text.substr(0, text.size() - 2), binary.substr(0, binary.size() - 2)}},
    };
    struct Hop {
        char const* name;
        std::string ehlo;
    } hops[] = {
        {"7-bit", "250-mx\r\n250 HELP"},
        {"8BITMIME", "250-mx\r\n250 8BITMIME"},
        {"BINARYMIME", "250-mx\r\n250-8BITMIME\r\n250-CHUNKING\r\n250 BINARYMIME"},
    };
    for (auto const& body : bodies)
        for (bool base64 : {false, true})
            for (auto const& hop : hops) {
                SCOPED_TRACE(std::string(body.name) + (base64 ? " in mime-base64 to " : " in mime to ") + hop.name);
                SmtpTest::Peer peer({"220 mx", hop.ehlo, "250 ok", "250 ok", "354 go", "250 queued"});
                SmtpTest::Owner owner(peer.port());
                owner.queue.push_back(withNul(body.mime, base64));
                EXPECT_EQ(run(owner), (Lines{"connected", "delivered 250", "reusable", "closed"}));
                std::string const content = peer.content();
                EXPECT_EQ(content.find('\0'), std::string::npos);
                if (hop.ehlo.find("8BITMIME") == std::string::npos) {
                    EXPECT_EQ(std::count_if(content.begin(), content.end(),
                                            [](char c) { return static_cast<unsigned char>(c) >= 0x80; }),
                              0);
                }
                // (line ends as a reader takes them)
                std::string expected;
                for (std::string part : body.parts) {
                    for (std::size_t at; (at = part.find("\r\n")) != std::string::npos;) part.erase(at, 1);
                    expected += Tavolen::OpenSSL::Base64::encode(part) + "\n";
                }
                std::string const decoded = decodedParts(content);
                EXPECT_TRUE(decoded == expected) << content.size() << " bytes sent, decoded " << decoded.size()
                                                 << " bytes of base64, " << expected.size() << " expected: "
                                                 << decoded.substr(0, 60);
            }
}

TEST_F(NulClients, NoEncodingCarriesNulBytesInAHeaderOrOutsideTheParts) {
    // in a header field, outside the parts, under a signature: refused for good, saying
    // why, before MAIL where the size is measured, else before the end marker
    std::string const head = "From: from@example.com\r\nTo: to@example.org\r\n";
    struct {
        char const* name;
        std::string mime;
    } messages[] = {
        {"header field", head + std::string("Subject: a\0b\r\n\r\nbody\r\n", 22)},
        {"preamble", head + "Content-Type: multipart/mixed; boundary=b\r\n\r\n" + std::string("pre\0amble\r\n", 11) +
                         "--b\r\n\r\npart\r\n--b--\r\n"},
        {"signed body", "DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=s; h=from; bh=x; b=y\r\n" + head +
                            std::string("Subject: s\r\n\r\nzero\0byte\r\n", 25)},
    };
    for (auto const& m : messages)
        for (std::string const ehlo : {"250-mx\r\n250 SIZE", "250-mx\r\n250 8BITMIME"}) {
            SCOPED_TRACE(std::string(m.name) + " " + ehlo);
            bool const sized = ehlo.find("SIZE") != std::string::npos;
            SmtpTest::Peer peer(sized ? Lines{"220 mx", ehlo} : Lines{"220 mx", ehlo, "250 ok", "250 ok", "354 go", "250 queued"});
            SmtpTest::Owner owner(peer.port());
            owner.queue.push_back(withNul(m.mime, false));
            Lines const events = run(owner);
            ASSERT_GE(events.size(), 2u);
            EXPECT_EQ(events[1], std::string(sized ? "error mailfrom" : "error message") +
                                     " error text:5.6.3 Conversion required but not suppor");
            EXPECT_TRUE(peer.content().empty()) << peer.content();
        }
}

TEST_F(Clients, UnknownTransferEncodingGoesEncodedToASevenBitServer) {
    // 8-bit text under a label we do not know is 8bit text: a server without 8BITMIME
    // gets it quoted-printable, measured for SIZE as sent
    std::string const body = "From: from@example.com\r\nTo: to@example.org\r\nSubject: label\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7-bit\r\n\r\n"
                             "na\xc3\xafve text\r\n";
    for (std::string const offer : {"250-mx\r\n250 SIZE", "250-mx\r\n250 HELP"}) {
        SCOPED_TRACE(offer);
        SmtpTest::Peer peer({"220 mx", offer, "250 ok", "250 ok", "354 go", "250 queued"});
        SmtpTest::Owner owner(peer.port());
        owner.queue.push_back(make("to@example.org", body));
        EXPECT_EQ(run(owner), (Lines{"connected", "delivered 250", "reusable", "closed"}));
        std::string const content = peer.content();
        EXPECT_NE(content.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos) << content;
        EXPECT_NE(content.find("na=C3=AFve text"), std::string::npos) << content;
        EXPECT_EQ(std::count_if(content.begin(), content.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }),
                  0);
    }
}

TEST_F(Clients, SizeDeclaredAndTheServersLimitKept) {
    std::string const sizes = "250-mx\r\n250-PIPELINING\r\n250 SIZE 1048576";
    // larger than the announced 1 MB: nothing of the transaction is sent, the message
    // fails with the server's limit, the connection stays usable
    std::string large = "From: from@example.com\r\nTo: to@example.org\r\nSubject: big\r\n\r\n";
    while (large.size() < 1536 * 1024) large += std::string(76, 'x') + "\r\n";
    SmtpTest::Peer peer({"220 mx", sizes});
    SmtpTest::Owner owner(peer.port());
    owner.queue.push_back(make("to@example.org", large));
    EXPECT_EQ(run(owner), (Lines{"connected pipelining", "error mailfrom error text:5.3.4 the server's SIZE limit of 1048576",
                                 "reusable", "closed"}));
    EXPECT_FALSE(peer.saw("MAIL"));
    EXPECT_TRUE(peer.content().empty());

    // within the limit: MAIL FROM declares the size the content then has
    std::string const body = "From: from@example.com\r\nTo: to@example.org\r\nSubject: small\r\n\r\nline\r\n";
    for (std::string const& offer : {sizes, std::string("250-mx\r\n250 SIZE")}) {
        SCOPED_TRACE(offer);
        SmtpTest::Peer small({"220 mx", offer, "250 ok", "250 ok", "354 go", "250 queued"});
        SmtpTest::Owner second(small.port());
        second.queue.push_back(make("to@example.org", body));
        Lines events = run(second);
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[1], "delivered 250");
        std::string content = small.content();
        ASSERT_FALSE(content.empty());
        EXPECT_TRUE(small.saw("MAIL FROM:<from@example.com> SIZE=" + std::to_string(content.size()))) << content.size();
    }

    // no SIZE offered: none declared
    SmtpTest::Peer plain({"220 mx", "250-mx\r\n250 8BITMIME", "250 ok", "250 ok", "354 go", "250 queued"});
    SmtpTest::Owner third(plain.port());
    third.queue.push_back(make("to@example.org", body));
    EXPECT_EQ(run(third), (Lines{"connected", "delivered 250", "reusable", "closed"}));
    for (auto const& line : plain.received()) EXPECT_EQ(line.find("SIZE="), std::string::npos) << line;
}

// The final reply after the content is awaited no longer than the message's deadline:
// a server that takes the content and says nothing does not hold it for timeout_message.
TEST_F(Clients, FinalReplyAwaitedUntilTheDeadline) {
    SmtpTest::Peer peer({"220 mx", "250-mx\r\n250 8BITMIME", "250 ok", "250 ok", "354 go", ""});
    SmtpTest::Owner owner(peer.port());
    owner.setting.connection.timeout_message = 45;
    double now = double(std::time(nullptr));
    std::string deadline = Tavolen::Toolbox::DateTime(now + 4).sql();
    owner.queue.push_back(std::make_shared<Email::Message>(
        &handler, email.rabbit(), email.email(), now,
        Tavolen::JSON::Parsed(R"({"envelope":"from@example.com","recipient":"to@example.org","maxdelivertime":")" +
                              deadline + R"(","mime":)" + quoted(mime) + "}")
            .value(),
        1, 0));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(owner), (Lines{"connected", "error message 20", "lost"}));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // the deadline is 4 s away; 45 s would be the time-out's
    EXPECT_LT(seconds, 30.0);
}

TEST_F(Clients, ConnectionEnds) {
    // nobody listens: refused
    unsigned short closed = Daemon::freePort();
    SmtpTest::Owner refused(closed);
    EXPECT_EQ(run(refused), (Lines{"error connect 19", "lost"}));

    // closed by the owner while still connecting: the end is the owner's close
    SmtpTest::Peer early({"220 mx"});
    SmtpTest::Owner closing(early.port());
    closing.closeAtOnce = true;
    EXPECT_EQ(run(closing), (Lines{"closed"}));

    // close while the content is out: no QUIT, and the end is the owner's close
    SmtpTest::Peer peer({"220 mx", "250 ok", "250 ok", "250 ok", "354 go", ""});
    SmtpTest::Owner owner(peer.port());
    owner.closeInMessage = true;
    owner.queue.push_back(make());
    EXPECT_EQ(run(owner), (Lines{"connected", "closed"}));
    EXPECT_FALSE(peer.saw("QUIT"));
}

namespace {

// the raw content watchers get
struct MimeRecorder : Web::Spy {
    std::string raw;
    bool wantsMime() const override { return true; }
    void notify(Events::Message const& event) override {
        auto message = event.json().get("message");
        // the content is the longest piece sent
        if (message.c_str() && message.str().size() > raw.size()) raw = message.str();
    }
};

// undoes the dot-stuffing and drops the end marker
std::string unstuff(std::string const& text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line == ".") break;
        if (!line.empty() && line[0] == '.') line.erase(0, 1);
        out += line + "\r\n";
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return out;
}

} // namespace

TEST_F(Clients, AgainstAnIndependentServer) {
    if (Testing::fixtureDir("tlscerts").empty()) GTEST_SKIP() << "needs the tlscerts fixture";
    Testing::TempDir dir;
    std::string record = dir.file("record");
    std::string const body = "From: a@example.com\r\nTo: b@example.org\r\nSubject: dots\r\n\r\n.one\r\n..two\r\n.\r\nend\r\n";
    {
        // STARTTLS, then AUTH LOGIN; the content arrives as it was meant
        PythonPeer server(record, true, false);
        ASSERT_TRUE(server.ready());
        SmtpTest::Owner owner(server.port());
        MimeRecorder mimes;
        owner.spy = &mimes;
        owner.host = std::make_unique<Email::Smarthost>(Parsed(R"({"username":"user","password":"secret"})").value(),
                                                        email.email().smarthost());
        owner.queue.push_back(make("b@example.org", body));
        EXPECT_EQ(run(owner), (Lines{"secured", "connected pipelining", "delivered 250", "reusable", "closed"}));
        EXPECT_EQ(owner.mechanism, "login");
        Tavolen::JSON::Parsed entry(Testing::readFile(record));
        EXPECT_TRUE(entry.value().get("tls").boolean());
        EXPECT_TRUE(entry.value().get("login").boolean());
        std::string content = Tavolen::OpenSSL::Base64::decode(entry.value().get("content").str());
        EXPECT_EQ(content, unstuff(mimes.raw));
        EXPECT_NE(content.find("\r\n\r\n.one\r\n..two\r\n.\r\nend\r\n"), std::string::npos) << content;
    }
    std::remove(record.c_str());
    {
        // no TLS to a server that is not on this host: no password leaves the client
        PythonPeer server(record, false, true);
        ASSERT_TRUE(server.ready());
        SmtpTest::Owner owner(server.port(), "192.0.2.1");
        owner.host = std::make_unique<Email::Smarthost>(Parsed(R"({"username":"user","password":"secret"})").value(),
                                                        email.email().smarthost());
        owner.queue.push_back(make("b@example.org", body));
        Lines events = run(owner);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].rfind("error authlogin error text:AUTH refused", 0), 0u) << events[0];
        EXPECT_TRUE(Testing::readFile(record).empty());
    }
    {
        // a UTF-8 recipient, with SMTPUTF8 declared
        PythonPeer server(record, false, false);
        ASSERT_TRUE(server.ready());
        SmtpTest::Owner owner(server.port());
        owner.queue.push_back(make("jürgen@example.org", body));
        EXPECT_EQ(run(owner), (Lines{"connected pipelining", "delivered 250", "reusable", "closed"}));
        Tavolen::JSON::Parsed entry(Testing::readFile(record));
        EXPECT_EQ(entry.value().get("to").get(int(0)).str(), "jürgen@example.org");
        EXPECT_TRUE(entry.value().get("mail_options").contains(Tavolen::JSON::Value("SMTPUTF8")))
            << entry.value().get("mail_options").str();
    }
}

// A responsive outbox message is rendered by the loader on the worker and arrives at
// the peer as sent; Python's email package reads the personalised parts back.
TEST_F(Clients, ResponsiveMessageArrivesIntact) {
    Testing::TempDir dir;
    std::string record = dir.file("record");
    PythonPeer server(record, false, false);
    ASSERT_TRUE(server.ready());
    SmtpTest::Owner owner(server.port());
    MimeRecorder mimes;
    owner.spy = &mimes;
    std::string document = R"({"version":28,"subject":"Hello {$first}","from":"shop@example.com","to":"{$recipient}",)"
                           R"("text":"Hi {$first}","content":{"blocks":[{"type":"text","content":"Body for {$first}"}]}})";
    owner.queue.push_back(std::make_shared<Email::Message>(
        &handler, email.rabbit(), email.email(), double(std::time(nullptr)),
        Parsed(R"({"envelope":"from@example.com","recipient":"b@example.org","data":{"first":"Ann"},"mime":)" +
               document + "}")
            .value(),
        1, 0));
    EXPECT_EQ(run(owner), (Lines{"connected pipelining", "delivered 250", "reusable", "closed"}));
    Tavolen::JSON::Parsed entry(Testing::readFile(record));
    std::string content = Tavolen::OpenSSL::Base64::decode(entry.value().get("content").str());
    EXPECT_EQ(content, unstuff(mimes.raw));
    std::string file = dir.file("m.eml");
    std::ofstream(file, std::ios::binary) << content;
    std::string parsed = Testing::capture(
        "/usr/bin/python3 -c 'import email,sys\nm=email.message_from_binary_file(open(sys.argv[1],\"rb\"))\n"
        "print(m[\"Subject\"], m[\"To\"]); [print(p.get_content_type(), p.get_payload(decode=True).decode().count(\"for Ann\" if "
        "p.get_content_type()==\"text/html\" else \"Hi Ann\")) for p in m.walk() if not p.is_multipart()]' " + file);
    EXPECT_EQ(parsed, "Hello Ann b@example.org\ntext/plain 1\ntext/html 1\n");
}

namespace {

// smtp-sink on a free loopback port with the given options, as a child process
class Sink {
public:
    explicit Sink(std::vector<std::string> const& options) : port_(Daemon::freePort()) {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<std::string> args{"smtp-sink"};
            if (::geteuid() == 0) args.insert(args.end(), {"-u", "nobody"});
            args.insert(args.end(), options.begin(), options.end());
            args.push_back("127.0.0.1:" + std::to_string(port_));
            args.push_back("16");
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
            ::execv("/usr/sbin/smtp-sink", argv.data());
            ::_exit(127);
        }
        // ready once it accepts
        for (int i = 0; i < 200 && !ready_; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port_);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ready_ = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (!ready_) ::usleep(50000);
        }
    }
    ~Sink() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    unsigned short port() const { return port_; }

private:
    unsigned short port_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

} // namespace

TEST_F(Clients, AgainstTheSink) {
    if (::access("/usr/sbin/smtp-sink", X_OK) != 0) POSTVANE_TOOL_MISSING("smtp-sink is not installed");
    struct Case {
        char const* name;
        std::vector<std::string> options;
        Lines expected;
        int messages = 1;
        int started = -1;  // messages the connection started, when not all
    } cases[] = {
        {"MAIL 4xx", {"-r", "MAIL"}, {"connected", "patterns", "error mailfrom error 450", "reusable", "closed"}},
        {"RCPT 5xx, then RSET", {"-f", "RCPT"},
         {"connected", "patterns", "error rcptto error 500", "invalid", "reset", "closed"}},
        {"DATA 5xx", {"-f", "DATA"}, {"connected", "patterns", "error data error 500", "lost"}},
        {"content 5xx", {"-f", "."}, {"connected", "patterns", "error message error 500", "invalid", "reset", "closed"}},
        {"EHLO 5xx: HELO", {"-f", "EHLO"}, {"connected", "delivered 250", "reusable", "closed"}},
        {"EHLO 4xx", {"-r", "EHLO"}, {"patterns", "error ehlo error 450", "lost"}, 1, 0},
        // pipelined: the rest of the block goes unanswered, the connection ends
        {"421 to MAIL", {"-Q", "MAIL"}, {"connected pipelining", "patterns", "error mailfrom error 421", "lost"}},
        {"dropped after the content", {"-q", "."}, {"connected pipelining", "error message 21", "lost"}},
        // each next transaction goes behind the content before it
        {"many messages, pipelined", {},
         {"connected pipelining", "promised", "delivered 250", "reusable", "promised", "delivered 250", "reusable",
          "promised", "delivered 250", "reusable", "promised", "delivered 250", "reusable", "delivered 250", "reusable",
          "closed"},
         5},
        {"dropped after the content, one behind", {"-q", "."},
         {"connected pipelining", "promised", "error message 21", "lost"}, 2, 1},
        {"many messages, one by one", {"-p"},
         {"connected", "delivered 250", "reusable", "delivered 250", "reusable", "delivered 250", "reusable", "closed"}, 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink(c.options);
        ASSERT_TRUE(sink.ready());
        SmtpTest::Owner owner(sink.port());
        for (int i = 0; i < c.messages; ++i) owner.queue.push_back(make());
        EXPECT_EQ(run(owner), c.expected);
        EXPECT_EQ(owner.messages, std::uint64_t(c.started < 0 ? c.messages : c.started));
    }
}

TEST_F(Clients, NextTransactionGoesBehindTheContent) {
    // The server answers the content only once it has read the next MAIL FROM: a client
    // that waits for that answer before it sends the next commands never gets it. After
    // a refused content the open transaction ends with the connection: neither its
    // content nor QUIT follows (the server would take either as content).
    std::vector<std::string> start{"220 mx", "250-mx\r\n250 PIPELINING", "250 ok", "250 ok", "354 go", ""};
    struct Case {
        char const* name;
        char const* content;  // the answer to the content, sent after the next MAIL FROM's
        Lines expected;
        std::size_t contents;
    } cases[] = {
        {"accepted", "250 queued as A",
         {"connected pipelining", "promised", "delivered 250", "reusable", "delivered 250", "reusable", "closed"}, 2},
        {"refused", "550 5.7.1 rejected",
         {"connected pipelining", "promised", "patterns", "error message error 550", "invalid", "closed"}, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> script = start;
        script.insert(script.end(), {std::string(c.content) + "\r\n250 ok", "250 ok", "354 go", "250 queued as B"});
        SmtpTest::Peer peer(script);
        SmtpTest::Owner owner(peer.port());
        owner.queue = {make(), make("second@example.org", "Subject: two\r\n\r\nx\r\n")};
        EXPECT_EQ(run(owner), c.expected);
        Lines received = peer.received();
        std::size_t contents = 0;
        for (auto const& unit : received) contents += unit.rfind("CONTENT:", 0) == 0;
        EXPECT_EQ(contents, c.contents) << ::testing::PrintToString(received);
        EXPECT_TRUE(peer.saw("RCPT TO:<second@example.org>"));
        EXPECT_FALSE(peer.saw("RSET"));
        EXPECT_EQ(peer.saw("QUIT"), c.contents == 2);
    }
    // one that is not offered waits for the answer as before
    SmtpTest::Peer peer({"220 mx", "250-mx\r\n250 PIPELINING", "250 ok", "250 ok", "354 go", "250 queued as A", "250 ok",
                         "250 ok", "354 go", "250 queued as B"});
    SmtpTest::Owner owner(peer.port());
    owner.noFollowing = true;
    owner.queue = {make(), make("second@example.org", "Subject: two\r\n\r\nx\r\n")};
    EXPECT_EQ(run(owner), (Lines{"connected pipelining", "delivered 250", "reusable", "delivered 250", "reusable", "closed"}));
}

TEST_F(Clients, CommandsAfterAnOutsizedOneAreTheirOwn) {
    // the commands of a connection's transactions share one buffer, which a message
    // with an outsized ENVID grows past what is kept: each transaction's block, written
    // behind the content before it, holds its own commands and nothing else
    SmtpTest::Peer peer({"220 mx", "250-mx\r\n250-PIPELINING\r\n250 DSN", "250 ok", "250 ok", "354 go",
                         "250 queued as A", "250 ok", "250 ok", "354 go", "250 queued as B", "250 ok", "250 ok",
                         "354 go", "250 queued as C"});
    SmtpTest::Owner owner(peer.port());
    std::string const envid(100000, 'e');
    owner.queue = {make(),
                   std::make_shared<Email::Message>(
                       &handler, email.rabbit(), email.email(), double(std::time(nullptr)),
                       Parsed(R"({"envelope":"from@example.com","recipient":"big@example.org","dsn":{"envid":")" +
                              envid + R"("},"mime":)" + quoted(mime) + "}")
                           .value(),
                       1, 0),
                   make("third@example.org", "Subject: three\r\n\r\nx\r\n")};
    EXPECT_EQ(run(owner), (Lines{"connected pipelining", "promised", "delivered 250", "reusable", "promised",
                                 "delivered 250", "reusable", "delivered 250", "reusable", "closed"}));
    Lines commands;
    for (auto const& unit : peer.received())
        if (unit.rfind("CONTENT:", 0) != 0) commands.push_back(unit);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front().rfind("EHLO ", 0), 0u);
    commands.erase(commands.begin());
    EXPECT_EQ(commands, (Lines{"MAIL FROM:<from@example.com> RET=HDRS", "RCPT TO:<to@example.org> NOTIFY=NEVER", "DATA",
                               "MAIL FROM:<from@example.com> RET=HDRS ENVID=" + envid,
                               "RCPT TO:<big@example.org> NOTIFY=NEVER", "DATA", "MAIL FROM:<from@example.com> RET=HDRS",
                               "RCPT TO:<third@example.org> NOTIFY=NEVER", "DATA", "QUIT"}));
}

TEST_F(Clients, ContentThatCannotBeLoaded) {
    // no body at all: the loader's failure is reported after the socket was told to
    // close; no content reaches the server
    SmtpTest::Peer peer({"220 mx", "250 ok", "250 ok", "250 ok", "354 go"});
    SmtpTest::Owner owner(peer.port());
    owner.queue.push_back(std::make_shared<Email::Message>(
        &handler, email.rabbit(), email.email(), double(std::time(nullptr)),
        Parsed(R"({"envelope":"from@example.com","recipient":"to@example.org"})").value(), 1, 0));
    EXPECT_EQ(run(owner), (Lines{"connected", "error personalize 3", "lost"}));
    EXPECT_TRUE(peer.content().empty());
    EXPECT_FALSE(peer.saw("QUIT"));
}

TEST_F(Clients, BodyBuiltWhileTheCommandsTravel) {
    // without SIZE the body is loaded beside MAIL FROM, not after the 354: a body that
    // cannot be built ends the connection before the server's slow answer to MAIL FROM
    // (no RCPT, no content), with or without pipelining; one that can is sent as it is
    auto unloadable = [this] {
        return std::make_shared<Email::Message>(
            &handler, email.rabbit(), email.email(), double(std::time(nullptr)),
            Parsed(R"({"envelope":"from@example.com","recipient":"to@example.org"})").value(), 1, 0);
    };
    struct Case {
        char const* name;
        char const* ehlo;
        bool loadable;
        Lines expected;
    } cases[] = {
        {"unloadable", "250 ok", false, {"connected", "error personalize 3", "lost"}},
        {"unloadable, pipelined", "250-mx\r\n250 PIPELINING", false, {"connected pipelining", "error personalize 3", "lost"}},
        {"loadable, slow 354", "250 ok", true, {"connected", "delivered 250", "reusable", "closed"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        bool piped = std::string(c.ehlo).find("PIPELINING") != std::string::npos;
        SmtpTest::Peer peer({"220 mx", c.ehlo, "<wait>250 ok", piped ? "250 ok" : "<wait>250 ok", "<wait>354 go", "250 queued"});
        SmtpTest::Owner owner(peer.port());
        owner.queue.push_back(c.loadable ? make() : unloadable());
        EXPECT_EQ(run(owner), c.expected);
        if (c.loadable) {
            EXPECT_NE(peer.content().find("second line\r\n"), std::string::npos) << peer.content();
            continue;
        }
        EXPECT_TRUE(peer.content().empty());
        if (!piped) {
            EXPECT_FALSE(peer.saw("RCPT"));
        }
    }
}

TEST_F(Clients, NothingReadBeforeTlsCountsAfterIt) {
    // a reply smuggled behind the 220 to STARTTLS is dropped with the plain reader:
    // it must not pass for the server's answer (here it would end STARTTLS in plain
    // text); the server then speaks no TLS and the handshake fails
    SmtpTest::Peer peer({"220 mx", "250-mx\r\n250 STARTTLS", "220 go ahead\r\n250 injected"});
    SmtpTest::Owner owner(peer.port());
    owner.setting.connection.timeout_tls = 1;
    Lines events = run(owner);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "securefailed");
    EXPECT_EQ(events.back(), "lost");
    for (auto const& event : events) EXPECT_EQ(event.find("connected"), std::string::npos) << event;
}

TEST_F(Clients, ProxyHandshakes) {
    // both end the connection; the counters are back where they were (checked after
    // every test)
    SmtpTest::Peer refusing({"220 mx"});
    SmtpTest::Owner owner(refusing.port());
    owner.proxy(SmtpTest::LoopbackMta::REFUSING);
    EXPECT_EQ(run(owner), (Lines{"error handshake 19", "lost"}));

    SmtpTest::Peer silent({"220 mx"});
    SmtpTest::Owner waiting(silent.port());
    waiting.proxy(SmtpTest::LoopbackMta::SILENT);
    waiting.setting.connection.timeout_connect = 1;
    EXPECT_EQ(run(waiting), (Lines{"error handshake 20", "lost"}));
}

namespace {

// A server for one connection on a thread of its own that runs the given dialogue on
// the accepted socket (a small receive buffer, so that a slow reader holds the sender)
class HandPeer {
public:
    explicit HandPeer(std::function<void(int)> dialogue) : dialogue_(std::move(dialogue)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 16384;
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 30000) != 1) return;
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            dialogue_(fd);
            ::close(fd);
        });
    }
    ~HandPeer() {
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    unsigned short port() const { return port_; }

    // reads one line (up to 30 s), empty at the end of the input
    static std::string line(int fd) {
        std::string out;
        char c;
        while (out.empty() || out.back() != '\n') {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) != 1 || ::recv(fd, &c, 1, 0) != 1) return out;
            out += c;
        }
        return out;
    }
    static void say(int fd, std::string const& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
    // greets and takes the envelope of one message up to the 354
    static void envelope(int fd) {
        say(fd, "220 mx\r\n");
        line(fd);
        say(fd, "250-mx\r\n250 8BITMIME\r\n");
        for (char const* reply : {"250 ok\r\n", "250 ok\r\n", "354 go\r\n"}) {
            line(fd);
            say(fd, reply);
        }
    }

private:
    std::function<void(int)> dialogue_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
};

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

// The steps before a message is handed over end at the deadline of the messages that wait
// for the connection, not after their own time-outs: a greeting that never ends (a
// continuation line every second) and an EHLO reply that never comes. The deadline is
// counted from the moment the step's wait is set, not from the start of the worker's
// round: a worker held for 6 s before it sets the wait (a busy machine) still ends the
// step at the deadline.
TEST_F(Clients, SetUpStepsEndAtTheWaitingMessagesDeadline) {
    auto endless = [](int fd) {
        for (int i = 0; i < 40 && ::send(fd, "220-still greeting\r\n", 20, MSG_NOSIGNAL) > 0; ++i)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    };
    struct Case {
        char const* name;
        std::function<void(int)> dialogue;
        double deadline, busy;  // seconds from the start
        double within;          // the most seconds the step may take
        Lines expected;
    } cases[] = {
        // 3 s away (5 s at the least); 45 s would be the time-outs'
        {"endless greeting", endless, 3, 0, 25, {"error intro 20", "lost"}},
        {"silent after EHLO",
         [](int fd) {
             HandPeer::say(fd, "220 mx\r\n");
             HandPeer::line(fd);
             HandPeer::line(fd);
         },
         3, 0, 25, {"error ehlo 20", "lost"}},
        {"endless greeting, busy worker", endless, 12, 6, 12 + 2.5, {"error intro 20", "lost"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        HandPeer peer(c.dialogue);
        SmtpTest::Owner owner(peer.port());
        owner.setting.connection.timeout_intro = 45;
        owner.setting.connection.timeout_ehlo = 45;
        owner.waitingDeadline = double(std::time(nullptr)) + c.deadline;
        owner.busyOnce = c.busy;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run(owner), c.expected);
        EXPECT_LT(seconds(start), c.within);
    }
}

// The time-out of the content counts from the server's last progress: a slow reader gets
// the whole message, and one that stops reading hears nothing more of it after the
// time-out, the end marker above all (else it would take a message reported as failed).
TEST_F(Clients, SlowReaderTakesTheContentAndAStalledOneNeverItsEnd) {
    std::string body = "Subject: large\r\n\r\n";
    while (body.size() < (3u << 20)) body += std::string(998, 'x') + "\r\n";
    struct Case {
        char const* name;
        // bytes read before the pause (0: none)
        std::size_t pauseAfter;
        Lines expected;
    } cases[] = {
        {"slow but steady", 0, {"connected", "delivered 250", "reusable", "closed"}},
        {"stops reading", 512u << 10, {"connected", "error message 20", "lost"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content;
        {
        HandPeer peer([&](int fd) {
            HandPeer::envelope(fd);
            char buffer[65536];
            bool paused = false;
            while (content.find("\r\n.\r\n") == std::string::npos) {
                if (c.pauseAfter != 0 && !paused && content.size() >= c.pauseAfter) {
                    // silent for longer than the time-out, then reads whatever still comes
                    std::this_thread::sleep_for(std::chrono::seconds(8));
                    paused = true;
                }
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 30000) != 1) break;
                ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                content.append(buffer, std::size_t(got));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (content.find("\r\n.\r\n") != std::string::npos) {
                HandPeer::say(fd, "250 queued\r\n");
                HandPeer::line(fd);
                HandPeer::say(fd, "221 bye\r\n");
            }
        });
        SmtpTest::Owner owner(peer.port());
        owner.setting.connection.timeout_message = 2;
        owner.queue.push_back(make("to@example.org", body));
        EXPECT_EQ(run(owner), c.expected);
        }
        // the server's thread has ended: all it received
        if (c.pauseAfter != 0) {
            EXPECT_EQ(content.find("\r\n.\r\n"), std::string::npos) << content.size();
            EXPECT_LT(content.size(), body.size());
        }
    }
}

// Every wait of a message ends at its deadline, with a second's grace, whatever the server
// does meanwhile: a server silent after the content, one that answers every step just a
// little late (no step gets a time of its own once the deadline is near), one that reads
// the content slowly (each byte taken would start the content's time-out anew). The
// deadline is one or two seconds away (dates have whole seconds); the time-outs are 45 s.
TEST_F(Clients, EveryWaitEndsAtTheMessagesDeadline) {
    // reads what comes until the client ends the connection, at most 30 s
    auto drain = [](int fd, std::size_t rate, std::string* content) {
        char buffer[2048];
        for (auto start = std::chrono::steady_clock::now(); seconds(start) < 30;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) != 1) continue;
            ssize_t got = ::recv(fd, buffer, rate ? std::min(rate, sizeof buffer) : sizeof buffer, 0);
            if (got <= 0) return;
            content->append(buffer, std::size_t(got));
            if (rate) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    std::string large = "Subject: large\r\n\r\n";
    while (large.size() < (4u << 20)) large += std::string(998, 'x') + "\r\n";
    struct Case {
        char const* name;
        std::string body;
        std::function<void(int, std::string*)> dialogue;
    } const cases[] = {
        {"silent after the content", mime,
         [&](int fd, std::string* content) {
             HandPeer::envelope(fd);
             drain(fd, 0, content);
         }},
        {"every step answered late", mime,
         [&](int fd, std::string* content) {
             HandPeer::say(fd, "220 mx\r\n");
             HandPeer::line(fd);
             HandPeer::say(fd, "250-mx\r\n250 8BITMIME\r\n");
             for (char const* reply : {"250 ok\r\n", "250 ok\r\n", "354 go\r\n"}) {
                 if (HandPeer::line(fd).empty()) return;
                 std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                 HandPeer::say(fd, reply);
             }
             drain(fd, 0, content);
         }},
        {"reads the content slowly", large,
         [&](int fd, std::string* content) {
             HandPeer::envelope(fd);
             drain(fd, 2048, content);
         }},
        // the recipient refused for now, the reset of the transaction never answered:
        // the wait ends at the deadline of the next one waiting for the connection
        {"silent after the reset", mime,
         [&](int fd, std::string* content) {
             HandPeer::say(fd, "220 mx\r\n");
             HandPeer::line(fd);
             HandPeer::say(fd, "250 mx\r\n");
             for (char const* reply : {"250 ok\r\n", "451 later\r\n"}) {
                 if (HandPeer::line(fd).empty()) return;
                 HandPeer::say(fd, reply);
             }
             drain(fd, 0, content);
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content;
        Lines events;
        double took;
        {
            HandPeer peer([&](int fd) { c.dialogue(fd, &content); });
            SmtpTest::Owner owner(peer.port());
            for (auto* timeout : {&owner.setting.connection.timeout_mailfrom, &owner.setting.connection.timeout_rcptto,
                                  &owner.setting.connection.timeout_data, &owner.setting.connection.timeout_message,
                                  &owner.setting.connection.timeout_rset})
                *timeout = 45;
            double now = double(std::time(nullptr));
            owner.waitingDeadline = now + 2;
            owner.queue.push_back(std::make_shared<Email::Message>(
                &handler, email.rabbit(), email.email(), now,
                Tavolen::JSON::Parsed(std::string(R"({"envelope":"from@example.com","recipient":"to@example.org",)") +
                                      R"("maxdelivertime":")" + Tavolen::Toolbox::DateTime(now + 2).sql() + R"(","mime":)" + quoted(c.body) + "}")
                    .value(),
                1, 0));
            auto start = std::chrono::steady_clock::now();
            events = run(owner);
            took = seconds(start);
        }
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), "connected");
        EXPECT_EQ(events.back(), "lost");
        EXPECT_EQ(std::count(events.begin(), events.end(), "delivered 250"), 0);
        // 2 s and the grace at the most, with a little for a loaded machine
        EXPECT_LT(took, 4.5);
        // a slow reader never gets the end of a message that was reported as not delivered
        if (c.body.size() > mime.size()) {
            EXPECT_EQ(content.find("\r\n.\r\n"), std::string::npos) << content.size();
        }
    }
}

// The smarthost's password goes only to a server whose certificate is trusted and valid
// for the smarthost's name (the test server's certificate comes from a private CA), unless
// the setting allows an unverified one.
TEST_F(Clients, SmarthostCredentialsOnlyAfterItsCertificateIsVerified) {
    Testing::TempDir dir;
    std::string record = dir.file("record");
    std::string body = "Subject: hi\r\n\r\nhello\r\n";
    for (bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verified" : "unverified allowed");
        std::remove(record.c_str());
        PythonPeer server(record, true, false);
        ASSERT_TRUE(server.ready());
        SmtpTest::Owner owner(server.port());
        owner.verifyHost = verify;
        owner.host = std::make_unique<Email::Smarthost>(
            Parsed(R"({"hostname":"relay.example.net","username":"user","password":"secret"})").value(),
            email.email().smarthost());
        owner.queue.push_back(make("b@example.org", body));
        Lines events = run(owner);
        if (verify) {
            ASSERT_EQ(events.size(), 3u) << events.back();
            EXPECT_EQ(events[0], "secured");
            EXPECT_EQ(events[1].rfind("error starttls invalid text:4.7.5 the smarthost relay.exa", 0), 0u) << events[1];
            EXPECT_EQ(owner.mechanism, "");
            EXPECT_TRUE(Testing::readFile(record).empty());
        } else {
            EXPECT_EQ(events, (Lines{"secured", "connected pipelining", "delivered 250", "reusable", "closed"}));
            EXPECT_EQ(owner.mechanism, "login");
        }
    }
}
