// A message's life across every way it goes back to the broker, in the whole server:
// its deadline, its first "seen", its trace and its attempts stay those of its first
// taking when the delivery tree lets it go unprocessed (a domain's group split after a
// lookup, a rewrite added, a tag paused and lifted, a stop), when the delay queue of its
// retry is gone or refuses it, and when the member it is forwarded to does not confirm
// it. The documents carry no "maxdelivertime": the deadline is the one the first taking
// wrote.
#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "base/json/value.h"
#include "base/toolbox/datetime.h"
#include "stage.h"

using Acceptance::changeConfiguration;
using Acceptance::count;
using Acceptance::document;
using Acceptance::eventually;
using Acceptance::Finals;
using Acceptance::Stage;

namespace {

using Tavolen::JSON::Value;

// a date of the documents ("YYYY-MM-DD HH:MM:SS", UTC; a fraction is ignored) as seconds
// since the epoch (0: none)
double seconds(std::string const& date) {
    std::tm parts{};
    if (date.empty() || !::strptime(date.c_str(), "%Y-%m-%d %H:%M:%S", &parts)) return 0;
    return double(::timegm(&parts));
}

std::string text(Value const& value) { return value.type() == fjson_type_null ? std::string() : value.str(); }

// The final results whose life was not the one of their first taking, each with why: a
// "seen" outside [first, last] (the seconds in which the documents were first taken), a
// deadline other than "seen" plus the seconds, a last result before the deadline or more
// than 2 s after it, a trace that does not begin with its first taking (when traced).
std::string otherLives(std::map<std::string, Value> const& finals, double first, double last, double deadline,
                       bool traced) {
    std::string out;
    for (auto const& [id, final] : finals) {
        double seen = seconds(text(final["seen"])), until = seconds(text(final["maxdelivertime"]));
        auto const& results = final["results"];
        double ended = results.size() ? seconds(text(results.get(int(results.size()) - 1)["time"])) : 0;
        std::string why;
        if (seen < first || seen > last) why += " seen " + std::to_string(seen - first) + " s after the first";
        if (until - seen != deadline) why += " deadline " + std::to_string(until - seen) + " s after seen";
        if (ended < until || ended > until + 2) why += " ended " + std::to_string(ended - until) + " s after it";
        // ("seen" has whole seconds, cut; the trace's times are rounded to the millisecond,
        // so a taking in a second's last half millisecond shows as the next second there)
        if (traced) {
            double const began = Tavolen::Toolbox::DateTime(text(final["trace"].get(0)["time"]).c_str()).seconds();
            if (began < seen || began >= seen + 1.0005)
                why += " trace begins " + std::to_string(began - seen) + " s after seen: " + final["trace"].str();
        }
        if (!why.empty()) out += id + ":" + why + "\n";
    }
    return out;
}

// how many of the documents have more than one entry of the type in their trace: taken
// more than once ("consumed"), routed again in memory ("rerouted", at least once then)
std::size_t traced(std::map<std::string, Value> const& finals, char const* type, std::size_t more = 1) {
    std::size_t again = 0;
    for (auto const& [id, final] : finals) {
        auto const& trace = final["trace"];
        std::size_t taken = 0;
        for (std::size_t i = 0; i < trace.size(); ++i) taken += text(trace.get(int(i))["type"]) == type;
        again += taken > more;
    }
    return again;
}
std::size_t takenAgain(std::map<std::string, Value> const& finals) { return traced(finals, "consumed"); }
std::size_t rerouted(std::map<std::string, Value> const& finals) { return traced(finals, "rerouted", 0); }

// the traces of the documents taken again from the broker before their first attempt's
// result (handed back unattempted), empty when none was
std::string handedBack(std::map<std::string, Value> const& finals) {
    std::string out;
    for (auto const& [id, final] : finals) {
        auto const& trace = final["trace"];
        std::size_t taken = 0;
        for (std::size_t i = 0; i < trace.size() && text(trace.get(int(i))["type"]) != "result"; ++i)
            taken += text(trace.get(int(i))["type"]) == "consumed";
        if (taken > 1) out += id + ": " + trace.str() + "\n";
    }
    return out;
}

double wallClock() { return double(std::time(nullptr)); }

// Once every final result is in, a second copy of a message may still be on its way (a
// copy handed back beside an original the broker requeued): the outbox has to be empty,
// with nothing unacknowledged, and whatever came meanwhile joins the results.
void lookPast(Stage& stage, Finals& finals) {
    EXPECT_TRUE(eventually(20, [&] { return stage.state("outbox") == std::make_pair(0L, 0L); })) << stage.queues();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    finals.take(stage);
}

// the final results of that many documents, waited for (the seconds at most): every one a
// failure, none twice
Finals ended(Stage& stage, std::size_t expected, double seconds) {
    Finals finals;
    EXPECT_TRUE(eventually(seconds, [&] {
        finals.take(stage);
        return finals.size() >= expected;
    })) << finals.size() << "\n" << stage.queues();
    lookPast(stage, finals);
    EXPECT_EQ(finals.failure.size(), expected) << stage.queues();
    EXPECT_TRUE(finals.twice.empty());
    return finals;
}

std::vector<std::string> lines(std::string const& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

} // namespace

// 80 messages to a peer that never answers the end of their content, and 80 to one that
// reads it a byte every 2 s, 40 connections each (5 from each of the 8 sending
// addresses): each connection carries one and has one more handed ahead. The name server
// answers with TTL 0 and the answers are kept 3 s, so the domains are looked up again
// and again, and each new answer splits their group: what was handed ahead goes back to
// the broker. Each message still ends at the deadline of its first taking, within 2 s,
// with its first "seen" and its whole trace.
TEST(HandBack, HandedAheadMessagesKeepTheirLifeThroughGroupSplits) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    std::string rows;
    for (char const* domain : {"mute.test", "drip.test"})
        rows += std::string("insert into capacity (name, domain_maxconnections) values ('") + domain + "', 5);"
                "insert into capacity_rules (pool_id, localip, domain, capacity_id) values (-1, '', '" + domain +
                "', last_insert_rowid());";
    ASSERT_TRUE(stage.sql(rows)) << stage.problem();
    ASSERT_TRUE(stage.startServer("max-delivertime: 20\ndns-min-ttl: 3\nmessage-tracing: true\n"))
        << stage.serverErrors() << stage.log();
    std::vector<std::string> documents;
    for (int i = 0; i < 80; ++i) {
        documents.push_back(document("mute" + std::to_string(i), "u" + std::to_string(i) + "@mute.test", 1024));
        // more than the dripping peer's receive buffers hold
        documents.push_back(document("drip" + std::to_string(i), "u" + std::to_string(i) + "@drip.test", 65536));
    }
    double const first = wallClock();
    ASSERT_TRUE(stage.publish(documents));
    double const last = wallClock() + 2;
    Finals finals = ended(stage, documents.size(), 20 + 60);
    EXPECT_EQ(otherLives(finals.failure, first, last, 20, true), "");
    // (the splits did let messages go: some were routed again, in memory: none was taken
    // from the broker again)
    EXPECT_GE(rerouted(finals.failure), 1u);
    EXPECT_EQ(handedBack(finals.failure), "");
    EXPECT_TRUE(stage.received().empty());
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

namespace {

struct Failing {
    char const* name;
    // what becomes of the delay queues once the server has declared them
    char const* broker;
    bool remove;
};

class FailingDelayQueues : public ::testing::TestWithParam<Failing> {};

} // namespace

// A peer that answers 451, retries 4 s apart, a deadline of 20 s; the delay queues then
// deleted, or refusing every publish. No retry goes back to the outbox to be attempted
// again at once: each keeps its wait (the server declares deleted delay queues again, and
// keeps a wait that no delay queue takes), its attempts come 4 s apart, the last result
// comes at its deadline, and "maxattempts" counts the attempts of every round.
TEST_P(FailingDelayQueues, RetriesKeepTheirWaitAndTheirDeadline) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer("max-delivertime: 20\nretry-interval: 4\n")) << stage.serverErrors() << stage.log();
    std::string output;
    if (GetParam().remove) {
        for (int wait = 1; wait <= 1024; wait *= 2) {
            char name[32];
            std::snprintf(name, sizeof name, "outbox+%04d", wait);
            ASSERT_EQ(stage.brokerScript(std::string("ctl delete_queue ") + name, &output), 0) << output;
        }
    } else {
        ASSERT_EQ(stage.brokerScript(std::string("ctl set_policy refusing '^outbox\\+' ") + GetParam().broker +
                                         " --apply-to queues",
                                     &output),
                  0)
            << output;
    }
    std::vector<std::string> documents;
    for (int i = 0; i < 5; ++i) {
        documents.push_back(document("plain" + std::to_string(i), "p" + std::to_string(i) + "@tempfail.test", 1024));
        std::string counted = document("three" + std::to_string(i), "t" + std::to_string(i) + "@tempfail.test", 1024);
        documents.push_back(R"({"maxattempts": 3, )" + counted.substr(1));
    }
    double const first = wallClock();
    ASSERT_TRUE(stage.publish(documents));
    double const last = wallClock() + 2;
    Finals finals = ended(stage, documents.size(), 20 + 60);
    std::map<std::string, Value> plain, three;
    for (auto const& [id, final] : finals.failure) (id.rfind("plain", 0) == 0 ? plain : three)[id] = final;
    EXPECT_EQ(otherLives(plain, first, last, 20, false), "");
    for (auto const& [id, final] : finals.failure) {
        // one result per attempt, each 4 s (at least 3 s) after the one before, and the
        // final one (expired, or attempts exhausted) after them
        auto const& results = final["results"];
        ASSERT_GE(results.size(), 2u) << id;
        std::size_t const attempts = results.size() - 1;
        for (std::size_t i = 1; i < attempts; ++i)
            EXPECT_GE(seconds(text(results.get(int(i))["time"])) - seconds(text(results.get(int(i - 1))["time"])), 3)
                << id << "\n" << results.str();
        std::string ending = text(results.get(int(attempts))["description"]);
        if (three.count(id)) {
            EXPECT_EQ(attempts, 3u) << id << "\n" << results.str();
            EXPECT_NE(ending.find("attempts exhausted"), std::string::npos) << id << ": " << ending;
        } else {
            EXPECT_LE(attempts, 6u) << id << "\n" << results.str();
            EXPECT_NE(ending.find("expired"), std::string::npos) << id << ": " << ending;
        }
    }
    // the peer saw those attempts, not one every few milliseconds
    std::size_t tries = 0;
    for (auto const& session : Acceptance::sessions(stage))
        tries += session.listener.find("127.0.0.11") != std::string::npos;
    EXPECT_LE(tries, 5u * 6 + 5u * 3) << tries;
    if (GetParam().remove) {
        EXPECT_NE(stage.log().find("the delay queues are declared again"), std::string::npos);
    }
    // each kept wait is offered to the delay queues after a back-off, not at broker pace
    // (the count is logged at the first refusal and every 1000th)
    EXPECT_EQ(count(stage.log(), "refused 1000 publishes of waiting messages"), 0u);
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

INSTANTIATE_TEST_SUITE_P(
    Retry, FailingDelayQueues,
    ::testing::Values(Failing{"Deleted", "", true},
                      Failing{"Refusing", R"('{"max-length": 0, "overflow": "reject-publish"}')", false}),
    [](auto const& info) { return std::string(info.param.name); });

// 40 messages waiting for a name server that never answers (half of them tagged "t1"),
// a deadline of 25 s: an unrelated rewrite rule added, a pause of tag "t1" made and
// lifted, and the server stopped with SIGTERM and started again. Every change sends what
// the tree holds back to the broker; each message still ends at the deadline of its first
// taking, within 2 s, with its first "seen" and its whole trace.
TEST(HandBack, WaitingMessagesKeepTheirLifeThroughRewritesPausesAndARestart) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    std::string const settings = "max-delivertime: 25\ndatabase-ttl: 1\nmessage-tracing: true\n";
    ASSERT_TRUE(stage.startServer(settings)) << stage.serverErrors() << stage.log();
    std::vector<std::string> documents;
    for (int i = 0; i < 40; ++i) {
        std::string text = document("w" + std::to_string(i), "u" + std::to_string(i) + "@slowdns.test", 1024);
        documents.push_back(R"({"tags": ["t)" + std::to_string(i % 2) + R"("], )" + text.substr(1));
    }
    double const first = wallClock();
    ASSERT_TRUE(stage.publish(documents));
    double const last = wallClock() + 2;
    ASSERT_TRUE(eventually(20, [&] { return stage.state("outbox") == std::make_pair(0L, 40L); })) << stage.queues();
    ASSERT_TRUE(changeConfiguration(stage, "insert into rewrite_triggers (name, domain) values ('unrelated', 'a1.test');"
                                           "insert into rewrite_actions (trigger_id, action, value) values "
                                           "(last_insert_rowid(), 'addtag', '{\"tag\": \"x\"}');"))
        << stage.problem();
    ASSERT_TRUE(changeConfiguration(stage, "insert into paused (server, localip, target, tag, expire) values "
                                           "(0, '', '', 't1', 0);"))
        << stage.problem();
    ASSERT_TRUE(changeConfiguration(stage, "delete from paused;")) << stage.problem();
    ASSERT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
    ASSERT_TRUE(stage.startServer(settings)) << stage.serverErrors() << stage.log();
    Finals finals = ended(stage, documents.size(), 25 + 60);
    EXPECT_EQ(otherLives(finals.failure, first, last, 25, true), "");
    // the rewrite and the pause let them go in memory; the restart had each taken again
    EXPECT_EQ(rerouted(finals.failure), documents.size());
    EXPECT_EQ(takenAgain(finals.failure), documents.size());
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

// A member announces the address the messages are sent from, and its outbox refuses
// every publish (what it refuses lands in "forwards", so that the test sees each try).
// The copy the server forwards carries the deadline, wall-clock mark, next attempt and
// priority of the server's own copies; when the member does not confirm it, the message
// is not forwarded again at once but goes back to this server's outbox with its life,
// to be routed again after a minute (never past its deadline): each is forwarded once
// here, and ends at its first deadline.
TEST(HandBack, AnUnconfirmedForwardKeepsTheDeadline) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    int status = -1;
    for (char const* queue : {"member-outbox", "forwards"}) {
        stage.client(std::string("declare ") + queue, &status);
        ASSERT_EQ(status, 0) << queue;
    }
    std::string output;
    ASSERT_EQ(stage.brokerScript("ctl set_policy refusing '^member-outbox$' '{\"max-length\": 0, \"overflow\": "
                                 "\"reject-publish-dlx\", \"dead-letter-exchange\": \"\", \"dead-letter-routing-key\": "
                                 "\"forwards\"}' --apply-to queues",
                                 &output),
              0)
        << output;
    std::string record = R"({"id": "member-b", "ips": {"192.0.2.33": "b.accept.test"}, "amqp": ")" + stage.url() +
                         R"(", "verify": false, "exchange": "", "outbox": "member-outbox", "url": "http://b.test/"})";
    std::ofstream(stage.file("record.jsonl")) << record << "\n";
    ASSERT_TRUE(stage.startServer("max-delivertime: 20\n")) << stage.serverErrors() << stage.log();
    ASSERT_TRUE(eventually(60, [&] { return count(stage.log(), "[Cluster] Connection re-established") > 0; }));
    stage.client("announce cluster " + stage.file("record.jsonl"), &status);
    ASSERT_EQ(status, 0);
    std::vector<std::string> documents;
    for (int i = 0; i < 5; ++i) {
        std::string text = document("f" + std::to_string(i), "user@accept.test", 512);
        documents.push_back(R"({"ips": ["192.0.2.33"], "priority": 3, )" + text.substr(1));
    }
    double const first = wallClock();
    ASSERT_TRUE(stage.publish(documents));
    double const last = wallClock() + 2;
    Finals finals = ended(stage, documents.size(), 20 + 60);
    EXPECT_EQ(otherLives(finals.failure, first, last, 20, false), "");
    std::map<std::string, int> tries;
    for (auto const& line : lines(stage.client("properties forwards"))) {
        Tavolen::JSON::Parsed copy(line);
        auto const& forwarded = copy.value();
        std::string id = text(forwarded["body"]["id"]);
        ++tries[id];
        auto const& headers = forwarded["headers"];
        // (rounded up from the instant that the date gives in whole seconds)
        double const deadline = seconds(text(forwarded["body"]["maxdelivertime"]));
        EXPECT_GE(double(headers["x-deadline"].numeric()), deadline) << forwarded.str();
        EXPECT_LE(double(headers["x-deadline"].numeric()), deadline + 1) << forwarded.str();
        EXPECT_FALSE(text(headers["x-clock"]).empty()) << forwarded.str();
        EXPECT_EQ(text(headers["domain"]), "accept.test") << forwarded.str();
        EXPECT_EQ(forwarded["priority"].numeric(), 3) << forwarded.str();
        EXPECT_LE(double(forwarded["timestamp"].numeric()), last) << forwarded.str();
        EXPECT_GE(double(forwarded["timestamp"].numeric()), first - 1) << forwarded.str();
    }
    EXPECT_EQ(tries.size(), documents.size());
    for (auto const& [id, forwards] : tries) EXPECT_EQ(forwards, 1) << id;
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

// 10 messages waiting for a name server that never answers, a deadline of 15 s, and 800
// messages to a peer that takes one every half second on each connection (2 a sending
// address): the prefetch of 30 takes 20 of them, the others wait in the outbox. An
// unrelated rewrite rule added lets the waiting 10 go: they are routed again in memory,
// not queued behind the outbox's backlog (some 25 s of it), and end at their first
// deadline, within 2 s.
TEST(HandBack, MessagesLetGoByAChangeDoNotQueueBehindTheOutbox) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_TRUE(stage.sql("insert into capacity (name, domain_maxconnections) values ('capa', 2);"
                          "insert into capacity_rules (pool_id, localip, domain, capacity_id) values (-1, '', "
                          "'capa.test', last_insert_rowid());"))
        << stage.problem();
    ASSERT_TRUE(stage.startServer("max-delivertime: 15\ndatabase-ttl: 1\nrabbitmq-qos: 30\nmessage-tracing: true\n"))
        << stage.serverErrors() << stage.log();
    std::vector<std::string> waiting, backlog;
    for (int i = 0; i < 10; ++i)
        waiting.push_back(document("w" + std::to_string(i), "u" + std::to_string(i) + "@slowdns.test", 512));
    // (the backlog has time enough: only the waiting ones must end at 15 s)
    std::string const later = Acceptance::date(std::time(nullptr) + 300);
    for (int i = 0; i < 800; ++i) {
        std::string text = document("b" + std::to_string(i), "u" + std::to_string(i) + "@capa.test", 512);
        backlog.push_back(R"({"maxdelivertime": ")" + later + R"(", )" + text.substr(1));
    }
    double const first = wallClock();
    ASSERT_TRUE(stage.publish(waiting));
    ASSERT_TRUE(stage.publish(backlog));
    double const last = wallClock() + 2;
    ASSERT_TRUE(eventually(20, [&] { return stage.state("outbox").second == 30; })) << stage.queues();
    ASSERT_TRUE(changeConfiguration(stage, "insert into rewrite_triggers (name, domain) values ('unrelated', 'a1.test');"
                                           "insert into rewrite_actions (trigger_id, action, value) values "
                                           "(last_insert_rowid(), 'addtag', '{\"tag\": \"x\"}');"))
        << stage.problem();
    Finals finals;
    EXPECT_TRUE(eventually(180, [&] {
        finals.take(stage);
        return finals.size() >= waiting.size() + backlog.size();
    })) << finals.size() << "\n" << stage.queues();
    lookPast(stage, finals);
    EXPECT_EQ(finals.failure.size(), waiting.size());
    EXPECT_EQ(finals.success.size(), backlog.size());
    EXPECT_TRUE(finals.twice.empty());
    EXPECT_EQ(otherLives(finals.failure, first, last, 15, true), "");
    EXPECT_EQ(rerouted(finals.failure), waiting.size());
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

// Every delay queue refusing, a prefetch of 3 and a broker consumer_timeout of 60 s: 5
// messages to a peer that answers 451, retried every 30 s up to their deadline of 75 s,
// wait here, unacknowledged, for want of a delay queue. They take no slot of the prefetch
// that other mail needs (5 more messages go at once), none of their deliveries stays
// unacknowledged long enough for the broker to end the consumer, and each is attempted
// once a cycle, every attempt in its results.
TEST(KeptRetries, HoldNoOtherMailAndOutliveAConsumerTimeout) {
    // (a broker of its own: the timeout is the whole broker's)
    Stage stage(Acceptance::Broker::own);
    ASSERT_TRUE(stage.ready()) << stage.problem();
    std::string output;
    ASSERT_EQ(stage.brokerScript("ctl eval 'application:set_env(rabbit, consumer_timeout, 60000).'", &output), 0)
        << output;
    ASSERT_TRUE(stage.startServer("max-delivertime: 75\nretry-interval: 30\nrabbitmq-qos: 3\n"))
        << stage.serverErrors() << stage.log();
    ASSERT_EQ(stage.brokerScript("ctl set_policy refusing '^outbox\\+' '{\"max-length\": 0, \"overflow\": "
                                 "\"reject-publish\"}' --apply-to queues",
                                 &output),
              0)
        << output;
    std::vector<std::string> failing, other;
    for (int i = 0; i < 5; ++i) {
        failing.push_back(document("f" + std::to_string(i), "f" + std::to_string(i) + "@tempfail.test", 1024));
        other.push_back(document("o" + std::to_string(i), "o" + std::to_string(i) + "@a1.test", 1024));
    }
    auto attempted = [&] {
        std::size_t tries = 0;
        for (auto const& session : Acceptance::sessions(stage))
            tries += session.listener.find("127.0.0.11") != std::string::npos;
        return tries;
    };
    ASSERT_TRUE(stage.publish(failing));
    ASSERT_TRUE(eventually(20, [&] { return attempted() >= failing.size(); })) << attempted() << stage.queues();
    // (their retries are kept by now: the delay queues refused them)
    ASSERT_TRUE(eventually(10, [&] { return count(stage.log(), "publishes of waiting messages") > 0; }))
        << stage.log();
    auto const sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(stage.publish(other));
    Finals finals;
    EXPECT_TRUE(eventually(10, [&] {
        finals.take(stage);
        return finals.success.size() >= other.size();
    })) << stage.queues();
    EXPECT_LT(Acceptance::since(sent), 10) << "(within a second on an idle machine)";
    EXPECT_TRUE(eventually(75 + 30, [&] {
        finals.take(stage);
        return finals.size() >= failing.size() + other.size();
    })) << finals.size() << "\n" << stage.queues() << stage.serverErrors() << stage.log();
    lookPast(stage, finals);
    EXPECT_TRUE(finals.twice.empty());
    ASSERT_EQ(finals.failure.size(), failing.size());
    std::size_t attempts = 0;
    for (auto const& [id, final] : finals.failure) {
        // an attempt at 0, 30 and 60 s, and the end at the deadline
        auto const& results = final["results"];
        ASSERT_GE(results.size(), 2u) << id;
        attempts += results.size() - 1;
        EXPECT_EQ(results.size(), 4u) << id << "\n" << results.str();
        for (std::size_t i = 1; i + 1 < results.size(); ++i)
            EXPECT_GE(seconds(text(results.get(int(i))["time"])) - seconds(text(results.get(int(i - 1))["time"])), 25)
                << id << "\n" << results.str();
    }
    // each attempt tries at most each of the 8 sending addresses once (a 451 of the
    // recipient may move on to the next), none is made again at broker pace
    EXPECT_LE(attempted(), attempts * 8);
    EXPECT_EQ(count(stage.log(), "RabbitMQ error"), 0u) << stage.log();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

// 300 messages waiting for a name server that never answers; SIGTERM, and a kill -9 a
// moment later while the stop hands them back to the outbox (one publisher, at most 5
// copies awaiting the broker's confirm). Every message is in the outbox after the kill,
// and twice at most those that were in a move then: the copies written and not yet
// confirmed, and those confirmed whose delivery was not acknowledged yet (the consumer
// gathers acknowledgements for up to 10 ms); never all of them.
TEST(HandBack, AKillDuringTheHandBacksOfAStopLeavesTwiceOnlyWhatWasInAMove) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer("max-delivertime: 600\nrabbitmq-throttle: 5\nrabbitmq-publishers: 1\n"))
        << stage.serverErrors() << stage.log();
    std::vector<std::string> documents;
    for (int i = 0; i < 300; ++i)
        documents.push_back(document("k" + std::to_string(i), "u" + std::to_string(i) + "@slowdns.test", 512));
    ASSERT_TRUE(stage.publish(documents));
    ASSERT_TRUE(eventually(30, [&] { return stage.state("outbox") == std::make_pair(0L, 300L); })) << stage.queues();
    ASSERT_EQ(::kill(stage.serverPid(), SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stage.stopServer(SIGKILL);
    std::map<std::string, int> copies;
    for (auto const& body : stage.drain("outbox")) ++copies[Tavolen::JSON::Parsed(body).value()["id"].str()];
    std::size_t twice = 0;
    for (auto const& [id, n] : copies) twice += n - 1;
    EXPECT_EQ(copies.size(), documents.size());
    EXPECT_LE(twice, 60u);
}

// 40 messages waiting for a name server that never answers; the broker's memory alarm
// raised, the server stopped (SIGTERM): their copies wait unwritten for the alarm. The
// consumer's connection is then closed (the broker has the deliveries back, and the
// server ends), and the alarm lifted at once: no copy is written after its consumer
// has gone, and each message is in the outbox once.
TEST(HandBack, CopiesHeldByAnAlarmAreNotWrittenOnceTheConsumerHasGone) {
    // (a broker of its own: the alarm stops the whole broker's publishers)
    Stage stage(Acceptance::Broker::own);
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer("max-delivertime: 600\n")) << stage.serverErrors() << stage.log();
    std::vector<std::string> documents;
    for (int i = 0; i < 40; ++i)
        documents.push_back(document("a" + std::to_string(i), "u" + std::to_string(i) + "@slowdns.test", 512));
    ASSERT_TRUE(stage.publish(documents));
    ASSERT_TRUE(eventually(30, [&] { return stage.state("outbox") == std::make_pair(0L, 40L); })) << stage.queues();
    // the connection of the outbox's consumer, by its channel
    std::string consumers, channels, output;
    ASSERT_EQ(stage.brokerScript("ctl list_consumers --no-table-headers queue_name channel_pid", &consumers), 0);
    ASSERT_EQ(stage.brokerScript("ctl list_channels --no-table-headers pid connection", &channels), 0);
    std::string channel, connection;
    for (auto const& row : Testing::tabRows(consumers))
        if (row.size() == 2 && row[0] == "outbox") channel = row[1];
    for (auto const& row : Testing::tabRows(channels))
        if (row.size() == 2 && row[0] == channel) connection = row[1];
    ASSERT_FALSE(connection.empty()) << consumers << channels;
    ASSERT_EQ(stage.brokerScript("ctl set_vm_memory_high_watermark 0", &output), 0) << output;
    ASSERT_EQ(::kill(stage.serverPid(), SIGTERM), 0);
    ASSERT_TRUE(eventually(20, [&] { return count(stage.log(), "broker blocks publishing") > 0; })) << stage.log();
    ASSERT_EQ(stage.brokerScript("ctl close_connection '" + connection + "' 'closed by the test'", &output), 0)
        << output;
    ASSERT_EQ(stage.brokerScript("ctl set_vm_memory_high_watermark 0.4", &output), 0) << output;
    stage.waitServer(30);
    std::map<std::string, int> copies;
    EXPECT_TRUE(eventually(10, [&] { return stage.state("outbox") == std::make_pair(40L, 0L); })) << stage.queues();
    for (auto const& body : stage.drain("outbox")) ++copies[Tavolen::JSON::Parsed(body).value()["id"].str()];
    EXPECT_EQ(copies.size(), documents.size());
    for (auto const& [id, n] : copies) EXPECT_EQ(n, 1) << id;
}
