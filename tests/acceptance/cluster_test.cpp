// Two servers on one broker form one cluster: the list command shows both management
// URLs once each, the notify command makes both reload every part of their
// configuration, a server stopped cleanly is no longer listed, and one killed and
// started again is listed again. Each server has its own settings, state folder, lock
// file, logs, SMTP port, broker exchange and queues, and configuration database.
// A server forwards a message whose only source IP another member announced straight
// into that member's outbox, also when it is killed in the middle: nothing is lost.
// With the other members in network namespaces of their own, each delivers what was
// forwarded to it from its own address, also across a kill of either side.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <algorithm>
#include <thread>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "process.h"
#include "stage.h"

using Acceptance::eventually;
using Acceptance::Stage;

namespace {

std::string const program = BUILD_DIR "/src/application/postvane";

// how often the text holds the part
std::size_t count(std::string const& all, std::string const& text) {
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

// the second server's settings next to the stage's broker
class Second {
public:
    explicit Second(Stage& stage) {
        std::ofstream file(dir.file("config.txt"));
        for (char const* name : {"send", "download", "received", "www"})
            file << name << "-bin-log: " << dir.file(name) << ".bin\n"
                 << name << "-log: " << dir.file(name) << ".log\n";
        file << "www-dir: " << dir.path() << "\nwww-host: second.test\nserver-id: 2\n"
             << "application-log: " << dir.file("app.log") << "\n"
             << "database-address: sqlite://" << dir.file("postvane.db") << "\n"
             << "lock: " << dir.file("postvane.pid") << "\n"
             << "smtp-ip: 127.0.0.1\nsmtp-port: 2526\nwww-port: 8486\nwww-url: http://b.test:8486/\n"
             << "disable-crash-post: true\n"
             << "rabbitmq-address: " << stage.url() << "\n"
             << "rabbitmq-exchange: second\n";
        for (char const* queue : {"outbox", "results", "dsn", "reports", "refused", "success", "failure", "retry",
                                  "inbox", "local", "unroutable"})
            file << "rabbitmq-" << queue << ": second-" << queue << "\n";
    }

    std::string config() const { return dir.file("config.txt"); }
    std::string log() const { return Testing::readFile(dir.file("app.log")); }

    bool start() {
        int status = -1;
        if (::access(dir.file("postvane.db").c_str(), F_OK) != 0) {
            Testing::capture(program + " --config-file " + config() + " --repair-database 2>&1", &status);
            if (status != 0) return false;
        }
        std::size_t joined = count("[Cluster] Connection re-established");
        process = std::make_unique<ServerTest::Process>(program, std::vector<std::string>{"--config-file", config()});
        return eventually(90, [&] { return count("[Cluster] Connection re-established") > joined; });
    }
    // how often the log holds the text
    std::size_t count(std::string const& text) const;

    Testing::TempDir dir;
    std::unique_ptr<ServerTest::Process> process;
};

std::size_t Second::count(std::string const& text) const { return ::count(log(), text); }

// the command's standard output lines, sorted, with its status
std::vector<std::string> lines(std::string const& config, std::string const& flag, int* status) {
    std::istringstream out(Testing::capture(program + " --config-file " + config + " " + flag + " 2>&1", status));
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}


} // namespace

TEST(Cluster, TwoServersListReloadLeaveAndRejoin) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer("www-url: http://a.test:8485/\n")) << stage.serverErrors() << stage.log();
    std::string configA = stage.file("config.txt");
    Second second(stage);
    ASSERT_TRUE(second.start()) << second.log();

    int status = -1;
    EXPECT_EQ(lines(configA, "--list-cluster", &status),
              (std::vector<std::string>{"http://a.test:8485/", "http://b.test:8486/"}));
    EXPECT_EQ(status, 0);

    // every member reloads every part
    std::size_t reloadsA = count(stage.log(), "[Loader] Reloading addresses"),
                reloadsB = second.count("[Loader] Reloading addresses");
    EXPECT_EQ(lines(configA, "--notify-cluster", &status), std::vector<std::string>{});
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(eventually(30, [&] {
        return count(stage.log(), "[Loader] Reloading addresses") > reloadsA &&
               second.count("[Loader] Reloading addresses") > reloadsB;
    })) << stage.log() << second.log();

    // a clean stop leaves the cluster
    second.process->signal(SIGTERM);
    EXPECT_EQ(second.process->wait(90), 0) << second.process->err();
    EXPECT_EQ(lines(configA, "--list-cluster", &status), std::vector<std::string>{"http://a.test:8485/"});

    // started again, killed, started again: listed again, and the first server never
    // noticed anything worth a warning
    ASSERT_TRUE(second.start()) << second.log();
    second.process->signal(SIGKILL);
    second.process->wait(30);
    ASSERT_TRUE(second.start()) << second.log();
    EXPECT_EQ(lines(configA, "--list-cluster", &status),
              (std::vector<std::string>{"http://a.test:8485/", "http://b.test:8486/"}));
    EXPECT_EQ(stage.log().find("[Cluster] Connection error"), std::string::npos) << stage.log();
    EXPECT_EQ(second.log().find("[Cluster] Connection error"), std::string::npos) << second.log();

    second.process->signal(SIGTERM);
    EXPECT_EQ(second.process->wait(90), 0) << second.process->err();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

namespace {

// the ids of the documents in the bodies, each with how often it came
std::map<std::string, int> ids(std::vector<std::string> const& bodies) {
    std::map<std::string, int> out;
    for (auto const& body : bodies) ++out[Tavolen::JSON::Parsed(body).value()["id"].str()];
    return out;
}

// documents whose only source IP is the other member's
std::vector<std::string> documents(std::string const& prefix, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string document = Acceptance::document(prefix + std::to_string(i), "user@accept.test", 512);
        document.pop_back();
        out.push_back(document + R"(, "ips": ["192.0.2.33"]})");
    }
    return out;
}

} // namespace

// The other member is announced by the test: its record names this stage's broker and
// an outbox queue of its own, and the sending IP 192.0.2.33, which the server does not
// have. The server takes nothing of it itself; every message lands in the member's
// outbox, once.
TEST(Cluster, ForwardsToTheMemberThatOwnsTheAddressAndLosesNothingWhenKilled) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    int status = -1;
    stage.client("declare member-outbox", &status);
    ASSERT_EQ(status, 0);
    std::string record = R"({"id": "member-b", "ips": {"192.0.2.33": "b.accept.test"}, "amqp": ")" + stage.url() +
                         R"(", "verify": false, "exchange": "", "outbox": "member-outbox", "url": "http://b.test/"})";
    std::ofstream(stage.file("record.jsonl")) << record << "\n";
    auto announce = [&](std::size_t joined) {
        // once the server's queue is bound, so that the record reaches it
        if (!eventually(60, [&] { return count(stage.log(), "[Cluster] Connection re-established") > joined; }))
            return false;
        stage.client("announce cluster " + stage.file("record.jsonl"), &status);
        return status == 0;
    };
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();
    ASSERT_TRUE(announce(0)) << stage.log();

    std::vector<std::string> forwarded;
    ASSERT_TRUE(stage.publish(documents("f", 50)));
    EXPECT_TRUE(eventually(60, [&] {
        auto more = stage.drain("member-outbox");
        forwarded.insert(forwarded.end(), more.begin(), more.end());
        return forwarded.size() >= 50;
    })) << stage.queues() << stage.log();
    auto once = ids(forwarded);
    EXPECT_EQ(once.size(), 50u);
    for (auto const& entry : once) EXPECT_EQ(entry.second, 1) << entry.first;
    EXPECT_TRUE(eventually(30, [&] { return stage.state("outbox") == std::make_pair(0L, 0L); })) << stage.queues();
    EXPECT_TRUE(stage.received().empty());

    // killed while it forwards: what it had not handed on stays in its outbox and goes
    // out after the restart; some may go twice, none is lost
    int const count2 = 300;
    ASSERT_TRUE(stage.publish(documents("k", count2)));
    forwarded.clear();
    eventually(30, [&] {
        auto more = stage.drain("member-outbox");
        forwarded.insert(forwarded.end(), more.begin(), more.end());
        return !forwarded.empty();
    });
    stage.stopServer(SIGKILL);
    std::size_t joined = count(stage.log(), "[Cluster] Connection re-established");
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();
    ASSERT_TRUE(announce(joined)) << stage.log();
    std::map<std::string, int> taken;
    EXPECT_TRUE(eventually(120, [&] {
        auto more = stage.drain("member-outbox");
        forwarded.insert(forwarded.end(), more.begin(), more.end());
        taken = ids(forwarded);
        return taken.size() >= std::size_t(count2);
    })) << taken.size() << " of " << count2 << "\n" << stage.queues();
    int twice = 0;
    for (auto const& entry : taken) twice += entry.second > 1;
    std::cout << "forwarded " << taken.size() << " of " << count2 << ", " << twice << " more than once\n";
    EXPECT_EQ(taken.size(), std::size_t(count2));
    EXPECT_TRUE(stage.received().empty());
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

// A member stopped with a backlog in its outbox whose only source IP another member owns,
// then started: it takes its outbox only once the other member had its time to answer
// the hello (cluster-timeout, 1 s; it answers after 0.6 s), so everything is forwarded,
// and nothing fails.
TEST(ClusterStart, ABacklogForAnotherMembersAddressIsForwardedNotFailed) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    int status = -1;
    stage.client("declare member-outbox", &status);
    ASSERT_EQ(status, 0);
    // the server declares its queues and the cluster exchange, and stops
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();
    ASSERT_TRUE(eventually(60, [&] { return count(stage.log(), "[Cluster] Connection re-established") > 0; }));
    ASSERT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();

    int const backlog = 200;
    ASSERT_TRUE(stage.publish(documents("s", backlog)));
    std::string record = R"({"id": "member-b", "ips": {"192.0.2.33": "b.accept.test"}, "amqp": ")" + stage.url() +
                         R"(", "verify": false, "exchange": "", "outbox": "member-outbox", "url": "http://b.test/", )"
                         R"("close": false, "hello": false})";
    std::ofstream(stage.file("member.json")) << record << "\n";
    ServerTest::Process member("/usr/bin/python3", {POSTVANE_SOURCE_DIR "/tests/acceptance/broker.py", stage.url(),
                                                    "member", "cluster", stage.file("member.json"), "0.6"});
    ASSERT_TRUE(eventually(60, [&] { return ::access(stage.file("member.json.ready").c_str(), F_OK) == 0; }))
        << member.err();

    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();
    std::vector<std::string> forwarded;
    Acceptance::Finals finals;
    EXPECT_TRUE(eventually(120, [&] {
        auto more = stage.drain("member-outbox");
        forwarded.insert(forwarded.end(), more.begin(), more.end());
        finals.take(stage);
        return forwarded.size() + finals.size() >= std::size_t(backlog);
    })) << forwarded.size() << " forwarded\n" << stage.queues() << stage.log();
    EXPECT_EQ(ids(forwarded).size(), std::size_t(backlog));
    EXPECT_EQ(finals.failure.size(), 0u);
    if (!finals.failure.empty()) std::cout << finals.failure.begin()->second.str() << "\n";
    EXPECT_TRUE(stage.received().empty());
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    member.signal(SIGTERM);
    member.wait(10);
}

// A server alone in its cluster: a message whose only source IPs no member can own (an
// IPv6 link-local address, which is no sending address) fails at once, with one result.
// One whose address no member owns is retried within the hour after the start (a member
// not heard may come back): each temporary result says 4.0.0, in the results and in the
// send log alike, until the message expires; so where the capacity retries bind errors.
TEST(ClusterStart, AnAddressNoMemberCanOwnFailsAtOnceAndATemporaryBindFailureSaysSo) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_TRUE(stage.sql("insert into capacity (name, meaningful, flags) values ('a8.test', 128, 128);"
                          "insert into capacity_rules (pool_id, localip, domain, capacity_id) values (-1, '', "
                          "'a8.test', last_insert_rowid());"))
        << stage.problem();
    ASSERT_TRUE(stage.startServer("retry-interval: 2\nmax-delivertime: 12\n")) << stage.serverErrors() << stage.log();
    auto from = [](std::string const& id, std::string const& domain, char const* ips) {
        std::string document = Acceptance::document(id, "user@" + domain, 512);
        return document.substr(0, document.size() - 1) + R"(, "ips": )" + ips + "}";
    };
    auto const start = std::chrono::steady_clock::now();
    ASSERT_TRUE(stage.publish({from("link", "a1.test", R"(["fe80::1"])"),
                               from("links", "a1.test", R"(["fe80::1", "fe80::2:3"])"),
                               from("foreign", "a1.test", R"(["192.0.2.77"])"),
                               from("retried", "a8.test", R"(["192.0.2.78"])")}));
    Acceptance::Finals finals;
    EXPECT_TRUE(eventually(60, [&] {
        finals.take(stage);
        return finals.failure.size() >= 2;
    })) << stage.queues() << stage.log();
    // long before the deadline (12 s)
    EXPECT_LT(Acceptance::since(start), 10) << stage.log();
    for (char const* id : {"link", "links"}) {
        ASSERT_EQ(finals.failure.count(id), 1u) << id;
        Tavolen::JSON::Value results = finals.failure[id]["results"];
        ASSERT_EQ(results.size(), 1u) << finals.failure[id].str();
        EXPECT_EQ(results.get(0)["status"].str(), "5.0.0") << finals.failure[id].str();
        EXPECT_EQ(results.get(0)["description"].str(), "No matching source IP address available");
    }
    EXPECT_TRUE(eventually(60, [&] {
        finals.take(stage);
        return finals.failure.count("retried") == 1 && finals.failure.count("foreign") == 1;
    })) << stage.queues() << stage.log();
    std::size_t temporary = 0;
    for (char const* id : {"retried", "foreign"}) {
        Tavolen::JSON::Value results = finals.failure[id]["results"];
        ASSERT_GE(results.size(), 2u) << finals.failure[id].str();
        for (std::size_t i = 0; i + 1 < results.size(); ++i) {
            EXPECT_EQ(results.get(int(i))["status"].str(), "4.0.0") << finals.failure[id].str();
            EXPECT_EQ(results.get(int(i))["description"].str(), "No matching source IP address available");
        }
        EXPECT_EQ(results.get(int(results.size() - 1))["status"].str(), "5.4.7") << finals.failure[id].str();
        temporary += results.size() - 1;
    }
    std::string const sendLog = Testing::readFile(stage.file("send.log"));
    // (the expiry names its last temporary failure too)
    EXPECT_EQ(count(sendLog, " - 4.0.0 No matching source IP address available"), temporary) << sendLog;
    EXPECT_EQ(count(sendLog, " - 5.0.0 No matching source IP address available"), 2u) << sendLog;
    EXPECT_TRUE(stage.received().empty());
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

// Two members announced by the test, B with 192.0.2.33 and C with 192.0.2.34, and a
// forged record that names B's address in its mapped IPv6 form: a message that may leave
// from either address goes whole to B, the owner of its first address in address order
// (the source IPs were tried in a drawn order, and the copies were split between B and
// C), and the mapped form takes nothing from B.
TEST(Cluster, AMessageForTwoMembersGoesWholeToTheOwnerOfItsFirstAddress) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    int status = -1;
    for (char const* queue : {"outbox-b", "outbox-c"}) {
        stage.client(std::string("declare ") + queue, &status);
        ASSERT_EQ(status, 0) << queue;
    }
    auto record = [&](char const* id, char const* ip, char const* outbox) {
        return std::string(R"({"id": ")") + id + R"(", "ips": {")" + ip + R"(": null}, "amqp": ")" + stage.url() +
               R"(", "verify": false, "exchange": "", "outbox": ")" + outbox + R"(", "url": "http://)" + id + "/\"}";
    };
    std::ofstream(stage.file("records.jsonl")) << record("member-b", "192.0.2.33", "outbox-b") << "\n"
                                               << record("member-c", "192.0.2.34", "outbox-c") << "\n"
                                               << record("member-z", "::ffff:192.0.2.33", "nowhere") << "\n"
                                               << "[\"not a record\"]\n";
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();
    ASSERT_TRUE(eventually(60, [&] { return count(stage.log(), "[Cluster] Connection re-established") > 0; }));
    stage.client("announce cluster " + stage.file("records.jsonl"), &status);
    ASSERT_EQ(status, 0);

    std::vector<std::string> documents;
    for (int i = 0; i < 20; ++i) {
        std::string document = Acceptance::document("t" + std::to_string(i), "user@accept.test", 512);
        document.pop_back();
        documents.push_back(document + R"(, "ips": ["192.0.2.34", "192.0.2.33"]})");
    }
    // the records are read in order: once the server has dropped the last line, it has
    // registered the members
    ASSERT_TRUE(eventually(30, [&] { return count(stage.log(), "[Cluster] Message dropped: not an object") > 0; }))
        << stage.log();
    ASSERT_TRUE(stage.publish(documents));
    std::vector<std::string> toB, toC;
    EXPECT_TRUE(eventually(60, [&] {
        auto more = stage.drain("outbox-b");
        toB.insert(toB.end(), more.begin(), more.end());
        more = stage.drain("outbox-c");
        toC.insert(toC.end(), more.begin(), more.end());
        return toB.size() + toC.size() >= 20;
    })) << stage.queues() << stage.log();
    EXPECT_EQ(ids(toB).size(), 20u) << stage.queues();
    EXPECT_TRUE(toC.empty()) << toC.size() << " of 20 went to C";
    EXPECT_TRUE(eventually(30, [&] { return stage.state("outbox") == std::make_pair(0L, 0L); })) << stage.queues();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

namespace {

// A member in a network namespace of its own (tests/fixtures/netbridge.py): its loopback
// has 127.0.0.1 and its own sending address only; the broker, the name server and the
// accepting and the slow SMTP peer of the stage are reached through the bridge, and what it sends to
// the peer leaves from its own address.
class Member {
public:
    // extra: settings lines added to the member's own
    Member(Stage& stage, int number, std::string ip, std::string const& extra = std::string())
        : ip_(std::move(ip)), number_(number) {
        std::string const& port = stage.brokerPort();
        bridge_ = std::make_unique<ServerTest::Process>(
            "/usr/bin/python3",
            std::vector<std::string>{std::string(POSTVANE_SOURCE_DIR) + "/tests/fixtures/netbridge.py", dir.path(),
                                     "--own", ip_, "--tcp", "127.0.0.1:" + port, "--tcp", "127.0.0.10:25", "--tcp", "127.0.0.17:25", "--tcp",
                                     "127.0.0.53:53", "--udp", "127.0.0.53:53"});
        std::string name = "m" + std::to_string(number);
        std::ofstream file(dir.file("config.txt"));
        for (char const* log : {"send", "download", "received", "www"})
            file << log << "-bin-log: " << dir.file(log) << ".bin\n" << log << "-log: " << dir.file(log) << ".log\n";
        file << "www-dir: " << dir.path() << "\nwww-host: " << name << ".test\nserver-id: " << number << "\n"
             << "application-log: " << dir.file("app.log") << "\n"
             << "database-address: sqlite://" << dir.file("postvane.db") << "\n"
             << "lock: " << dir.file("postvane.pid") << "\n"
             << "smtp-ip: 127.0.0.1\nsmtp-port: 2525\nwww-port: 8485\nwww-url: http://" << name << ".test:8485/\n"
             << "disable-crash-post: true\n"
             << "rabbitmq-address: " << stage.url() << "\n"
             << "rabbitmq-exchange: " << name << "\n";
        for (char const* queue : {"outbox", "results", "dsn", "reports", "refused", "success", "failure", "retry",
                                  "inbox", "local", "unroutable"})
            file << "rabbitmq-" << queue << ": " << name << "-" << queue << "\n";
        file << extra;
    }

    std::string log() const { return Testing::readFile(dir.file("app.log")); }
    std::size_t count(std::string const& text) const { return ::count(log(), text); }
    // an orderly stop (as a service manager's restart does it); its exit status
    int stop() {
        process->signal(SIGTERM);
        return process->wait(90);
    }

    // starts the server in the member's namespace; true once it has joined the cluster
    bool start() {
        if (!eventually(30, [&] { return ::access(dir.file("ready").c_str(), F_OK) == 0; })) return false;
        std::string ns = Testing::readFile(dir.file("ns"));
        ns.erase(ns.find_last_not_of('\n') + 1);
        std::string config = dir.file("config.txt");
        int status = -1;
        if (::access(dir.file("postvane.db").c_str(), F_OK) != 0) {
            Testing::capture(program + " --config-file " + config + " --repair-database 2>&1", &status);
            if (status != 0) return false;
            Testing::capture("/usr/bin/python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
                             "c.execute(\"insert into mtanames (ip, name) values (?, ?)\", (sys.argv[2], sys.argv[3])); "
                             "c.commit()' " +
                                 dir.file("postvane.db") + " " + ip_ + " mta" + std::to_string(number_) +
                                 ".accept.test 2>&1",
                             &status);
            if (status != 0) return false;
        }
        std::size_t joined = count("[Cluster] Connection re-established");
        process = std::make_unique<ServerTest::Process>(
            "/usr/bin/nsenter", std::vector<std::string>{"--net=" + ns, program, "--config-file", config});
        return eventually(90, [&] { return count("[Cluster] Connection re-established") > joined; });
    }

    Testing::TempDir dir;
    std::unique_ptr<ServerTest::Process> process;

private:
    std::string ip_;
    int number_;
    std::unique_ptr<ServerTest::Process> bridge_;
};

// documents for the peer of the domain (the accepting one, or the slow one of capa.test)
// whose only source IP is the one given
std::vector<std::string> sent(std::string const& prefix, int count, std::string const& ip,
                              std::string const& domain = "a1.test") {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string document = Acceptance::document(prefix + std::to_string(i), "user@" + domain, 512);
        document.pop_back();
        out.push_back(document + R"(, "ips": [")" + ip + R"("]})");
    }
    return out;
}

// the messages the peer took in sessions from each address, from the session given on
std::map<std::string, int> sources(Stage const& stage, std::size_t from) {
    std::map<std::string, int> out;
    auto all = Acceptance::sessions(stage);
    for (std::size_t i = from; i < all.size(); ++i)
        if (all[i].messages > 0) out[all[i].from] += all[i].messages;
    return out;
}

} // namespace

// Three servers, each in a network namespace of its own with its own sending address
// (A 127.0.0.2 in the test's namespace, B 127.0.0.3, C 127.0.0.4), on one broker. What
// A takes for B's address is delivered by B from that address, what it takes for C's by
// C, each message once; B killed while it delivers, and A while it forwards, each
// started again, lose nothing.
TEST(Cluster, MembersInTheirOwnNamespacesDeliverFromTheirOwnAddresses) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    // A owns no other member's address
    int status = -1;
    std::string output = Testing::capture(
        "ip addr del 127.0.0.3/32 dev lo && ip addr del 127.0.0.4/32 dev lo 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    Member b(stage, 2, "127.0.0.3"), c(stage, 3, "127.0.0.4");
    ASSERT_TRUE(stage.startServer("www-url: http://a.test:8485/\n")) << stage.serverErrors() << stage.log();
    ASSERT_TRUE(b.start()) << b.log() << (b.process ? b.process->err() : "");
    ASSERT_TRUE(c.start()) << c.log() << (c.process ? c.process->err() : "");
    // A has heard both announcements
    EXPECT_EQ(lines(stage.file("config.txt"), "--list-cluster", &status),
              (std::vector<std::string>{"http://a.test:8485/", "http://m2.test:8485/", "http://m3.test:8485/"}));

    for (auto const& [prefix, ip] : {std::pair<std::string, std::string>{"b", "127.0.0.3"}, {"c", "127.0.0.4"}}) {
        std::size_t from = Acceptance::sessions(stage).size(), before = stage.received().size();
        ASSERT_TRUE(stage.publish(sent(prefix, 20, ip)));
        EXPECT_TRUE(eventually(120, [&] { return stage.received().size() >= before + 20; }))
            << stage.queues() << stage.log() << b.log() << c.log();
        EXPECT_TRUE(eventually(30, [&] { return sources(stage, from)[ip] >= 20; }));
        EXPECT_EQ(sources(stage, from), (std::map<std::string, int>{{ip, 20}})) << prefix;
    }
    auto taken = stage.taken();
    EXPECT_EQ(taken.size(), 40u);
    for (auto const& entry : taken) EXPECT_EQ(entry.second, 1) << entry.first;

    // B killed while it delivers (to the slow peer), then started again: every message
    // arrives, some perhaps twice
    int const many = 200;
    std::size_t from = Acceptance::sessions(stage).size();
    ASSERT_TRUE(stage.publish(sent("k", many, "127.0.0.3", "capa.test")));
    auto killed = [&] {
        std::map<std::string, int> out;
        for (auto const& [id, times] : stage.taken())
            if (id[0] == 'k') out[id] = times;
        return out;
    };
    EXPECT_TRUE(eventually(120, [&] { return !killed().empty(); })) << stage.queues() << b.log();
    b.process->signal(SIGKILL);
    b.process->wait(30);
    std::size_t before = killed().size();
    ASSERT_TRUE(b.start()) << b.log();
    std::map<std::string, int> arrived;
    EXPECT_TRUE(eventually(180, [&] {
        arrived = killed();
        return arrived.size() >= std::size_t(many);
    })) << arrived.size() << " of " << many << "\n" << stage.queues() << b.log();
    int twice = 0;
    for (auto const& entry : arrived) twice += entry.second > 1;
    std::cout << "delivered " << arrived.size() << " of " << many << " across the kill (" << before
              << " before it), " << twice << " more than once\n";
    EXPECT_EQ(arrived.size(), std::size_t(many));
    for (auto const& [source, messages] : sources(stage, from)) EXPECT_EQ(source, "127.0.0.3") << messages;

    // A killed while it forwards, then started again: what it had not handed on stays
    // in its outbox and goes to B once A has heard B again; nothing is lost
    from = Acceptance::sessions(stage).size();
    ASSERT_TRUE(stage.publish(sent("f", many, "127.0.0.3", "capa.test")));
    auto forwarded = [&] {
        std::map<std::string, int> out;
        for (auto const& [id, times] : stage.taken())
            if (id[0] == 'f') out[id] = times;
        return out;
    };
    EXPECT_TRUE(eventually(60, [&] {
        auto [ready, unacknowledged] = stage.state("m2-outbox");
        return ready + unacknowledged > 0 || !forwarded().empty();
    })) << stage.queues() << stage.log();
    stage.stopServer(SIGKILL);
    before = forwarded().size();
    ASSERT_TRUE(stage.startServer("www-url: http://a.test:8485/\n")) << stage.serverErrors() << stage.log();
    EXPECT_TRUE(eventually(180, [&] {
        arrived = forwarded();
        return arrived.size() >= std::size_t(many);
    })) << arrived.size() << " of " << many << "\n" << stage.queues() << stage.log();
    twice = 0;
    for (auto const& entry : arrived) twice += entry.second > 1;
    std::cout << "delivered " << arrived.size() << " of " << many << " across the kill of the forwarder (" << before
              << " before it), " << twice << " more than once\n";
    EXPECT_EQ(arrived.size(), std::size_t(many));
    for (auto const& [source, messages] : sources(stage, from)) EXPECT_EQ(source, "127.0.0.3") << messages;

    for (auto* member : {&b, &c}) {
        member->process->signal(SIGTERM);
        EXPECT_EQ(member->process->wait(90), 0) << member->process->err();
    }
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

namespace {

// The stage's server A (127.0.0.2) and members B (127.0.0.3) and C (127.0.0.4) in
// network namespaces of their own, on one broker, all with the settings given.
struct Three {
    explicit Three(Stage& stage, std::string const& settings)
        : settings(settings), b(stage, 2, "127.0.0.3", settings), c(stage, 3, "127.0.0.4", settings) {}

    // starts all three; an empty text when they are up, else what went wrong
    std::string start(Stage& stage) {
        int status = -1;
        std::string output =
            Testing::capture("ip addr del 127.0.0.3/32 dev lo && ip addr del 127.0.0.4/32 dev lo 2>&1", &status);
        if (status != 0) return output;
        if (!startA(stage)) return "A: " + stage.serverErrors() + stage.log();
        if (!b.start()) return "B: " + b.log();
        if (!c.start()) return "C: " + c.log();
        return std::string();
    }
    bool startA(Stage& stage) { return stage.startServer("www-url: http://a.test:8485/\n" + settings); }

    std::string settings;
    Member b, c;
};

// documents for the accepting peer, for each of the three addresses in turn
std::vector<std::string> mixed(std::string const& prefix, int count) {
    static char const* const ips[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string document = Acceptance::document(prefix + std::to_string(i), "user@a1.test", 512);
        document.pop_back();
        out.push_back(document + R"(, "ips": [")" + ips[i % 3] + R"("]})");
    }
    return out;
}

// the final failures in the three members' failure queues, by id
std::map<std::string, std::string> failures(Stage& stage) {
    std::map<std::string, std::string> out;
    for (char const* queue : {"failure", "m2-failure", "m3-failure"})
        for (auto const& body : stage.drain(queue)) out[Tavolen::JSON::Parsed(body).value()["id"].str()] = body;
    return out;
}

} // namespace

// A rolling restart of a cluster in service, with the shipped cluster settings: each of
// the three members in turn stopped with SIGTERM and started again at once, while mail
// for all three addresses goes into every member's outbox; then one kept away for 30 s
// before its start. A member that leaves keeps its addresses at the others for a
// while, as it may be restarting, so their mail goes into its outbox meanwhile: nothing
// fails, and each message is delivered once, by the member that owns its address. Before
// that, a leave notice that anyone published for a running member changes nothing. The
// restarts come after the members have been up for over a minute, as members in service
// are.
TEST(ClusterRestart, EachMemberRestartedInTurnWithSigtermFailsNoMail) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    Three three(stage, "retry-interval: 2\n");
    std::string problem = three.start(stage);
    ASSERT_TRUE(problem.empty()) << problem;
    auto const up = std::chrono::steady_clock::now();
    Member& b = three.b;
    Member& c = three.c;

    int sent = 0;
    auto publish = [&](int count) {
        for (char const* queue : {"outbox", "m2-outbox", "m3-outbox"}) {
            std::string path = stage.file("round.jsonl");
            {
                std::ofstream out(path, std::ios::trunc);
                for (auto const& document : mixed(std::string(1, queue[1] == '2' ? 'b' : queue[1] == '3' ? 'c' : 'a') +
                                                      std::to_string(sent) + "-",
                                                  count))
                    out << document << "\n";
            }
            int status = -1;
            stage.client(std::string("publish ") + queue + " " + path, &status);
            if (status != 0) return false;
        }
        sent += 3 * count;
        return true;
    };
    ASSERT_TRUE(publish(9));
    EXPECT_TRUE(eventually(120, [&] { return stage.taken().size() >= std::size_t(sent); })) << stage.queues();

    // B's identifier, from its answer to a question on the exchange; then a leave notice
    // for it that B did not send, while its mail flows
    int status = -1;
    stage.client("bind spy cluster", &status);
    ASSERT_EQ(status, 0);
    std::ofstream(stage.file("hello.jsonl")) << R"({"hello": true})" << "\n";
    stage.client("announce cluster " + stage.file("hello.jsonl"), &status);
    std::string idB;
    ASSERT_TRUE(eventually(30, [&] {
        for (auto const& body : stage.drain("spy")) {
            Tavolen::JSON::Value record = Tavolen::JSON::Parsed(body).value();
            if (record["url"].type() == fjson_type_string && record["url"].str() == "http://m2.test:8485/")
                idB = record["id"].str();
        }
        return !idB.empty();
    }));
    std::ofstream(stage.file("forged.jsonl")) << R"({"id": ")" << idB << R"(", "close": true})" << "\n";
    stage.client("announce cluster " + stage.file("forged.jsonl"), &status);
    ASSERT_EQ(status, 0);
    while (Acceptance::since(up) < 65) {
        ASSERT_TRUE(publish(3));
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }

    // mail keeps coming while each member goes down and comes back
    std::atomic<bool> flowing{true};
    std::thread publisher([&] {
        while (flowing) {
            if (!publish(6)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(b.stop(), 0) << b.process->err();
    EXPECT_TRUE(b.start()) << b.log();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(c.stop(), 0) << c.process->err();
    EXPECT_TRUE(c.start()) << c.log();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    EXPECT_TRUE(three.startA(stage)) << stage.serverErrors() << stage.log();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // away for longer than a restart takes (an upgrade, a reboot)
    EXPECT_EQ(c.stop(), 0) << c.process->err();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    EXPECT_TRUE(c.start()) << c.log();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    flowing = false;
    publisher.join();

    std::map<std::string, std::string> failed;
    std::map<std::string, int> taken;
    EXPECT_TRUE(eventually(180, [&] {
        for (auto const& entry : failures(stage)) failed.insert(entry);
        taken = stage.taken();
        return taken.size() + failed.size() >= std::size_t(sent);
    })) << taken.size() << " of " << sent << " delivered\n" << stage.queues();
    std::cout << "delivered " << taken.size() << " of " << sent << " across the three restarts\n";
    EXPECT_EQ(failed.size(), 0u) << (failed.empty() ? "" : failed.begin()->second);
    EXPECT_EQ(taken.size(), std::size_t(sent));
    for (auto const& [id, times] : taken) EXPECT_EQ(times, 1) << id;
    // each from the address it names
    for (auto const& [from, messages] : sources(stage, 0))
        EXPECT_TRUE(from == "127.0.0.2" || from == "127.0.0.3" || from == "127.0.0.4") << from << " " << messages;
    for (auto* member : {&b, &c}) EXPECT_EQ(member->stop(), 0) << member->process->err();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

namespace {

// documents for the accepting peer, for each of the three addresses in turn, each tried
// again 5 s after a temporary failure (its own "retries": the servers keep the shipped
// retry-interval of 600 s)
std::vector<std::string> retried(std::string const& prefix, int count) {
    std::vector<std::string> out;
    for (auto const& document : mixed(prefix, count)) out.push_back(R"({"retries": 5, )" + document.substr(1));
    return out;
}

// publishes the documents into the queue through the broker client
bool into(Stage& stage, std::string const& queue, std::vector<std::string> const& documents) {
    std::string path = stage.file("into.jsonl");
    {
        std::ofstream out(path, std::ios::trunc);
        for (auto const& document : documents) out << document << "\n";
    }
    int status = -1;
    stage.client("publish " + queue + " " + path, &status);
    return status == 0;
}

} // namespace

// The whole cluster restarted at once (an upgrade run on every host, a power cut), with
// the shipped cluster settings, and one member back later than the other two, so that
// these take mail for its address before they can have heard it: they fail it for now
// only ("4.0.0 No matching source IP address available", tried again), since a member
// that has just started does not know what the members that do not run yet claimed,
// and hand it to the late member once it is back. All three stopped with SIGTERM, B back
// 11 s after A and C; then all three killed, B back 90 s after them. Each time a backlog
// waits in every member's outbox for all three addresses (300 messages), and more mail
// comes while B is away: none fails, each is delivered once, by the member that owns its
// address. Then, with all three up: a message whose only address no member has ever
// claimed is retried within the first hour after the start and fails at its deadline,
// or after its last attempt, and one whose address no member can own fails at once.
TEST(ClusterRestart, AWholeClusterRestartedWithOneMemberLateFailsNoMail) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    Three three(stage, "");
    std::string problem = three.start(stage);
    ASSERT_TRUE(problem.empty()) << problem;
    Member& b = three.b;
    Member& c = three.c;
    // every member knows the others: mail for each address goes out
    int sent = 0;
    for (char const* queue : {"outbox", "m2-outbox", "m3-outbox"}) {
        ASSERT_TRUE(into(stage, queue, retried(std::string("w") + queue[1] + "-", 6)));
        sent += 6;
    }
    ASSERT_TRUE(eventually(120, [&] { return stage.taken().size() >= std::size_t(sent); })) << stage.queues();

    std::map<std::string, std::string> failed;
    auto round = [&](int signum, int late, char prefix) {
        // nothing in flight (a message delivered and not yet acknowledged goes again
        // after a kill); then all three at once
        EXPECT_TRUE(eventually(60, [&] {
            for (char const* queue : {"outbox", "m2-outbox", "m3-outbox"})
                if (stage.state(queue) != std::make_pair(0L, 0L)) return false;
            return true;
        })) << stage.queues();
        b.process->signal(signum);
        c.process->signal(signum);
        int stopped = stage.stopServer(signum);
        int stoppedB = b.process->wait(90), stoppedC = c.process->wait(90);
        if (signum == SIGTERM) {
            EXPECT_EQ(stopped, 0) << stage.serverErrors();
            EXPECT_EQ(stoppedB, 0) << b.process->err();
            EXPECT_EQ(stoppedC, 0) << c.process->err();
        }
        // a backlog in every outbox, for all three addresses
        for (char const* queue : {"outbox", "m2-outbox", "m3-outbox"}) {
            ASSERT_TRUE(into(stage, queue, retried(std::string(1, prefix) + queue[1] + "-", 100)));
            sent += 100;
        }
        std::size_t temporaryA = count(Testing::readFile(stage.file("send.log")),
                                       " - 4.0.0 No matching source IP address available"),
                    temporaryC = count(Testing::readFile(c.dir.file("send.log")),
                                       " - 4.0.0 No matching source IP address available");
        ASSERT_TRUE(three.startA(stage)) << stage.serverErrors() << stage.log();
        ASSERT_TRUE(c.start()) << c.log();
        auto const up = std::chrono::steady_clock::now();
        // more mail while B is away
        std::this_thread::sleep_for(std::chrono::seconds(3));
        for (char const* queue : {"outbox", "m3-outbox"}) {
            ASSERT_TRUE(into(stage, queue, retried(std::string(1, prefix) + queue[1] + "-more-", 30)));
            sent += 30;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(late - Acceptance::since(up)));
        ASSERT_TRUE(b.start()) << b.log();

        std::map<std::string, int> taken;
        EXPECT_TRUE(eventually(180, [&] {
            for (auto const& entry : failures(stage)) failed.insert(entry);
            taken = stage.taken();
            return taken.size() + failed.size() >= std::size_t(sent);
        })) << taken.size() << " of " << sent << " delivered\n" << stage.queues();
        std::cout << "delivered " << taken.size() << " of " << sent << " with B back " << late << " s late\n";
        EXPECT_EQ(failed.size(), 0u) << (failed.empty() ? "" : failed.begin()->second);
        EXPECT_EQ(taken.size(), std::size_t(sent));
        for (auto const& [id, times] : taken) EXPECT_EQ(times, 1) << id;
        // A and C took mail for B's address while B was away, and tried it again
        EXPECT_GT(count(Testing::readFile(stage.file("send.log")), " - 4.0.0 No matching source IP address available"),
                  temporaryA);
        EXPECT_GT(count(Testing::readFile(c.dir.file("send.log")), " - 4.0.0 No matching source IP address available"),
                  temporaryC);
    };
    round(SIGTERM, 11, 't');
    round(SIGKILL, 90, 'k');
    for (auto const& [from, messages] : sources(stage, 0))
        EXPECT_TRUE(from == "127.0.0.2" || from == "127.0.0.3" || from == "127.0.0.4") << from << " " << messages;

    // An address no member has ever claimed, within the hour after the start: each try
    // fails for now, the message fails at its deadline (15 s), or after its last attempt
    // (2); one whose only address can be no member's fails at once
    auto nobody = [](std::string const& id, char const* extra, char const* ip) {
        std::string document = Acceptance::document(id, "user@a1.test", 512);
        return std::string(R"({"retries": 3, )") + extra + document.substr(1, document.size() - 2) + R"(, "ips": [")" +
               ip + R"("]})";
    };
    std::string const deadline = R"("maxdelivertime": ")" + Acceptance::date(std::time(nullptr) + 15) + R"(", )";
    auto const published = std::chrono::steady_clock::now();
    ASSERT_TRUE(into(stage, "outbox",
                     {nobody("expires", deadline.c_str(), "192.0.2.77"),
                      nobody("attempts", R"("maxattempts": 2, )", "192.0.2.78"), nobody("link", "", "fe80::1")}));
    Acceptance::Finals finals;
    EXPECT_TRUE(eventually(60, [&] {
        finals.take(stage);
        return finals.failure.size() >= 3;
    })) << stage.queues() << stage.log();
    EXPECT_LT(Acceptance::since(published), 45);
    struct Expected {
        char const* id;
        std::size_t temporary;
        char const* status;
        char const* description;
    };
    for (Expected const& e : std::vector<Expected>{{"expires", 0, "5.4.7", "Message expired before delivery"},
                                                   {"attempts", 2, "5.4.7", "attempts exhausted"},
                                                   {"link", 0, "5.0.0", "No matching source IP address available"}}) {
        ASSERT_EQ(finals.failure.count(e.id), 1u) << e.id;
        Tavolen::JSON::Value results = finals.failure[e.id]["results"];
        ASSERT_GE(results.size(), 1u) << finals.failure[e.id].str();
        if (e.temporary != 0) {
            EXPECT_EQ(results.size(), e.temporary + 1) << finals.failure[e.id].str();
        }
        if (std::string(e.id) == "expires") {
            EXPECT_GE(results.size(), 3u) << finals.failure[e.id].str();
        }
        for (std::size_t i = 0; i + 1 < results.size(); ++i)
            EXPECT_EQ(results.get(int(i))["status"].str(), "4.0.0") << finals.failure[e.id].str();
        Tavolen::JSON::Value last = results.get(int(results.size() - 1));
        EXPECT_EQ(last["status"].str(), e.status) << finals.failure[e.id].str();
        EXPECT_NE(last["description"].str().find(e.description), std::string::npos) << finals.failure[e.id].str();
    }
    // and nothing of the rounds went again meanwhile
    for (auto const& [id, times] : stage.taken()) EXPECT_EQ(times, 1) << id;
    for (auto* member : {&b, &c}) EXPECT_EQ(member->stop(), 0) << member->process->err();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

// Forged presence records of one address each, more than the count of members the
// others keep (4096), while the members run: B and C, which forward nothing, keep each
// other all the same (a flood of records seen once displaces no member with a live
// presence), and mail for each other's address goes out without a temporary failure. B
// is killed and started again at once (its old record is kept until its silence, so the
// count is full): the others take the new B in at once, in the place of a forged record,
// and the mail for B's address that A takes meanwhile is delivered, none failed. So
// with C stopped in order and started again.
TEST(ClusterRestart, ARestartedMemberGetsInPastForgedRecordsUpToTheBound) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    Three three(stage, "cluster-timeout: 5\nretry-interval: 2\nmax-delivertime: 90\n");
    std::string problem = three.start(stage);
    ASSERT_TRUE(problem.empty()) << problem;
    Member& b = three.b;
    // A forwards to both others: mail for their addresses is flowing
    ASSERT_TRUE(stage.publish(sent("w", 10, "127.0.0.3")));
    ASSERT_TRUE(stage.publish(sent("v", 10, "127.0.0.4")));
    ASSERT_TRUE(eventually(120, [&] { return stage.taken().size() >= 20; })) << stage.queues();

    // each member knows the two others and as many forged ones as make the bound, and
    // the forged ones past it take the places of forged ones
    {
        std::ofstream file(stage.file("forged.jsonl"));
        for (int i = 0; i < 4200; ++i)
            file << R"({"id": "forged-)" << i << R"(", "url": "http://forged.test/", "ips": {"10.9.)" << i / 256
                 << "." << i % 256 << R"(": null}})" << "\n";
    }
    int status = -1;
    std::string output = stage.client("announce cluster " + stage.file("forged.jsonl"), &status);
    ASSERT_EQ(status, 0) << output;
    std::this_thread::sleep_for(std::chrono::seconds(3));

    // B takes mail for C's address, C for B's: forwarded at once, no temporary failure
    auto into = [&](std::string const& queue, std::vector<std::string> const& documents) {
        {
            std::ofstream out(stage.file("into.jsonl"), std::ios::trunc);
            for (auto const& document : documents) out << document << "\n";
        }
        int done = -1;
        stage.client("publish " + queue + " " + stage.file("into.jsonl"), &done);
        return done == 0;
    };
    ASSERT_TRUE(into("m2-outbox", sent("x", 10, "127.0.0.4")));
    ASSERT_TRUE(into("m3-outbox", sent("y", 10, "127.0.0.3")));
    auto crossed = [&] {
        std::size_t n = 0;
        for (auto const& [id, times] : stage.taken()) n += id[0] == 'x' || id[0] == 'y';
        return n;
    };
    EXPECT_TRUE(eventually(60, [&] { return crossed() >= 20; })) << crossed() << " of 20\n" << stage.queues();
    for (Member* member : {&three.b, &three.c}) {
        std::string sendLog = Testing::readFile(member->dir.file("send.log"));
        EXPECT_EQ(count(sendLog, "No matching source IP address available"), 0u) << sendLog;
    }

    // The member stopped (killed or in order) and started again while A takes 30
    // messages for its address (their ids begin with the prefix): all are delivered
    // within the minute, none failed, and no member refused it for the count.
    auto restart = [&](Member& member, int signum, char prefix, std::string const& ip) {
        member.process->signal(signum);
        int status = member.process->wait(90);
        if (signum == SIGTERM) {
            EXPECT_EQ(status, 0) << member.process->err();
        }
        ASSERT_TRUE(stage.publish(sent(std::string(1, prefix), 30, ip)));
        ASSERT_TRUE(member.start()) << member.log();
        auto const restarted = std::chrono::steady_clock::now();
        std::map<std::string, std::string> failed;
        auto delivered = [&] {
            std::size_t n = 0;
            for (auto const& [id, times] : stage.taken()) n += id[0] == prefix;
            return n;
        };
        EXPECT_TRUE(eventually(60, [&] {
            for (auto const& entry : failures(stage)) failed.insert(entry);
            return delivered() >= 30 || !failed.empty();
        })) << delivered() << " of 30\n" << stage.queues() << member.log();
        std::cout << "delivered " << delivered() << " of 30 in " << Acceptance::since(restarted)
                  << " s after the restart\n";
        EXPECT_EQ(failed.size(), 0u) << (failed.empty() ? "" : failed.begin()->second);
        EXPECT_EQ(delivered(), 30u);
        std::string log = member.log();
        EXPECT_EQ(count(log, "Refused by the member at"), 0u) << log;
    };
    // B killed: its old record stays at the others until its silence, so the count is
    // full, and the new B takes the place of a forged record
    restart(b, SIGKILL, 'r', "127.0.0.3");
    // C stopped in order: its new record takes the place of the old one, which left
    Member& c = three.c;
    restart(c, SIGTERM, 's', "127.0.0.4");
    for (auto* member : {&b, &c}) EXPECT_EQ(member->stop(), 0) << member->process->err();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}
