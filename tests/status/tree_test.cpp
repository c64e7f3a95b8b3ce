// The delivery tree composed the way the application composes it (tests/status/
// tree_harness.h): a message handed to the root travels through its recipient domain,
// the domain group, the sending-address node, the route and a connection slot to a
// scripted sink on port 25 of a loopback address (needs root), and its result reaches
// the results queue.
#include <unistd.h>
#include <gtest/gtest.h>
#include "slotsinks.h"
#include "status/domaingroup.h"
#include "status/treegroup.h"
#include "tree_harness.h"

namespace {

class Tree : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (port 25)";
    }
    StatusTest::ConfigDb db;
};

// the one result of a document handed on
Tavolen::JSON::Value result(std::string const& document) {
    auto value = Tavolen::JSON::Parsed(document.c_str()).value();
    auto results = value["results"];
    EXPECT_EQ(results.size(), 1u) << document;
    return results.get(0);
}

} // namespace

TEST_F(Tree, AMessageIsDeliveredFromTheChosenSendingAddressAndItsResultRecorded) {
    StatusTest::Sink sink("127.0.72.20", {});
    ASSERT_TRUE(sink.ready());
    db.override("sink.test", "127.0.72.20");
    Harness tree(db);
    tree.start();

    auto message = tree.message("to@sink.test", R"(,"ips":["127.0.0.1"])");
    ASSERT_TRUE(tree.root().add(message));
    message.reset();
    ASSERT_TRUE(tree.run([&] { return tree.source.heard("ack 1"); })) << ::testing::PrintToString(tree.source.calls());

    EXPECT_EQ(tree.source.calls(), (std::vector<std::string>{"success", "ack 1"}));
    auto documents = tree.source.documents();
    ASSERT_EQ(documents.size(), 1u);
    auto first = result(documents[0]);
    EXPECT_EQ(first["code"].numeric(), 250) << first.str();

    auto data = sink.entries("data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]["peer"].str(), "127.0.0.1");
    EXPECT_EQ(data[0]["helo"].str(), "sender.test");
    EXPECT_EQ(data[0]["from"].str(), "from@example.com");
    EXPECT_EQ(data[0]["to"].get(0).str(), "to@sink.test");
    EXPECT_NE(data[0]["content"].str().find("body"), std::string::npos);
    EXPECT_EQ(tree.root().deliveries().total(), 1u);
}
