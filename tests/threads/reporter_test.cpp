// The notification job on a real SMTP worker: the message loaded again when needed, a
// loaded message reused, no load after a loading failure, a loader that asks to try
// later, and a notification that cannot be composed; the notification always goes
// first and the message is always finished.
#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "base/json/value.h"
#include "config/files/file.h"
#include "daemon.h"
#include "database/snapshot.h"
#include "email/message/message.h"
#include "email/notify/reporter.h"
#include "mail/message.h"
#include "mime/object.h"
#include "result/error.h"
#include "emailsettings.h"
#include "settings.h"
#include "threads/context.h"
#include "threads/pool.h"
#include "threads/worker.h"
#include "../email/notify.h"

using Tavolen::JSON::Parsed;
using Tavolen::JSON::Value;

namespace {

// The source of the messages: jobs go to a worker; every call is noted under a lock,
// and the end of a message (success or failure side) is signalled.
class Source : public Email::Handler {
public:
    void ack(unsigned long) override {}
    void reject(unsigned long) override {}
    int type() const override { return 0; }
    void onJob(Threads::Worker* worker) override { context->transfer(worker); }
    void toOutbox(std::shared_ptr<Email::Message> const&, bool, long) override { note("outbox", ""); }
    void toDeliveryStatusNotifications(Value const& queue, Value const& notification) override {
        note("dsn " + queue.str(), notification.get("mime").c_str());
    }
    void toFailures(std::shared_ptr<Email::Message> const&) override { finish("failures"); }
    void toSuccess(std::shared_ptr<Email::Message> const&) override { finish("success"); }

    // waits for the end of the message; the calls and the notification's MIME text
    std::vector<std::string> wait() {
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    Threads::Context* context = nullptr;
    std::mutex mutex;
    std::vector<std::string> calls;
    std::string mime;
    bool onWorker = true;
    std::thread::id main = std::this_thread::get_id();
    std::promise<void> done;

private:
    void note(std::string const& call, std::string const& text) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
        if (!text.empty()) mime = text;
        if (std::this_thread::get_id() == main) onWorker = false;
    }
    void finish(std::string const& call) {
        note(call, "");
        done.set_value();
    }
};

std::string const document = "From: Ann <ann@example.com>\r\nTo: r@example.org\r\nSubject: From the document\r\n"
                             "\r\nHello.\r\n";

class Reporters : public ::testing::Test {
protected:
    void SetUp() override {
        config = settings.read({"--smtp-ip=127.0.0.1", "--smtp-port=" + std::to_string(Daemon::freePort())});
        pool = std::make_unique<Threads::Pool>(&loop, nullptr, nullptr, *config, Database::emptySnapshot());
        source.context = pool->context(0);
    }
    // a message that asked for failure notices, with its MIME text in the document
    std::shared_ptr<Email::Message> make(bool withMime = true) {
        Value json = Parsed(R"({"envelope": "sender@example.com", "recipient": "r@example.org",
            "dsn": {"notify": "FAILURE", "ret": "FULL"}})").value();
        if (withMime) json.set("mime", Value(document));
        return std::make_shared<Email::Message>(&source, email.rabbit(), email.email(), 1700000000.0, json, 1, 0);
    }
    static std::size_t parts(std::string const& mime) {
        std::size_t count = 0;
        for (std::size_t at = 0; (at = mime.find("\r\n--", at)) != std::string::npos; ++at) ++count;
        return count - 1;  // the closing delimiter
    }

    Tavolen::Event::ThreadLoop loop;
    Settings settings;
    EmailTest::Settings email;
    // outlives the workers: a reporter may release the last reference to its message
    // on the worker after the message was finished
    Source source;
    std::unique_ptr<Config::File> config;
    std::unique_ptr<Threads::Pool> pool;
    std::shared_ptr<Status::MtaInfo> mta = std::make_shared<NotifyTest::Sender>("192.0.2.1", "mta.example.com");
};

TEST_F(Reporters, LoadsTheMessageOnTheWorker) {
    auto message = make();
    Result::Untried result(Result::State::process, Result::EXPIRED, 1700000050, true);
    message->append(mta, result);
    EXPECT_EQ(source.wait(), (std::vector<std::string>{"dsn outbox", "failures"}));
    EXPECT_TRUE(source.onWorker);
    EXPECT_EQ(parts(source.mime), 3u);
    EXPECT_NE(source.mime.find("Subject: From the document"), std::string::npos) << source.mime;
    EXPECT_NE(message->mail(), nullptr) << "the loaded message is kept with the message";
}

TEST_F(Reporters, ReusesTheMessageLoadedForTheAttempt) {
    auto message = make();
    Tavolen::Mime::Object object("From: ann@example.com\r\nSubject: Already loaded\r\n\r\nHi.\r\n");
    message->assign(std::make_unique<Tavolen::Mail::Message>(&object));
    NotifyTest::Slot slot;
    Result::Failure result(Result::State::rcptto, Result::Type::error, &slot, "mx.example.org", 550, "5.1.1 unknown", 13);
    message->append(mta, result);
    EXPECT_EQ(source.wait(), (std::vector<std::string>{"dsn outbox", "failures"}));
    EXPECT_EQ(parts(source.mime), 3u);
    EXPECT_NE(source.mime.find("Subject: Already loaded"), std::string::npos) << source.mime;
    EXPECT_EQ(source.mime.find("From the document"), std::string::npos);
}

TEST_F(Reporters, NoReturnedMessageWhenLoadingCannotWork) {
    struct Case {
        char const* name;
        bool withMime;
        Result::State state;
    } const cases[] = {
        // the outcome came from loading (any letter case): no second try
        {"state personalize", true, Result::State::personalize},
        {"state storage", true, Result::State::storage},
        // loading fails on the worker: the notification still goes, without the message
        {"nothing to load", false, Result::State::process},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        source.done = std::promise<void>();
        source.calls.clear();
        auto message = make(c.withMime);
        Result::Untried result(c.state, Result::PERSONALIZATION, 1700000050, true);
        if (c.state == Result::State::personalize) result.set("state", Value("PersonaLIZE"));
        message->append(mta, result);
        EXPECT_EQ(source.wait(), (std::vector<std::string>{"dsn outbox", "failures"}));
        EXPECT_EQ(parts(source.mime), 2u);
        if (c.withMime) {
            EXPECT_EQ(message->mail(), nullptr) << "not loaded";
        }
    }
}

TEST_F(Reporters, LoaderAskingToTryLaterGivesTheNotificationAtOnce) {
    auto message = make();
    Value result = Parsed(R"({"state": "rcptto", "time": "2023-11-14 22:15:00", "code": 550})").value();
    auto* reporter = new Email::DeliveryReporter(message, mta, result);
    source.context->transfer(new Threads::Function([reporter] { reporter->onReschedule(nullptr, 600); }));
    EXPECT_EQ(source.wait(), (std::vector<std::string>{"dsn outbox", "failures"}));
    EXPECT_EQ(parts(source.mime), 2u);
}

// A full notification that the broker would not take (its limit here 8 KB) goes with the
// message's header only, or with no part of the message when even the header is too large;
// it is never lost.
TEST_F(Reporters, NotificationAboveTheBrokersLimitReturnsLess) {
    EmailTest::Settings small(std::map<std::string, std::string>{{"rabbitmq-maxmessagesize", "8KB"}});
    struct Case {
        char const* name;
        std::string mime;
        std::size_t parts;
    } const cases[] = {
        {"large body", "From: ann@example.com\r\nSubject: Large\r\n\r\n" + std::string(20000, 'b') + "\r\n", 3},
        {"large header", "From: ann@example.com\r\nSubject: " + std::string(20000, 'h') + "\r\n\r\nHi.\r\n", 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        source.done = std::promise<void>();
        source.calls.clear();
        Value json = Parsed(R"({"envelope": "sender@example.com", "recipient": "r@example.org",
            "dsn": {"notify": "FAILURE", "ret": "FULL"}})").value();
        json.set("mime", Value(c.mime));
        auto message =
            std::make_shared<Email::Message>(&source, small.rabbit(), small.email(), 1700000000.0, json, 1, 0);
        Result::Untried result(Result::State::process, Result::EXPIRED, 1700000050, true);
        message->append(mta, result);
        EXPECT_EQ(source.wait(), (std::vector<std::string>{"dsn outbox", "failures"}));
        EXPECT_EQ(parts(source.mime), c.parts);
        EXPECT_LT(source.mime.size(), 8192u);
        if (c.parts == 3) {
            EXPECT_NE(source.mime.find("text/rfc822-headers"), std::string::npos) << source.mime;
            EXPECT_NE(source.mime.find("Subject: Large"), std::string::npos) << source.mime;
        }
    }
}

TEST_F(Reporters, ComposeErrorStillFinishesTheMessage) {
    std::string bad = "\xc3\xbc" + std::string(70, 'x') + ".example";
    ASSERT_ANY_THROW(Tavolen::Dns::Hostname(bad.c_str(), false)) << "a name the IDN library refuses";
    NotifyTest::LogKeeper log;
    auto message = make();
    NotifyTest::Slot slot;
    Result::Failure result(Result::State::rcptto, Result::Type::error, &slot, bad, 550, "5.1.1 unknown", 13);
    message->append(mta, result);
    EXPECT_EQ(source.wait(), std::vector<std::string>{"failures"});
    bool warned = false;
    for (auto const& line : log.lines())
        if (line.find("warning: delivery status notification of message") == 0 &&
            line.find("could not be composed") != std::string::npos)
            warned = true;
    EXPECT_TRUE(warned);
}

} // namespace
