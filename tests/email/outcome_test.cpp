// Attempt outcomes through a recording source: what each outcome hands on (retry,
// success, failure, notification first), the retry delay and attempt limit, the
// next-attempt object, the clean-up of the published document, and a second hand-on.
#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "base/json/value.h"
#include "email/message/message.h"
#include "email/notify/reporter.h"
#include "notify.h"
#include "result/error.h"
#include "result/success.h"

using Tavolen::JSON::Parsed;
using Tavolen::JSON::Value;

namespace {

// As a UTC clock time this is 22:13:20.5, the base of the deadlines and retry times written out
// below. The half second matters: a deadline at 22:13:30 is 9.5 s away, and the expected waits
// show it rounded up to 10.
constexpr double taken = 1700000000.5;

using Outcome = std::function<std::size_t(Email::Message&, std::shared_ptr<Status::MtaInfo> const&)>;

// Messages get a plain pointer to source, so the fixture must outlive them. Tests declare it
// first, and those that check what destruction records put the message in an inner block.
struct Fixture {
    explicit Fixture(std::map<std::string, std::string> const& options = {}) : settings(options) {}

    // The message is held by a shared_ptr because the source's hand-on methods take one. The 9
    // comes back in the recorded "ack 9" or "reject 9" once the message is destroyed.
    std::shared_ptr<Email::Message> make(std::string const& json) {
        return std::make_shared<Email::Message>(&source, settings.rabbit(), settings.email(), taken,
                                                Parsed(json).value(), 9, 0);
    }

    EmailTest::Settings settings;
    NotifyTest::Source source;
    // The outcome helpers build their own slots, so this one only supplies an address pair to
    // compare with. That works as long as default slots have equal addresses.
    NotifyTest::Slot slot;
    std::shared_ptr<Status::MtaInfo> mta = std::make_shared<NotifyTest::Sender>("192.0.2.1", "mta.example.com");
};

// Slot and result are locals that end with the call, so whatever a test checks afterwards must
// have been taken over by the message during append(). The return value is that of append().
std::size_t success(Email::Message& message, std::shared_ptr<Status::MtaInfo> const& mta, bool dsn) {
    NotifyTest::Slot slot;
    // The 8 is the length of the reply text, counted by hand, and must change with it.
    Result::Success result(Result::State::message, Result::Type::accepted, &slot, "mx.example.org", 250, "2.0.0 ok",
                           8, dsn);
    return message.append(mta, result);
}

// The same type can lead to different outcomes: with Type::error, code 550 ends the delivery while
// 451 leads to a retry, so both are parameters.
std::size_t failure(Email::Message& message, std::shared_ptr<Status::MtaInfo> const& mta, Result::Type type,
                    unsigned long code, char const* reply) {
    NotifyTest::Slot slot;
    Result::Failure result(Result::State::rcptto, type, &slot, "mx.example.org", code, reply, std::strlen(reply));
    return message.append(mta, result);
}

// No server was reached, so there is no slot and no reply text. The error is the same in both
// uses; the fatal flag alone decides between "failures" and a retry.
std::size_t untried(Email::Message& message, std::shared_ptr<Status::MtaInfo> const& mta, bool fatal) {
    Result::Untried result(Result::State::dns, Result::LOOKUP_TEMPORARY, taken + 5, fatal);
    return message.append(mta, result);
}

Outcome const accepted = [](auto& m, auto const& mta) { return success(m, mta, false); };
// The last argument says that the server took the notification request over, so none is sent from
// here even when the document asks for SUCCESS.
Outcome const acceptedWithDsn = [](auto& m, auto const& mta) { return success(m, mta, true); };
// A 4xx reply is temporary in SMTP, so this is retried unless the attempt limit is reached.
Outcome const transient = [](auto& m, auto const& mta) {
    return failure(m, mta, Result::Type::timeout, 451, "4.4.2 too slow");
};
// A 5xx reply is permanent in SMTP, so this goes to "failures", except when the next attempt was
// locked beforehand.
Outcome const rejected = [](auto& m, auto const& mta) {
    return failure(m, mta, Result::Type::error, 550, "5.1.1 no such user");
};

// Each row appends one outcome to a new message. A row's new attempt is one above the last
// "attempt" in its results: with attempt 2 stored this is attempt 3, which reaches a maxattempts
// of 3 but not of 4. Without stored results it is attempt 1, and "retries": [60, 120] then gives
// 120, the second entry.
TEST(Outcome, WhatEachOutcomeHandsOn) {
    struct Case {
        char const* name;
        std::string document;
        std::map<std::string, std::string> options;
        // A std::function, so that a row can use either a shared outcome from above or a lambda of
        // its own.
        Outcome outcome;
        // The order counts: the notification's "job" and "dsn" entries must come before the final
        // result. The word after "dsn" is the queue, which is outbox unless the document names
        // another.
        std::vector<std::string> calls;
        // the last result's description, and whether "nextattempt" stays in the document
        char const* last;
        bool next;
    } const cases[] = {
        {"accepted, no notification asked for", R"({"envelope": "s@example.com", "recipient": "r@example.org"})", {},
         accepted, {"success"}, "ok", false},
        {"accepted, SUCCESS asked for: notification first", R"({"envelope": "s@example.com",
            "recipient": "r@example.org", "dsn": {"notify": "SUCCESS"}})", {},
         accepted, {"job", "dsn outbox", "success"}, "ok", false},
        {"accepted by a server that took the request over", R"({"envelope": "s@example.com",
            "recipient": "r@example.org", "dsn": {"notify": "SUCCESS,FAILURE"}})", {},
         acceptedWithDsn, {"success"}, "ok", false},
        {"accepted, only FAILURE asked for", R"({"envelope": "s@example.com", "recipient": "r@example.org",
            "dsn": {"notify": "FAILURE,DELAY"}})", {},
         accepted, {"success"}, "ok", false},
        {"transient failure: retry after the first delay", R"({"envelope": "s@example.com",
            "recipient": "r@example.org", "dsn": {"notify": "FAILURE,DELAY"}})", {},
         transient, {"outbox retry=1 delay=600"}, "too slow", true},
        {"fatal failure", R"({"envelope": "s@example.com", "recipient": "r@example.org"})", {}, rejected,
         {"failures"}, "no such user", false},
        {"fatal failure, FAILURE asked for: notification first", R"({"envelope": "s@example.com",
            "recipient": "r@example.org", "dsn": {"notify": "FAILURE"}})", {},
         rejected, {"job", "dsn outbox", "failures"}, "no such user", false},
        {"the message's own DSN queue wins", R"({"envelope": "s@example.com", "recipient": "r@example.org",
            "dsn": {"notify": "FAILURE"}, "queues": {"dsn": "bounces"}})", {},
         rejected, {"job", "dsn bounces", "failures"}, "no such user", false},
        {"no envelope sender: no notification", R"({"recipient": "r@example.org", "dsn": {"notify": "FAILURE"}})", {},
         rejected, {"failures"}, "no such user", false},
        {"maxattempts reached: an extra exhausted result", R"({"envelope": "s@example.com",
            "recipient": "r@example.org", "maxattempts": 3, "results": [{"attempt": 2}]})", {},
         transient, {"failures"}, "Message attempts exhausted before delivery", false},
        {"maxattempts above the attempt", R"({"envelope": "s@example.com", "recipient": "r@example.org",
            "maxattempts": 4, "results": [{"attempt": 2}]})", {},
         transient, {"outbox retry=1 delay=1800"}, "too slow", true},
        {"maxattempts null: the configured maximum", R"({"envelope": "s@example.com",
            "recipient": "r@example.org", "maxattempts": null, "results": [{"attempt": 2}]})", {{"max-attempts", "3"}},
         transient, {"failures"}, "Message attempts exhausted before delivery", false},
        {"maxattempts 0 and max-attempts 0: no limit", R"({"envelope": "s@example.com",
            "recipient": "r@example.org", "maxattempts": 0, "results": [{"attempt": 49}]})", {{"max-attempts", "0"}},
         transient, {"outbox retry=1 delay=7200"}, "too slow", true},
        // counted from the attempt's end (taken + 99.75 s), not from the taking; a wait
        // that ends at the deadline has its last 2 s held by the outbox consumer
        {"the deadline caps the delay", R"({"recipient": "r@example.org",
            "maxdelivertime": "2023-11-14 22:16:40"})", {},
         transient, {"outbox retry=1 delay=98"}, "too slow", true},
        {"a deadline that passed during the attempt", R"({"recipient": "r@example.org",
            "maxdelivertime": "2023-11-14 22:13:30"})", {},
         transient, {"outbox retry=1 delay=0"}, "too slow", true},
        {"a deadline passed long ago", R"({"recipient": "r@example.org",
            "maxdelivertime": "2023-11-14 20:00:00"})", {},
         transient, {"outbox retry=1 delay=0"}, "too slow", true},
        {"\"retries\" of the document", R"({"recipient": "r@example.org", "retries": [60, 120]})", {}, transient,
         {"outbox retry=1 delay=120"}, "too slow", true},
        {"fatal untried", R"({"recipient": "r@example.org"})", {},
         [](auto& m, auto const& mta) { return untried(m, mta, true); }, {"failures"}, nullptr, false},
        {"untried, not fatal", R"({"recipient": "r@example.org"})", {},
         [](auto& m, auto const& mta) { return untried(m, mta, false); }, {"outbox retry=1 delay=600"}, nullptr,
         true},
    };
    // A new fixture for each row keeps recorded calls and documents from leaking into the next
    // one.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.options);
        auto message = f.make(c.document);
        std::size_t count = c.outcome(*message, f.mta);
        // Comparing the whole list also catches an extra call, such as a notification nobody asked
        // for.
        EXPECT_EQ(f.source.calls, c.calls);
        EXPECT_TRUE(message->isProcessed());
        Value results = message->document().get("results");
        // append() returns the size of the whole list, earlier results included. In the exhausted
        // row that starts with one stored result it is 3: the stored one, the timeout and the
        // added exhausted result.
        EXPECT_EQ(count, results.size());
        if (c.last) {
            std::string described = results.get(int(results.size()) - 1).get("description").str();
            EXPECT_NE(described.find(c.last), std::string::npos) << described;
        }
        // The fallback to "" is needed because building a std::string from a null pointer is
        // undefined.
        if (std::string(c.last ? c.last : "") == "Message attempts exhausted before delivery") {
            Value last = results.get(int(results.size()) - 1);
            EXPECT_STREQ(last.get("status").c_str(), "5.4.7");
            EXPECT_STREQ(last.get("state").c_str(), "process");
            // The exhausted result is no attempt of its own, so it shares the number of the
            // failure before it, here 3 and 3.
            EXPECT_EQ(last.get("attempt").numeric(), results.get(int(results.size()) - 2).get("attempt").numeric());
        }
        // the retry keeps its next attempt; a final publish never shows one
        EXPECT_EQ(message->document().contains("nextattempt"), c.next) << message->document().str();
        // back() on an empty vector is undefined, hence the check. Where a notification was sent,
        // its document comes earlier in the list, so the last one belongs to the outcome itself.
        if (!f.source.documents.empty()) {
            Value published = Parsed(f.source.documents.back()).value();
            EXPECT_EQ(published.contains("nextattempt"), c.next);
        }
    }
}

TEST(Outcome, RetryTimeAndTrace) {
    Fixture f;
    auto message = f.make(R"({"recipient": "r@example.org", "tracing": true})");
    transient(*message, f.mta);
    // the error came later than the taking: the retry counts from the error
    Value next = message->document().get("nextattempt");
    // The attempt ended 99.75 s after the taking, at 22:15:00.25, and 600 s later is 22:25:00.
    // Counted from the taking it would be 22:23:20.
    EXPECT_STREQ(next.get("time").c_str(), "2023-11-14 22:25:00") << next.str();
    Value trace = message->document().get("trace");
    // An assertion that stops the test, as the next check reads the first entry.
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_STREQ(trace.get(0).get("result").c_str(), "transient");
    EXPECT_EQ(message->results().attempt(), 1u);
    EXPECT_EQ(message->document().get("results").get(0).get("attempt").numeric(), 1);

    // the success result itself is kept, with its attempt number
    Fixture g;
    auto delivered = g.make(R"({"recipient": "r@example.org", "tracing": true})");
    NotifyTest::Slot slot;
    // Built here and not through success(), because the test looks at the result object after
    // append() has written the attempt number into it.
    Result::Success result(Result::State::message, Result::Type::accepted, &slot, "mx", 250, "ok", 2, false);
    delivered->append(g.mta, result);
    EXPECT_EQ(result.get("attempt").numeric(), 1);
    EXPECT_STREQ(delivered->document().get("trace").get(0).get("result").c_str(), "success");
}

TEST(Outcome, NextAttemptAfterFatalAndGreylistedFailures) {
    // greylisting keeps the retry on the same pair of addresses
    Fixture f;
    auto message = f.make(R"({"recipient": "r@example.org"})");
    // Still an ordinary retry with the first delay of 600 s; what greylisting adds is the address
    // pair in "nextattempt".
    failure(*message, f.mta, Result::Type::error, 451, "4.7.1 greylisted, come back later");
    Value next = message->document().get("nextattempt");
    EXPECT_STREQ(next.get("from").c_str(), "192.0.2.1");
    EXPECT_STREQ(next.get("to").c_str(), "198.51.100.7");
    EXPECT_EQ(f.source.calls, std::vector<std::string>{"outbox retry=1 delay=600"});
    EXPECT_TRUE(message->results().attempts().contains(f.slot.local, f.slot.remote));

    // a rule locked the next attempt: a fatal failure is retried, and greylisting does
    // not rewrite the pair
    for (bool fatal : {true, false}) {
        Fixture g;
        auto locked = g.make(R"({"recipient": "r@example.org"})");
        // This has to happen before the outcome is appended, since append() settles the next
        // attempt.
        locked->nextAttempt().set("time", std::string("2023-11-15 00:00:00"), true);
        // Without the lock, rejected() would record "failures", as in the table above.
        if (fatal) rejected(*locked, g.mta);
        else failure(*locked, g.mta, Result::Type::error, 451, "4.7.1 greylisted");
        // The delay handed on stays at the usual 600 s, although the kept time is later than that.
        EXPECT_EQ(g.source.calls, std::vector<std::string>{"outbox retry=1 delay=600"});
        Value kept = locked->document().get("nextattempt");
        EXPECT_STREQ(kept.get("time").c_str(), "2023-11-15 00:00:00") << "a time set by a rule stays";
        // In contrast to the unlocked greylisting above, which writes "from" and "to".
        EXPECT_FALSE(kept.contains("from"));
    }
}

// A fallback result is stored and traced but leaves the message open, so append() returns 0 and
// the caller can go on to another server.
TEST(Outcome, FallbackMovesOnWithoutHandingOn) {
    Fixture f;
    auto message = f.make(R"({"recipient": "r@example.org", "tracing": 1})");
    NotifyTest::Slot slot;
    Result::Failure result(Result::State::connect, Result::CONNECT_REFUSED, &slot);
    // The remaining checks only make sense for a fallback result, so the test stops here if this
    // error is no longer one.
    ASSERT_TRUE(result.fallback());
    EXPECT_EQ(message->append(f.mta, result), 0u);
    EXPECT_TRUE(f.source.calls.empty());
    EXPECT_FALSE(message->isProcessed());
    EXPECT_EQ(message->document().get("results").size(), 1u);
    EXPECT_STREQ(message->document().get("trace").get(0).get("result").c_str(), "transient");
    // the next server of the same attempt then succeeds
    accepted(*message, f.mta);
    EXPECT_EQ(f.source.calls, std::vector<std::string>{"success"});
    // Both results carry attempt 1, because changing servers does not start a new attempt.
    EXPECT_EQ(message->document().get("results").get(1).get("attempt").numeric(), 1);
}

TEST(Outcome, PublishedDocumentsAreCleaned) {
    // In a raw string the \r\n stay as backslash sequences, which the JSON parser then turns into
    // the line break characters.
    char const* document = R"({"envelope": "s@example.com", "recipient": "r@example.org", "mime": "Subject: x\r\n\r\nhi",
        "body": "b", "dsn": {"notify": "SUCCESS"},
        "smarthost": {"hostname": "relay.example.net", "username": "u", "password": "smarthost-s3cret"},
        "dkim": {"domain": "example.com", "selector": "s", "key": "PRIVATE-KEY-TEXT"}})";
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        Fixture f;
        std::string json = document;
        // Position 1 is just after the opening brace; the trailing comma joins the new member to
        // those that follow.
        if (keep) json.insert(1, R"("keepmime": true, )");
        auto message = f.make(json);
        accepted(*message, f.mta);
        ASSERT_EQ(f.source.calls, (std::vector<std::string>{"job", "dsn outbox", "success"}));
        // Index 0 is the notification and index 1 the success document, as "job" records no
        // document. The assertion above makes sure that both exist.
        Value published = Parsed(f.source.documents[1]).value();
        EXPECT_EQ(published.contains("mime"), keep);
        EXPECT_EQ(published.contains("body"), keep);
        // neither the notification nor the result carries the message's secrets
        for (auto const& text : f.source.documents) {
            // Searching the raw text finds a secret under any key, also one copied into a nested
            // object.
            EXPECT_EQ(text.find("smarthost-s3cret"), std::string::npos) << text;
            EXPECT_EQ(text.find("PRIVATE-KEY-TEXT"), std::string::npos) << text;
        }
        // the retry copy would keep them: only the temporary clean-up removed them
        message->revert();
        EXPECT_NE(message->document().str().find("smarthost-s3cret"), std::string::npos);
    }
}

// The first outcome decides: the later append and republish add no call, and the message is still
// acknowledged once, when it is destroyed at the end of the block.
TEST(Outcome, SecondHandOnIsOnlyLogged) {
    NotifyTest::LogKeeper log;
    Fixture f;
    {
        auto message = f.make(R"({"recipient": "r@example.org"})");
        rejected(*message, f.mta);
        transient(*message, f.mta);
        // Returns true although nothing is handed on this time.
        EXPECT_TRUE(message->republish());
    }
    EXPECT_EQ(f.source.calls, (std::vector<std::string>{"failures", "ack 9"}));
    auto lines = log.lines();
    std::vector<std::string> warnings;
    for (auto const& line : lines)
        if (line.rfind("warning: ", 0) == 0) warnings.push_back(line);
    // Two misuses give two warnings each, and the second of each pair is not the complaint itself.
    // The fourth is only counted.
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_NE(warnings[0].find("error was appended to a mail that was already processed"), std::string::npos);
    EXPECT_NE(warnings[1].find("\"too slow\""), std::string::npos) << "the results follow";
    EXPECT_NE(warnings[2].find("mail was republished that was already processed"), std::string::npos);
}

// republish() puts a message back without a final outcome. The wait is split into the broker's
// delay and a part of at most 2 s held at its end: 9.5 s left becomes 10, so 8 and 2, while 0.5 s
// left becomes 1, so 0 and 1.
TEST(Outcome, RepublishWithoutOutcome) {
    struct Case {
        char const* document;
        bool withResult;
        char const* call;
        // the seconds at the end of the wait that the outbox consumer holds
        std::int64_t held;
    } const cases[] = {
        {R"({"recipient": "r@example.org"})", false, "outbox retry=0 delay=60", 0},
        // the wait ends at the deadline (10 s): the broker's part ends 2 s before it
        {R"({"recipient": "r@example.org", "maxdelivertime": "2023-11-14 22:13:30"})", false,
         "outbox retry=0 delay=8", 2},
        {R"({"recipient": "r@example.org", "maxdelivertime": "2023-11-14 22:13:21"})", false,
         "outbox retry=0 delay=0", 1},
        // results of this instance: the retry delay, and a copy for the retry queue
        {R"({"recipient": "r@example.org", "retries": 300})", true, "outbox retry=1 delay=300", 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.document);
        Fixture f;
        auto message = f.make(c.document);
        // The result must be a fallback one. Another kind would be handed on by append() already,
        // and republish() would then only log a warning.
        if (c.withResult) {
            NotifyTest::Slot slot;
            Result::Failure result(Result::State::connect, Result::CONNECT_REFUSED, &slot);
            message->append(f.mta, result);
        }
        EXPECT_TRUE(message->republish());
        EXPECT_EQ(f.source.calls, std::vector<std::string>{c.call});
        EXPECT_EQ(message->heldWait(), c.held);
        // the next attempt stays at the end of the whole wait
        if (c.held > 0) {
            EXPECT_DOUBLE_EQ(message->nextAttemptTime(), message->deadline());
        }
    }
}

// A message put off after it waited in memory waits the time it has left then, not the
// time it had when it was read: it comes back at its deadline, not that much after it.
TEST(Outcome, PutOffCountsTheTimeLeftFromNow) {
    Fixture f;
    auto message = f.make(R"({"recipient": "r@example.org", "maxdelivertime": "2023-11-14 22:13:30"})");
    message->read(taken);
    // Real time has to pass here, as the time left is measured against the clock. The sleep brings
    // the rounded wait from 10 s to 9 s; a clearly longer one would change the expected 7.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(message->republish());
    // 10 s at the reading, 8.8 left now: 9 s, the last 2 held by the outbox consumer
    EXPECT_EQ(f.source.calls, std::vector<std::string>{"outbox retry=0 delay=7"});
    EXPECT_EQ(message->heldWait(), 2);
    EXPECT_DOUBLE_EQ(message->nextAttemptTime(), message->deadline());
}

TEST(Outcome, UnconfirmedOrDroppedHandOnRejects) {
    // a publisher whose broker did not confirm takes "processed" back
    struct Refusing : NotifyTest::Source {
        // The call is recorded first and revoked afterwards, so the list shows the hand-on as well
        // as the reject that follows from it.
        void toOutbox(std::shared_ptr<Email::Message> const& message, bool retry, long delay) override {
            RecordingHandler::toOutbox(message, retry, delay);
            message->revoke();
        }
    };
    EmailTest::Settings settings;
    // The fixture's source is a plain recording one, so this part builds its message by hand, with
    // 4 as the number to expect in "reject 4".
    Refusing source;
    auto mta = std::make_shared<NotifyTest::Sender>("192.0.2.1", "mta.example.com");
    {
        auto message = std::make_shared<Email::Message>(&source, settings.rabbit(), settings.email(), taken,
                                                        Parsed(R"({"recipient": "r@example.org"})").value(), 4, 0);
        transient(*message, mta);
    }
    EXPECT_EQ(source.calls, (std::vector<std::string>{"outbox retry=1 delay=600", "reject 4"}));

    // a notification job dropped before it ran (its worker ended) loses nothing either
    Fixture f;
    // The job is recorded but does not run. Neither "dsn outbox" nor "failures" follows, which
    // shows that the final hand-on waits for the notification job, and the message is rejected
    // when it is destroyed.
    f.source.drop = true;
    {
        auto message = f.make(R"({"envelope": "s@example.com", "recipient": "r@example.org",
            "dsn": {"notify": "FAILURE"}})");
        rejected(*message, f.mta);
    }
    EXPECT_EQ(f.source.calls, (std::vector<std::string>{"job", "reject 9"}));
}

} // namespace
