// The outgoing connection against a private Postfix: pipelined delivery over STARTTLS,
// 8BITMIME, a UTF-8 address, DSN parameters, DATA although CHUNKING is offered.
#include <gtest/gtest.h>
#include <string>
#include "tools.h"
#include "clients.h"
#include "fixture.h"

using namespace ClientTest;

using Tavolen::JSON::Parsed;

// a suite name of its own: the scripted servers' cases run without this fixture
class PostfixPeer : public Clients {};

TEST_F(PostfixPeer, AgainstPostfix) {
    std::string dir = Testing::fixtureDir("postfix");
    if (dir.empty()) GTEST_SKIP() << "needs the postfix fixture";
    if (!Testing::readFile(dir + "/skip").empty()) POSTVANE_TOOL_MISSING("no private Postfix: " << Testing::readFile(dir + "/skip"));
    unsigned short port = static_cast<unsigned short>(std::stoi(Testing::fixtureValue("postfix", "port")));
    SmtpTest::Owner owner(port);
    Recorder sent;
    owner.spy = &sent;
    owner.queue.push_back(make());
    owner.queue.push_back(make("jürgen@example.org", "Subject: 8bit\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                                     "Content-Transfer-Encoding: 8bit\r\n\r\nGrüße\r\n"));
    owner.queue.push_back(std::make_shared<Email::Message>(
        &handler, email.rabbit(), email.email(), double(std::time(nullptr)),
        Parsed(R"({"envelope":"from@example.com","recipient":"to@example.org","mime":)" + quoted(mime) +
               R"(,"dsn":{"notify":"SUCCESS,FAILURE","orcpt":"rfc822;to@example.org","ret":"HDRS","envid":"E1"}})")
            .value(),
        1, 0));
    // pipelined over TLS; a UTF-8 address taken; the DSN parameters taken; DATA
    // although CHUNKING is offered
    EXPECT_EQ(run(owner), (Lines{"secured", "connected pipelining", "delivered 250", "reusable", "delivered 250",
                                 "reusable", "delivered 250", "reusable", "closed"}));
    std::string all;
    for (auto const& event : sent.events) all += event + "\n";
    EXPECT_NE(all.find("BODY=8BITMIME"), std::string::npos) << all;
    EXPECT_NE(all.find("SMTPUTF8"), std::string::npos) << all;
    EXPECT_NE(all.find("NOTIFY=SUCCESS,FAILURE"), std::string::npos) << all;
    EXPECT_NE(all.find("DATA\\r\\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("BDAT"), std::string::npos) << all;
}
