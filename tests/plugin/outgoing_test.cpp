// Plug-ins on the outgoing connection, delivering to tests/support/smtppeer.py: a C
// plug-in that holds each message after the 354 and replaces its content, and the
// probe checking what the two outgoing hooks see.
#include <gtest/gtest.h>
#include <chrono>
#include <string>
#include "base/json/value.h"
#include "openssl/crypto/base64.h"
#include "runner.h"
#include "../smtp/clients.h"
#include "../smtp/peer.h"
#include "../smtp/pythonpeer.h"

using namespace ClientTest;

using PluginTest::Call;
using PluginTest::Directory;
using PluginTest::Lines;

namespace {

class PluginOutgoing : public Clients {
protected:
    // the pool again, with the plug-in directory
    void restart(std::string const& directory) {
        pool.reset();
        std::vector<std::string> args{"--smtp-ip=127.0.0.1", "--smtp-port=" + std::to_string(Daemon::freePort()),
                                      "--smtp-threads=1", "--plugin-directory=" + directory};
        config = settings.read(args);
        pool = std::make_unique<Threads::Pool>(&loop, &connections, nullptr, *config, emptySnapshot());
    }
    // the contents the server received, in order
    static Lines contents(std::string const& record) {
        Lines found;
        std::istringstream in(Testing::readFile(record));
        for (std::string line; std::getline(in, line);)
            found.push_back(Tavolen::OpenSSL::Base64::decode(Tavolen::JSON::Parsed(line).value().get("content").str()));
        return found;
    }
};

} // namespace

TEST_F(PluginOutgoing, ACPluginHoldsAndReplacesTheContent) {
    if (Testing::fixtureDir("tlscerts").empty()) GTEST_SKIP() << "needs the tlscerts fixture";
    Directory dir;
    dir.add("example", "example.so");
    restart(dir.path());
    PluginTest::LogLines log;
    Testing::TempDir state;
    PythonPeer server(state.file("record"), false, false);
    ASSERT_TRUE(server.ready());
    SmtpTest::Owner owner(server.port());
    owner.queue = {make(), make("second@example.org")};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(owner), (Lines{"connected pipelining", "delivered 250", "reusable", "delivered 250", "reusable",
                                 "closed"}));
    // each message waited a quarter of a second for the plug-in
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    Lines received = contents(state.file("record"));
    ASSERT_EQ(received.size(), 2u);
    for (auto const& content : received) {
        EXPECT_NE(content.find("Subject: Replaced\r\n"), std::string::npos) << content;
        EXPECT_EQ(content.find("Subject: Hello"), std::string::npos) << content;
    }
    Lines lines = log.matching("[plugin] sent to");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("info [plugin] sent to to@example.org over fd ", 0), 0u) << lines[0];
    EXPECT_NE(lines[1].find("second@example.org"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(": replaced"), std::string::npos) << lines[1];
}

TEST_F(PluginOutgoing, WhatTheOutgoingHooksSee) {
    if (Testing::fixtureDir("tlscerts").empty()) GTEST_SKIP() << "needs the tlscerts fixture";
    Directory dir;
    dir.add("probe", "a.so");
    restart(dir.path());
    Plugin::List const& list = *pool->plugins();
    PluginTest::Probes probes(list);
    Lines seen;
    probes.rule = [&](Call const& call) {
        auto* message = static_cast<PV_Message*>(const_cast<void*>(call.argument));
        if (call.hook == PluginTest::outData) {
            seen.push_back(std::string("data ") + PV_email(PV_envelope(message)) + " " + PV_email(PV_recipient(message)));
            // a replacement, cancelled by a text that does not parse: the own content goes
            PV_setMime(message, "Subject: replaced\r\n\r\nx\r\n");
            PV_setMime(message, "no header line here\r\n");
            seen.push_back(std::string("fd ") + (PV_fileDescriptor(call.connection) > 0 ? "ok" : "missing"));
        } else if (call.hook == PluginTest::outSent) {
            char const* first = PV_mime(message);
            char const* again = PV_mime(message);
            seen.push_back(std::string("sent ") + (first == again ? "once " : "twice ") +
                           (std::string(first).find("Subject: Hello\r\n") != std::string::npos ? "own" : "other"));
        }
        return false;
    };
    Testing::TempDir state;
    PythonPeer server(state.file("record"), false, false);
    ASSERT_TRUE(server.ready());
    SmtpTest::Owner owner(server.port());
    owner.queue = {make()};
    EXPECT_EQ(run(owner), (Lines{"connected pipelining", "delivered 250", "reusable", "closed"}));
    EXPECT_EQ(seen, (Lines{"data from@example.com to@example.org", "fd ok", "sent once own"}));
    Lines received = contents(state.file("record"));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(received[0].find("Subject: Hello\r\n"), std::string::npos) << received[0];
}

// The owner closes the connection while a plug-in holds the content step: once the
// plug-in resumes, nothing is sent and the close completes.
TEST_F(PluginOutgoing, ClosedWhileAPluginHoldsTheContent) {
    Directory dir;
    dir.add("probe", "a.so");
    restart(dir.path());
    PluginTest::Probes probes(*pool->plugins());
    probes.rule = [&](Call const& call) {
        if (call.hook != PluginTest::outData) return false;
        PV_startTimer(call.context,
                      [](void* data) {
                          auto* handle = static_cast<PV_Connection*>(data);
                          dynamic_cast<Smtp::Client*>(handle->connection)->close();
                          PV_complete(handle);
                      },
                      call.connection, 0.2f);
        return true;
    };
    SmtpTest::Peer peer({"220 mx", "250-mx.example\r\n250 PIPELINING", "250 ok", "250 ok", "354 go", "250 queued"});
    SmtpTest::Owner owner(peer.port());
    owner.queue = {make()};
    Lines events = run(owner);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "connected pipelining");
    EXPECT_TRUE(events.back() == "closed" || events.back() == "lost") << events.back();
    EXPECT_EQ(peer.content(), "");
}
