// The outbox message: what the document becomes, the identifier, attempt numbering,
// assignment of the mail message, and the hand-back to a recording source (acknowledge
// or reject, reschedule, park, cluster hand-over, final clean-up without secrets).
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <string>
#include "base/json/value.h"
#include "base/toolbox/datetime.h"
#include "email/message/clockmark.h"
#include "email/message/extracted.h"
#include "email/message/message.h"
#include "email/message/utf8.h"
#include "mail/message.h"
#include "mime/object.h"
#include "emailsettings.h"

using Tavolen::JSON::Parsed;
using Tavolen::JSON::Value;

namespace {

using Options = std::map<std::string, std::string>;

constexpr double taken = 1700000000.5;  // 2023-11-14 22:13:20.5

struct Fixture {
    explicit Fixture(Options const& options = {}) : settings(options) {}

    std::shared_ptr<Email::Message> make(char const* json, double time = taken, unsigned long tag = 7) {
        return std::make_shared<Email::Message>(&handler, settings.rabbit(), settings.email(), time,
                                                Parsed(json).value(), tag, 3);
    }

    EmailTest::Settings settings;
    EmailTest::RecordingHandler handler;
};

TEST(Message, MinimalDocumentIsCompleted) {
    Fixture f;
    auto message = f.make(R"({"recipient": "user@example.com"})");
    Value document = message->document();
    EXPECT_EQ(document.get("results").str(), "[ ]");
    EXPECT_EQ(document.get("nextattempt").str(), "{ }");
    EXPECT_STREQ(document.get("maxdelivertime").c_str(), "2023-11-15 22:13:20");
    EXPECT_STREQ(document.get("seen").c_str(), "2023-11-14 22:13:20");
    std::string id = document.get("message-id").c_str();
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(id.back(), '=');
    EXPECT_EQ(message->results().attempt(), 1u);
    EXPECT_FALSE(message->seen());
    EXPECT_TRUE(message->recipient().valid());
    EXPECT_FALSE(message->envelope().valid());
    EXPECT_EQ(message->trace(), nullptr);
    EXPECT_DOUBLE_EQ(message->deadline(), taken + 86400);
    EXPECT_EQ(message->priority(), 3);
    EXPECT_EQ(message->security().value(), 1);
    EXPECT_EQ(message->maxAttempts(), 0);
}

// "tags" given as one string is a list of one tag in the document every reader gets (the
// page's log download showed "tags": null for it, and its tag filter found none)
TEST(Message, TagsAsOneStringAreAListOfOne) {
    Fixture f;
    auto one = f.make(R"({"recipient": "user@example.com", "tags": "news"})")->document().get("tags");
    ASSERT_EQ(one.type(), fjson_type_array);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_STREQ(one.get(0).c_str(), "news");
    auto list = f.make(R"({"recipient": "user@example.com", "tags": ["a", "b"]})")->document().get("tags");
    ASSERT_EQ(list.type(), fjson_type_array);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_FALSE(f.make(R"({"recipient": "user@example.com"})")->document().contains("tags"));
}

TEST(Message, DocumentMembers) {
    Fixture f(Options{{"smtp-default-ips", "192.0.2.7"}, {"max-attempts", "5"}});
    struct Case {
        char const* json;
        std::function<void(Email::Message&)> check;
    };
    Case const cases[] = {
        {R"({"mime": null, "body": "text"})",
         [](Email::Message& m) { EXPECT_EQ(m.content().type(), fjson_type_null); }},
        {R"({"body": "text"})", [](Email::Message& m) { EXPECT_STREQ(m.content().c_str(), "text"); }},
        // a received text that is not UTF-8 comes in base64 only: its bytes are the MIME
        {R"({"mime-base64": "U3ViamVjdDogeA0KDQpjYWbpDQo="})",
         [](Email::Message& m) {
             EXPECT_EQ(m.content().str(), "Subject: x\r\n\r\ncaf\xe9\r\n");
             EXPECT_FALSE(m.document().contains("mime-base64"));
         }},
        {R"({"pool": "p1"})",
         [](Email::Message& m) {
             EXPECT_EQ(m.ips().size(), 0u);
             EXPECT_STREQ(m.pool(), "p1");
         }},
        {R"({})",
         [](Email::Message& m) {
             ASSERT_EQ(m.ips().size(), 1u);
             EXPECT_EQ(m.ips()[0], DNS::Ip("192.0.2.7"));
             EXPECT_EQ(m.pool(), nullptr);
         }},
        {R"({"ips": [], "pool": "p1"})", [](Email::Message& m) { EXPECT_EQ(m.ips().size(), 0u); }},
        {R"({"tracing": "yes"})",
         [](Email::Message& m) {
             ASSERT_NE(m.trace(), nullptr);
             EXPECT_EQ(m.document().get("trace").str(), "[ ]");
         }},
        {R"({"tracing": "no"})", [](Email::Message& m) { EXPECT_EQ(m.trace(), nullptr); }},
        {R"({"tracing": 0})", [](Email::Message& m) { EXPECT_EQ(m.trace(), nullptr); }},
        {R"({"maxdelivertime": "soon"})",
         [](Email::Message& m) {
             EXPECT_GE(m.deadline(), double(std::time(nullptr) - 5));
             EXPECT_STREQ(m.document().get("maxdelivertime").c_str(), "soon");
         }},
        {R"({"maxdelivertime": null})",
         [](Email::Message& m) {
             EXPECT_STREQ(m.document().get("maxdelivertime").c_str(), "2023-11-15 22:13:20");
         }},
        {R"({"message-id": null})",
         [](Email::Message& m) { EXPECT_EQ(std::strlen(m.document().get("message-id").c_str()), 12u); }},
        {R"({"message-id": "mine", "seen": "2020-01-01 00:00:00"})",
         [](Email::Message& m) {
             EXPECT_STREQ(m.document().get("message-id").c_str(), "mine");
             EXPECT_STREQ(m.document().get("seen").c_str(), "2020-01-01 00:00:00");
             EXPECT_TRUE(m.seen());
         }},
        {R"({"message-id": 12})", [](Email::Message& m) { EXPECT_EQ(m.document().get("message-id").numeric(), 12); }},
        {R"({"priority": "9", "keepbody": 1, "force": "", "security": "VERIFIED", "maxattempts": 2})",
         [](Email::Message& m) {
             EXPECT_EQ(m.priority(), 9);
             EXPECT_TRUE(m.keepmime());
             // a string flag is one of the on/off words: "" is none of them, so off
             EXPECT_FALSE(m.force());
             EXPECT_EQ(m.security().value(), 3);
             EXPECT_EQ(m.maxAttempts(), 2);
         }},
        {R"({"force": "false", "keepmime": "no", "inlinecss": "Yes", "tracing": "off"})",
         [](Email::Message& m) {
             EXPECT_FALSE(m.force());
             EXPECT_FALSE(m.keepmime());
             EXPECT_TRUE(m.inlinecss());
         }},
        {R"({"force": "1", "keepbody": "on", "inlinecss": "0"})",
         [](Email::Message& m) {
             EXPECT_TRUE(m.force());
             EXPECT_TRUE(m.keepmime());
             EXPECT_FALSE(m.inlinecss());
         }},
        {R"({"maxattempts": null, "results": "x", "nextattempt": 5, "envelope": 7})",
         [](Email::Message& m) {
             EXPECT_EQ(m.maxAttempts(), 0);
             EXPECT_EQ(m.document().get("results").str(), "[ ]");
             EXPECT_EQ(m.document().get("nextattempt").str(), "{ }");
             EXPECT_FALSE(m.envelope().valid());
         }},
        {R"({"recipient": "no address", "envelope": "s@example.com", "dkim": {"domain": "d"}})",
         [](Email::Message& m) {
             EXPECT_FALSE(m.recipient().valid());
             EXPECT_TRUE(m.envelope().valid());
             EXPECT_EQ(m.keys().entries().size(), 1u);
         }},
        {R"({"extracted": {}})", [](Email::Message& m) { EXPECT_TRUE(m.validated()); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto message = f.make(c.json);
        c.check(*message);
    }
}

TEST(Message, ConstructionErrors) {
    Fixture strict;
    for (char const* json : {"[]", "\"text\"", "null", "5"}) {
        try {
            strict.make(json);
            ADD_FAILURE() << json;
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), "message document is not a JSON object");
        }
    }
    // a lenient recipient that does not parse stops the message
    Fixture lenient(Options{{"validate-recipient", "loose"}});
    EXPECT_THROW(lenient.make(R"({"recipient": "nobody"})"), std::runtime_error);
    EXPECT_NO_THROW(lenient.make(R"({"recipient": "no body@example.com"})"));
    EXPECT_TRUE(lenient.handler.calls.size() == 1 && lenient.handler.calls[0] == "reject 7");
    std::string tooLong = R"({"smarthost": {"hostname": "\u00fc)" + std::string(70, 'a') + R"(.example"}})";
    EXPECT_THROW(strict.make(tooLong.c_str()), std::exception);
    // nothing was made, so nothing is acknowledged or rejected
    EXPECT_TRUE(strict.handler.calls.empty());
}

TEST(Message, Identifier) {
    // a second of its own for this test: the counter is shared by the process
    double time = 1420070400 + 2000000000.0 + 0.9;
    Email::Identifier first(0x12345AB, time);
    Email::Identifier second(0x12345AB, time + 0.05);
    EXPECT_EQ(first.number() >> 32, 2000000000u);
    EXPECT_EQ((first.number() >> 24) & 0xff, 0xABu);
    EXPECT_EQ(first.number() & 0xffffff, 0u);
    EXPECT_EQ(second.number() & 0xffffff, 1u);
    Email::Identifier next(0x12345AB, time + 1);
    EXPECT_EQ(next.number() & 0xffffff, 0u);
    EXPECT_EQ(next.number() >> 32, 2000000001u);
    EXPECT_EQ(Email::Identifier::encode(0x0102030405060708ull), "CAcGBQQDAgE=");
    EXPECT_EQ(first.str(), Email::Identifier::encode(first.number()));

    // threads taking identifiers in one second never share one
    std::set<std::uint64_t> seen;
    std::mutex lock;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::vector<std::uint64_t> mine;
            for (int i = 0; i < 500; ++i) mine.push_back(Email::Identifier(1, time + 2).number());
            std::lock_guard<std::mutex> guard(lock);
            seen.insert(mine.begin(), mine.end());
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(Message, AttemptNumbering) {
    Fixture f;
    // one result of attempt 3 recorded at 22:08:20 (300 s before taking)
    std::string results =
        R"("results": [{"attempt": 3, "time": "2023-11-14 22:08:20", "from": "192.0.2.1", "to": "198.51.100.1"}])";
    struct {
        char const* nextattempt;
        std::uint64_t attempt;
        std::size_t pairs;
    } const cases[] = {
        // 300 s before taking: the results are scanned, the pair found, the attempt goes on
        {R"({"time": "2023-11-14 22:08:20"})", 3, 1},
        // 301 s before: the next attempt without a scan
        {R"({"time": "2023-11-14 22:08:19"})", 4, 0},
        // no pair from the time on: the next attempt
        {R"({"time": "2023-11-14 22:10:00"})", 4, 0},
        // no time: the time of taking
        {"{}", 4, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.nextattempt);
        std::string json = "{" + results + R"(, "nextattempt": )" + c.nextattempt + "}";
        auto message = f.make(json.c_str(), 1700000000);
        EXPECT_EQ(message->results().attempt(), c.attempt);
        EXPECT_EQ(message->results().attempts().size(), c.pairs);
    }
    // a result dated an hour after taking (the wall clock was set back since), the next
    // attempt due at taking: the retry after that wait is the next attempt
    auto retried = f.make(R"({"results": [{"attempt": 3, "time": "2023-11-14 23:13:20", "from": "192.0.2.1",
                          "to": "198.51.100.1"}], "nextattempt": {"time": "2023-11-14 22:13:20"}})",
                          1700000000);
    EXPECT_EQ(retried->results().attempt(), 4u);
    EXPECT_EQ(retried->results().attempts().size(), 0u);
    // results entries carry the attempt number
    auto message = f.make(("{" + results + "}").c_str());
    message->results().add(Parsed(R"({"result": "ok"})").value());
    EXPECT_EQ(message->document().get("results").get(1).get("attempt").numeric(), 4);
}

TEST(Message, PrepareAndReschedule) {
    Fixture f;
    auto message = f.make(R"({"recipient": "user@example.com", "nextattempt": {"time": "2023-11-14 22:15:20"}})",
                          1700000000.5);
    EXPECT_DOUBLE_EQ(message->nextAttemptTime(), 1700000120);
    // a temporary change goes with prepare
    message->patched().set("subject-rewritten", Value(true));
    message->prepare(1700000600);
    EXPECT_STREQ(message->document().get("nextattempt").get("time").c_str(), "2023-11-14 22:23:20");
    EXPECT_EQ(message->nextAttempt().state(), Email::NextAttempt::Changed);
    EXPECT_DOUBLE_EQ(message->nextAttemptTime(), 1700000600);
    EXPECT_FALSE(message->document().contains("subject-rewritten"));
    // a locked time stays; its state too
    message->nextAttempt().set("time", "2023-11-14 22:30:00", true);
    message->prepare(1700009999);
    EXPECT_STREQ(message->document().get("nextattempt").get("time").c_str(), "2023-11-14 22:30:00");
    EXPECT_EQ(message->nextAttempt().state(), Email::NextAttempt::Locked);
    // no object any more (no retry): prepare makes one
    message->nextAttempt().clear(false);
    message->prepare(1700000600);
    EXPECT_STREQ(message->document().get("nextattempt").get("time").c_str(), "2023-11-14 22:23:20");

    // rescheduling: whole seconds until the next-attempt time, then acknowledged
    message->reschedule();
    EXPECT_EQ(f.handler.calls, std::vector<std::string>{"outbox retry=0 delay=599"});
    message.reset();
    EXPECT_EQ(f.handler.calls.back(), "ack 7");
    // a next-attempt time not later than taking: delay 0
    auto early = f.make(R"({"nextattempt": {"time": "2023-11-14 22:10:00"}})");
    early->reschedule();
    EXPECT_EQ(f.handler.calls.back(), "outbox retry=0 delay=0");
}

TEST(Message, ReleaseAcknowledgesOnlyWhatWasHandedOn) {
    Fixture f;
    f.make(R"({})", taken, 1);
    EXPECT_EQ(f.handler.calls.back(), "reject 1");

    // a publish that the broker refused takes "processed" back: rejected
    auto lost = f.make(R"({})", taken, 2);
    lost->cleanup();
    lost->processed();
    f.handler.toFailures(lost);
    lost->revoke();
    lost.reset();
    EXPECT_EQ(f.handler.calls.back(), "reject 2");

    // parking: acknowledged when the place took the message, rejected when not
    struct Place : Email::Parking {
        bool answer;
        std::vector<std::shared_ptr<Email::Message>> held;
        bool add(std::shared_ptr<Email::Message> const& message) override {
            if (answer) held.push_back(message);
            return answer;
        }
    } refusing, taking;
    refusing.answer = false;
    taking.answer = true;
    auto unparked = f.make(R"({})", taken, 3);
    EXPECT_FALSE(unparked->park(&refusing));
    unparked.reset();
    EXPECT_EQ(f.handler.calls.back(), "reject 3");
    auto parked = f.make(R"({})", taken, 4);
    parked->patched().set("temporary", Value(1));
    EXPECT_TRUE(parked->park(&taking));
    EXPECT_FALSE(parked->document().contains("temporary"));
    parked.reset();
    taking.held.clear();
    EXPECT_EQ(f.handler.calls.back(), "ack 4");

    // the cluster: offered per source IP, IPv4 first, until one member takes it
    struct Members : Email::Cluster {
        std::vector<std::string> offers;
        bool publish(Tavolen::Dns::IpAddress const& address, Value const&) override {
            std::ostringstream text;
            text << address;
            offers.push_back(text.str());
            return text.str() == "192.0.2.2";
        }
    } cluster;
    auto handed = f.make(R"({"ips": ["2001:db8::1", "192.0.2.2", "192.0.2.1"]})", taken, 5);
    EXPECT_TRUE(handed->discard(&cluster));
    EXPECT_EQ(cluster.offers.back(), "192.0.2.2");
    EXPECT_NE(cluster.offers.front(), "2001:db8::1");
    handed.reset();
    EXPECT_EQ(f.handler.calls.back(), "ack 5");
    cluster.offers.clear();
    auto kept = f.make(R"({"ips": ["2001:db8::1"]})", taken, 6);
    EXPECT_FALSE(kept->discard(&cluster));
    EXPECT_EQ(cluster.offers, std::vector<std::string>{"2001:db8::1"});
    kept.reset();
    EXPECT_EQ(f.handler.calls.back(), "reject 6");

    // a member that holds the message until its copy is confirmed: acknowledged only when
    // the member lets go, requeued when the copy was lost
    struct Holding : Email::Cluster {
        std::vector<std::shared_ptr<Email::Message>> held;
        bool publish(Tavolen::Dns::IpAddress const&, Value const&) override { return false; }
        bool forward(Tavolen::Dns::IpAddress const&, Value const&,
                     std::shared_ptr<Email::Message> const& message) override {
            held.push_back(message);
            return true;
        }
    } holding;
    auto confirmed = f.make(R"({"ips": ["192.0.2.2"]})", taken, 7);
    EXPECT_TRUE(confirmed->discard(&holding));
    confirmed.reset();
    EXPECT_EQ(f.handler.calls.back(), "reject 6");
    holding.held.clear();
    EXPECT_EQ(f.handler.calls.back(), "ack 7");
    auto dropped = f.make(R"({"ips": ["192.0.2.2"]})", taken, 8);
    EXPECT_TRUE(dropped->discard(&holding));
    dropped.reset();
    holding.held.back()->revoke();
    holding.held.clear();
    EXPECT_EQ(f.handler.calls.back(), "reject 8");

    // two members that take it: every copy goes whole to the owner of the same first
    // address, whatever order the addresses were drawn in
    struct Both : Email::Cluster {
        std::vector<std::string> takers;
        bool publish(Tavolen::Dns::IpAddress const& address, Value const&) override {
            std::ostringstream text;
            text << address;
            takers.push_back(text.str());
            return true;
        }
    } both;
    for (int i = 0; i < 20; ++i) {
        auto copy = f.make(R"({"ips": ["2001:db8::1", "192.0.2.9", "192.0.2.3"]})", taken, 100 + i);
        EXPECT_TRUE(copy->discard(&both));
    }
    EXPECT_EQ(both.takers, std::vector<std::string>(20, "192.0.2.3"));
}

TEST(Message, FinalDocumentsCarryNoSecrets) {
    Fixture f;
    auto message = f.make(R"({
        "recipient": "user@example.com", "mime": "Subject: x\r\n\r\nbody", "body": "b",
        "ips": ["192.0.2.2", "192.0.2.1", "192.0.2.1"],
        "smarthost": {"hostname": "relay.example.com", "username": "u", "password": "secret-password"},
        "dkim": [{"domain": "example.com", "selector": "s", "key": "secret-key"}, "odd"]
    })");
    message->cleanup();
    f.handler.toSuccess(message);
    std::string final = f.handler.documents.back();
    EXPECT_EQ(final.find("secret"), std::string::npos) << final;
    Value published = Parsed(final).value();
    EXPECT_FALSE(published.contains("nextattempt"));
    EXPECT_FALSE(published.contains("mime"));
    EXPECT_FALSE(published.contains("body"));
    EXPECT_EQ(published.get("ips").str(), R"([ "192.0.2.1", "192.0.2.2" ])");
    EXPECT_STREQ(published.get("smarthost").get("username").c_str(), "u");
    EXPECT_STREQ(published.get("dkim").get(0).get("selector").c_str(), "s");

    // a retry reverts the clean-up: the keys go back to the outbox with the message
    message->prepare(1700000600);
    f.handler.toOutbox(message, true, 600);
    std::string retried = f.handler.documents.back();
    EXPECT_NE(retried.find("secret-password"), std::string::npos);
    EXPECT_NE(retried.find("secret-key"), std::string::npos);
    EXPECT_NE(retried.find("\"mime\""), std::string::npos);

    // keeping the MIME; a single key object
    auto kept = f.make(R"({"keepmime": "yes", "mime": "m", "dkim": {"key": "secret-key", "domain": "d"}})");
    kept->cleanup();
    EXPECT_TRUE(kept->document().contains("mime"));
    EXPECT_FALSE(kept->document().get("dkim").contains("key"));
    EXPECT_FALSE(kept->document().contains("ips"));

    // the words of a yes or no read as the settings read them (one list: any other word is
    // no), in whichever member
    struct {
        char const* members;
        bool kept;
    } words[] = {
        {R"("keepmime": "false")", false}, {R"("keepmime": "no")", false},  {R"("keepbody": "off")", false},
        {R"("keepmime": false)", false},   {R"("keepmime": 0)", false},     {R"("keepmime": "")", false},
        {R"("keepmime": "true")", true},   {R"("keepbody": "Yes")", true},  {R"("keepmime": true)", true},
        {R"("keepmime": 1)", true},        {R"("keepmime": "no", "keepbody": "on")", true}, {R"("keepmime": "y")", false},
    };
    for (auto const& w : words) {
        std::string const text = std::string("{") + w.members + R"(, "mime": "m"})";
        auto message = f.make(text.c_str());
        EXPECT_EQ(message->keepmime(), w.kept) << w.members;
        message->cleanup();
        f.handler.toSuccess(message);
        EXPECT_EQ(Parsed(f.handler.documents.back()).value().contains("mime"), w.kept) << w.members;
    }
}

char const mail[] =
    "From: Ann <ann@example.com>\r\nTo: b@example.org, c@example.org\r\nBcc: hidden@example.org\r\n"
    "Subject: hello\r\nMessage-ID: <m@example.com>\r\n\r\nbody\r\n";

TEST(Message, AssignAppliesHeadersAndWritesTheSummary) {
    Fixture f;
    auto message = f.make(R"({"envelope": "ann@example.com", "recipient": "b@example.org",
        "headers": {"add": {"Bcc": "again@example.org", "X-Campaign": "7"}, "replace": {"Subject": "changed"}}})");
    EXPECT_FALSE(message->validated());
    EXPECT_EQ(Email::Extracted(*message).value().type(), fjson_type_null);
    Tavolen::Mime::Object object(mail);
    message->assign(std::make_unique<Tavolen::Mail::Message>(&object));
    EXPECT_TRUE(message->validated());
    auto const& header = object.header();
    EXPECT_FALSE(header.contains("bcc"));
    EXPECT_EQ(header.get("x-campaign").str(), "7");
    EXPECT_EQ(header.get("subject").str(), "changed");
    Value extracted = message->document().get("extracted");
    EXPECT_EQ(extracted.get("to").str(), R"([ "b@example.org", "c@example.org" ])");
    EXPECT_STREQ(extracted.get("from").c_str(), "ann@example.com");
    EXPECT_STREQ(extracted.get("envelope").get("domain").c_str(), "example.com");
    EXPECT_STREQ(extracted.get("recipient").get("local").c_str(), "b");
    EXPECT_FALSE(extracted.get("headers").contains("bcc"));

    // a second mail message changes nothing
    std::string before = message->document().str();
    Tavolen::Mime::Object other("Subject: other\r\nBcc: x@example.org\r\n\r\nbody\r\n");
    message->assign(std::make_unique<Tavolen::Mail::Message>(&other));
    EXPECT_EQ(message->mail()->mime(), &object);
    EXPECT_EQ(message->document().str(), before);
    EXPECT_TRUE(other.header().contains("bcc"));
}

TEST(Message, SendingAddressAndAttemptLog) {
    Fixture f;
    int a = 0, b = 0, fallback = 0;
    struct Known : Email::Senders {
        std::map<std::string, Status::Mta*> known;
        Status::Mta* other = nullptr;
        Status::Mta* find(DNS::Ip const& ip) const override {
            std::ostringstream text;
            text << ip;
            auto found = known.find(text.str());
            return found == known.end() ? nullptr : found->second;
        }
        Status::Mta* fallback() const override { return other; }
    } senders;
    senders.known["192.0.2.1"] = reinterpret_cast<Status::Mta*>(&a);
    senders.known["192.0.2.2"] = reinterpret_cast<Status::Mta*>(&b);
    senders.other = reinterpret_cast<Status::Mta*>(&fallback);

    auto message = f.make(R"({"ips": ["192.0.2.9", "192.0.2.2"], "results": [
        {"attempt": 1, "from": "192.0.2.1"}, {"attempt": 1, "from": "192.0.2.8"}]})");
    EXPECT_EQ(message->mta(&senders), reinterpret_cast<Status::Mta*>(&a));
    EXPECT_EQ(f.make(R"({"ips": ["192.0.2.9", "192.0.2.2"]})")->mta(&senders), reinterpret_cast<Status::Mta*>(&b));
    EXPECT_EQ(f.make(R"({"ips": ["192.0.2.9"]})")->mta(&senders), reinterpret_cast<Status::Mta*>(&fallback));

    // only the results this instance recorded reach the log
    struct Log : Email::AttemptLog {
        std::vector<std::string> lines;
        void append(std::shared_ptr<Email::Message const> const&, Value const& result) override {
            lines.push_back(result.get("result").str());
        }
    } log;
    message->results().add(Parsed(R"({"result": "first"})").value());
    message->results().add(Parsed(R"({"result": "second"})").value());
    message->log(&log);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"first", "second"}));
}

} // namespace

namespace {

TEST(Message, AnyMemberOfAnyTypeNeverCrashes) {
    char const* members[] = {"envelope", "recipient", "results", "nextattempt", "retries", "mime", "body",
                             "queues", "dsn", "smarthost", "ips", "pool", "security", "dkim", "seen", "tracing",
                             "trace", "maxdelivertime", "maxattempts", "message-id", "keepmime", "keepbody",
                             "force", "priority", "inlinecss", "headers", "extracted"};
    char const* values[] = {"null", "true", "0", "-1.5", "\"x\"", "\"\"", "[]", "{}",
                            R"([null, 1, "a", {}, [], "192.0.2.1"])",
                            R"({"a": [1], "b": null, "time": 5, "key": 1, "password": 2, "hostname": "h",
                                "notify": 5, "orcpt": ";", "add": {"X": [1, "v"]}, "remove": {}})"};
    for (bool strict : {true, false}) {
        Fixture f(Options{{"message-tracing", "true"},
                          {"validate-envelope", strict ? "strict" : "loose"},
                          {"validate-recipient", strict ? "strict" : "loose"}});
        for (char const* member : members) {
            for (char const* value : values) {
                std::string json = std::string(R"({"recipient": "user@example.com", ")") + member + "\": " + value + "}";
                SCOPED_TRACE(json);
                std::shared_ptr<Email::Message> message;
                try {
                    message = f.make(json.c_str());
                } catch (std::runtime_error const&) {
                    // only lenient addresses may refuse a document here
                    EXPECT_FALSE(strict);
                    continue;
                }
                message->trace()->add(Email::Trace::Success(taken + 1));
                message->results().add(Parsed(R"({"result": "x"})").value());
                Tavolen::Mime::Object object(mail);
                message->assign(std::make_unique<Tavolen::Mail::Message>(&object));
                message->cleanup();
                (void)message->document().str();
                message->prepare(1700000600);
                (void)message->priority();
                (void)message->pool();
                (void)message->maxAttempts();
                (void)message->interval().delay(3);
                (void)message->dsn().bits();
                (void)message->smarthost().port();
                (void)message->smarthost().password();
                message->reschedule();
            }
        }
    }
}

} // namespace

// What stops a message that has a recipient before any connection: addresses longer than
// SMTP allows, an envelope that is not an address (while empty and "<>" mean no bounce
// address), and a deadline that is not a date.
TEST(Message, RefusedBeforeAnyConnection) {
    std::string const local64(64, 'l'), local65(65, 'l');
    // a host name of 199 octets after a local part of 60: a path of 262
    std::string const longHost = std::string(63, 'h') + "." + std::string(63, 'h') + "." + std::string(63, 'h') +
                                 ".example";
    struct Case {
        std::string members;
        char const* status;  // null: not refused
    } const cases[] = {
        {R"("recipient": "user@example.com", "envelope": "sender@example.com")", nullptr},
        {R"("recipient": "user@example.com")", nullptr},
        {R"("recipient": "user@example.com", "envelope": "")", nullptr},
        {R"("recipient": "user@example.com", "envelope": "<>")", nullptr},
        {R"("recipient": "user@example.com", "envelope": null)", nullptr},
        {R"("recipient": ")" + local64 + R"(@example.com")", nullptr},
        {R"("recipient": ")" + local65 + R"(@example.com")", "5.1.3"},
        {R"("recipient": ")" + std::string(10000, 'l') + R"(@example.com")", "5.1.3"},
        {R"("recipient": ")" + std::string(60, 'l') + "@" + longHost + R"(")", "5.1.3"},
        {R"("recipient": ")" + std::string(50, 'l') + "@" + longHost + R"(")", nullptr},
        {R"("recipient": "user@example.com", "envelope": "not an address")", "5.1.7"},
        {R"("recipient": "user@example.com", "envelope": 5)", "5.1.7"},
        {R"("recipient": "user@example.com", "envelope": ")" + local65 + R"(@example.com")", "5.1.7"},
        {R"("recipient": "user@example.com", "maxdelivertime": "2030-01-01 00:00:00")", nullptr},
        {R"("recipient": "user@example.com", "maxdelivertime": "yesterday")", "5.0.0"},
        {R"("recipient": "user@example.com", "maxdelivertime": 5)", "5.0.0"},
        // the TLS demand: the words of capacity rows too (any case), or a refusal, never
        // a weaker one
        {R"("recipient": "user@example.com", "security": "required")", nullptr},
        {R"("recipient": "user@example.com", "security": "Verified")", nullptr},
        {R"("recipient": "user@example.com", "security": "optional")", nullptr},
        {R"("recipient": "user@example.com", "security": null)", nullptr},
        {R"("recipient": "user@example.com", "security": "always")", nullptr},
        {R"("recipient": "user@example.com", "security": "never")", nullptr},
        {R"("recipient": "user@example.com", "security": "tls")", "5.0.0"},
        {R"("recipient": "user@example.com", "security": "")", "5.0.0"},
        {R"("recipient": "user@example.com", "security": 2)", "5.0.0"},
    };
    Fixture f;
    for (auto const& c : cases) {
        std::string json = "{" + c.members + "}";
        SCOPED_TRACE(json.substr(0, 200));
        auto message = f.make(json.c_str());
        char const* reason = message->refusal();
        if (!c.status) {
            EXPECT_EQ(reason, nullptr) << reason;
            continue;
        }
        ASSERT_NE(reason, nullptr);
        EXPECT_EQ(std::string(reason).substr(0, 6), std::string(c.status) + " ") << reason;
    }
    // the refusal names the member and the word, a long word shortened
    auto tls = f.make(R"({"recipient": "user@example.com", "security": "tls"})");
    ASSERT_NE(tls->refusal(), nullptr);
    EXPECT_STREQ(tls->refusal(),
                 "5.0.0 Unknown security \"tls\": one of never, optional, opportunistic, always, required, verified");
    // each word with the one meaning it has in a capacity row: 0 asks nothing, 2 TLS, 3 verified
    for (auto const& [word, level] : std::vector<std::pair<char const*, int>>{
             {"never", 0}, {"optional", 1}, {"opportunistic", 1}, {"always", 2}, {"Required", 2}, {"verified", 3}}) {
        auto message = f.make((std::string(R"({"recipient": "user@example.com", "security": ")") + word + "\"}").c_str());
        EXPECT_EQ(message->security().value(), level) << word;
    }
    auto longer = f.make((R"({"recipient": "user@example.com", "security": ")" + std::string(5000, 'x') + "\"}").c_str());
    ASSERT_NE(longer->refusal(), nullptr);
    EXPECT_LT(std::strlen(longer->refusal()), 200u);
    // a domain in brackets that is no standard address literal has no name to look up;
    // the strict reader refuses it as an address already, the lenient one took it
    Fixture lenient(Options{{"validate-recipient", "loose"}});
    struct Literal {
        char const* recipient;
        char const* status;
    };
    for (auto const& c : {Literal{"u@[192.0.2.1]", nullptr}, Literal{"u@[IPv6:2001:db8::1]", nullptr},
                          Literal{"u@[010.0.0.1]", "5.1.2"}, Literal{"u@[IPv6:192.0.2.1]", "5.1.2"},
                          Literal{"u@[2001:db8::1]", "5.1.2"}}) {
        auto message = lenient.make((std::string(R"({"recipient": ")") + c.recipient + "\"}").c_str());
        char const* reason = message->refusal();
        if (!c.status) {
            EXPECT_EQ(reason, nullptr) << c.recipient << ": " << reason;
            continue;
        }
        ASSERT_NE(reason, nullptr) << c.recipient;
        EXPECT_EQ(std::string(reason).substr(0, 6), std::string(c.status) + " ") << reason;
    }
}

namespace {

// whether Python's json reads the text in strict UTF-8
bool strictJson(std::string const& text) {
    char path[] = "/tmp/pv-utf8-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return false;
    bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    std::string command = std::string("python3 -c 'import json, sys; json.loads(open(sys.argv[1], \"rb\").read()"
                                      ".decode(\"utf-8\", \"strict\"))' ") +
                          path + " 2>/dev/null";
    bool parsed = written && std::system(command.c_str()) == 0;
    ::unlink(path);
    return parsed;
}

} // namespace

// Invalid UTF-8 from the input (recipient, envelope, headers, a server's reply) leaves
// the result documents as U+FFFD, so that strict readers take them.
TEST(Message, ResultDocumentsAreUtf8) {
    Fixture f({{"validate-recipient", "loose"}, {"validate-envelope", "loose"}});
    auto message = f.make("{\"recipient\": \"us\xff" "er@example.com\", \"envelope\": \"se\xc3@example.com\"}");
    message->results().add(Parsed("{\"result\": \"error\", \"description\": \"bad \xe2\x82 reply\"}").value());
    message->results().keep(Parsed("{\"result\": \"accepted\", \"description\": \"ok \xf0\x9f\x98\x80 \xc0\"}").value());
    std::string mime = "From: =?x?q?a?= <a@example.com>\r\nSubject: caf\xe9\r\nX-Raw: \xff\xfe\r\n\r\nbody\r\n";
    Tavolen::Mime::Object object(mime.c_str());
    message->assign(std::make_unique<Tavolen::Mail::Message>(&object));
    message->cleanup();
    f.handler.toFailures(message);
    std::string final = f.handler.documents.back();
    EXPECT_TRUE(strictJson(final)) << final;
    Value published = Parsed(final).value();
    EXPECT_EQ(published.get("recipient").str(), "us\xef\xbf\xbd" "er@example.com");
    EXPECT_EQ(published.get("envelope").str(), "se\xef\xbf\xbd@example.com");
    EXPECT_EQ(published.get("results").get(0).get("description").str(), "bad \xef\xbf\xbd reply");
    // valid sequences stay as they are
    EXPECT_EQ(published.get("results").get(1).get("description").str(), "ok \xf0\x9f\x98\x80 \xef\xbf\xbd");

    // a valid document is left alone (not copied)
    Value clean = Parsed(R"({"a": ["b", {"c": "d"}]})").value();
    EXPECT_EQ(Email::wellFormed(clean).object(), clean.object());
    EXPECT_EQ(Email::wellFormed("caf\xc3", 4), std::string("caf\xef\xbf\xbd"));
    // a name and a text past a zero byte are repaired whole; the members that need
    // nothing stay the same nodes
    Value mixed(fjson_type_object);
    mixed.set("k\xff", Value("a\0\xff", 3));
    mixed.set("ok", Value("fine"));
    Value fixed = Email::wellFormed(mixed);
    ASSERT_NE(fixed.object(), mixed.object());
    EXPECT_EQ(fixed.get("k\xef\xbf\xbd").str(), std::string("a\0\xef\xbf\xbd", 5));
    EXPECT_EQ(fixed.get("ok").object(), mixed.get("ok").object());
    EXPECT_EQ(fixed.size(), 2u);
}

// A document read again after the wall clock was set: its deadline and the time of its
// next attempt move by the step (rounded to whole seconds), in either direction; what is
// not a date, or not there, stays as it is. A mark of this boot gives no step while the
// clock stays, one of another boot or one that cannot be read gives none at all.
TEST(Message, DatesMoveByTheStepOfTheWallClock) {
    struct Case {
        char const* document;
        double step;
        char const* deadline;
        char const* next;  // the time of "nextattempt" (null: none)
    } const cases[] = {
        {R"({"maxdelivertime": "2030-01-01 00:00:00", "nextattempt": {"time": "2030-01-01 00:00:00"}})", 3600.4,
         "2030-01-01 01:00:00", "2030-01-01 01:00:00"},
        {R"({"maxdelivertime": "2030-01-01 00:00:00", "nextattempt": {"time": "2029-12-31 23:59:50"}})", -3600,
         "2029-12-31 23:00:00", "2029-12-31 22:59:50"},
        {R"({"maxdelivertime": "2030-01-01 00:00:00"})", 0, "2030-01-01 00:00:00", nullptr},
        {R"({"maxdelivertime": "soon", "nextattempt": {"time": 5}})", 60, "soon", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.document);
        Value document = Parsed(c.document).value();
        Email::Message::restamp(document, c.step);
        EXPECT_STREQ(document.get("maxdelivertime").c_str(), c.deadline);
        if (c.next) EXPECT_STREQ(document.get("nextattempt").get("time").c_str(), c.next);
        else EXPECT_NE(document.get("nextattempt").get("time").type(), fjson_type_string);
    }
    std::string const mark = *Email::ClockMark::current();
    if (mark.empty()) GTEST_SKIP() << "no boot id to mark the clock with";
    EXPECT_EQ(Email::ClockMark::step(mark), 0.0);
    std::string const other = "another-boot" + mark.substr(mark.find(' '));
    for (std::string const& foreign : {other, mark.substr(0, mark.find(' ')) + " later", std::string()})
        EXPECT_EQ(Email::ClockMark::step(foreign), 0.0) << foreign;
    // the same boot, its clock an hour behind the one now: set forward by an hour since
    double lead = std::strtod(mark.c_str() + mark.find(' ') + 1, nullptr);
    char earlier[64];
    std::snprintf(earlier, sizeof earlier, " %.3f", lead - 3600);
    EXPECT_NEAR(Email::ClockMark::step(mark.substr(0, mark.find(' ')) + earlier), 3600, 1);
}
