// Loading a message's mail message on a worker: the MIME text in the document or the
// body under its key in a directory store, each path reported once after the
// constructor; and personalisation of From, To, Subject and bodies.
#include <gtest/gtest.h>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include "base/json/value.h"
#include "config/files/file.h"
#include "daemon.h"
#include "database/snapshot.h"
#include "email/loader/loader.h"
#include "email/message/message.h"
#include "email/loader/personalized.h"
#include "log/delivery/files.h"
#include "responsive/downloads/swayform.h"
#include "resource_server.h"
#include "loopback.h"
#include "mime/filter/sinks.h"
#include "mime/header.h"
#include "mime/object.h"
#include "settings.h"
#include "storage/client.h"
#include "storage/connection.h"
#include "template/values.h"
#include "threads/context.h"
#include "threads/pool.h"
#include "threads/worker.h"
#include "../email/emailsettings.h"

using Tavolen::JSON::Parsed;

namespace {

struct Outcome {
    std::string kind;  // success, failure, reschedule
    Result::State state = Result::State::unknown;
    int code = -1;
    std::string text;
    bool textNull = false;
    bool insideConstructor = false;
    std::string subject, html, from, plain;
    // the mail message as it would be written
    std::string encoded;
};

// Makes a loader on the worker and waits for its one report.
class Loading : public Email::Loader::Client {
public:
    Outcome run(Threads::Context* context, std::shared_ptr<Email::Message> const& message) {
        promise_ = std::promise<Outcome>();
        context->transfer(new Threads::Function([this, context, message] {
            constructing_ = true;
            new Email::Loader(context, message, this);
            constructing_ = false;
        }));
        auto future = promise_.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    }

private:
    void onSuccess(Email::Loader const* loader) override {
        Outcome outcome;
        outcome.kind = "success";
        outcome.insideConstructor = constructing_;
        auto* mail = loader->message()->mail();
        outcome.subject = mail->subject();
        outcome.html = mail->html() ? mail->html() : "";
        outcome.plain = mail->text() ? mail->text() : "<none>";
        outcome.from = mail->mime()->header().get("from").str();
        {
            Tavolen::Filter::String sink(&outcome.encoded);
            mail->mime()->encode(&sink, Tavolen::Mime::Capabilities::standard(), true);
        }
        promise_.set_value(outcome);
    }
    void onFailure(Email::Loader const*, Result::State state, Result::Internal code, char const* text) override {
        Outcome outcome;
        outcome.kind = "failure";
        outcome.insideConstructor = constructing_;
        outcome.state = state;
        outcome.code = code;
        outcome.textNull = text == nullptr;
        outcome.text = text ? text : "";
        promise_.set_value(outcome);
    }
    void onReschedule(Email::Loader const*, long) override {
        Outcome outcome;
        outcome.kind = "reschedule";
        promise_.set_value(outcome);
    }

    std::promise<Outcome> promise_;
    bool constructing_ = false;
};

std::shared_ptr<Database::Snapshot> emptySnapshot() { return Database::emptySnapshot(); }

struct StoreParent : Storage::Parent {
    void onError(Storage::Connection*, char const*) override {}
};

std::string const mime = "From: Sender <from@example.com>\r\nTo: to@example.com\r\nSubject: Hello\r\n"
                         "Content-Type: text/html\r\n\r\n<p>hi</p>\r\n";

class Loaders : public ::testing::Test {
protected:
    void start(bool store, std::vector<std::string> args = {}) {
        args.push_back("--smtp-ip=127.0.0.1");
        args.push_back("--smtp-port=" + std::to_string(Daemon::freePort()));
        if (store) args.push_back("--storage-address=dir://" + settings.dir.path() + "/bodies");
        config = settings.read(args);
        if (store) connection = std::make_unique<Storage::Connection>(&loop, config->storage(), &parent);
        pool = std::make_unique<Threads::Pool>(&loop, nullptr, connection.get(), *config, emptySnapshot());
    }
    std::shared_ptr<Email::Message> make(std::string const& json) {
        return std::make_shared<Email::Message>(&handler, email.rabbit(), email.email(), 1700000000.0,
                                                Parsed(json).value(), 1, 0);
    }
    // stores a body through the worker's client and gives its key
    std::string store(std::string const& body) {
        struct Stored : Storage::StoreHandler {
            std::promise<std::string> key;
            void onStored(std::string const& value) override { key.set_value(value); }
            void onError() override { key.set_value(""); }
        } stored;
        Threads::Context* context = pool->context(0);
        context->transfer(new Threads::Function(
            [&] { context->storage()->store(body.data(), body.size(), 3600, &stored); }));
        auto future = stored.key.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    }

    Tavolen::Event::ThreadLoop loop;
    Settings settings;
    EmailTest::Settings email;
    EmailTest::RecordingHandler handler;
    StoreParent parent;
    std::unique_ptr<Config::File> config;
    std::unique_ptr<Storage::Connection> connection;
    std::unique_ptr<Threads::Pool> pool;
    Loading loading;
};

std::string quoted(std::string const& text) {
    Tavolen::JSON::Value value(text);
    return fjson_object_to_json_string_ext(value.object(), FJSON_TO_STRING_PLAIN);
}

} // namespace

TEST_F(Loaders, SourcesWithoutAStore) {
    start(false);
    auto* context = pool->context(0);
    // "mime" wins over "key": the store is never asked (there is none)
    auto outcome = loading.run(context, make(R"({"recipient":"a@example.com","key":"k","mime":)" + quoted(mime) + "}"));
    EXPECT_EQ(outcome.kind, "success");
    EXPECT_FALSE(outcome.insideConstructor);
    EXPECT_EQ(outcome.subject, "Hello");
    outcome = loading.run(context, make(R"({"recipient":"a@example.com","body":)" + quoted(mime) + "}"));
    EXPECT_EQ(outcome.kind, "success");
    // the text goes as it is, every byte of it (a zero byte too), and the mail message
    // stays whole when the document lets go of the text
    {
        std::string const tail = "Subject: Hello\r\n\r\nline\r\n.dot\r\nlast";
        std::string text = quoted(tail);
        text.insert(text.size() - 1, "\\u0000rest");
        auto message = make(R"({"recipient":"a@example.com","mime":)" + text + "}");
        outcome = loading.run(context, message);
        EXPECT_EQ(outcome.kind, "success");
        // (a Message-ID field joins the header)
        auto body = outcome.encoded.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(outcome.encoded.substr(body), std::string("\r\n\r\nline\r\n.dot\r\nlast\0rest\r\n", 27));
        EXPECT_EQ(message->document().get("mime").str(), tail + std::string(1, '\0') + "rest");
        message->patched().remove("mime");
        EXPECT_EQ(message->mail()->subject(), "Hello");
    }

    struct Case {
        std::string json;
        Result::State state;
        int code;
        char const* text;
    } cases[] = {
        {R"({"recipient":"a@example.com"})", Result::State::personalize, Result::NO_BODY_JSON, nullptr},
        {R"({"recipient":"a@example.com","key":"k"})", Result::State::storage, Result::NO_BODY_STORAGE,
         "No connection to message body storage"},
        {R"({"recipient":"a@example.com","key":null})", Result::State::storage, Result::NO_BODY_STORAGE,
         "empty message body key"},
        {R"({"recipient":"a@example.com","mime":"Subject: {$x\r\n\r\nbody","data":{}})", Result::State::personalize,
         Result::PERSONALIZATION, "Personalization of subject failed"},
        // a responsive document whose text version cannot be fetched (no shared thread)
        {R"({"recipient":"a@example.com","mime":{"subject":"s","text":"http://127.0.0.1:9/t","content":{"blocks":[]}}})",
         Result::State::responsive, Result::INVALID_RESPONSIVE, "Text: Unable to retrieve text http://127.0.0.1:9/t"},
    };
    for (auto const& c : cases) {
        outcome = loading.run(context, make(c.json));
        EXPECT_EQ(outcome.kind, "failure") << c.json;
        EXPECT_FALSE(outcome.insideConstructor);
        EXPECT_EQ(outcome.state, c.state) << c.json;
        EXPECT_EQ(outcome.code, c.code) << c.json;
        if (c.text) EXPECT_EQ(outcome.text, c.text) << c.json;
        else EXPECT_TRUE(outcome.textNull) << c.json;
    }
}

TEST_F(Loaders, BodiesFromTheStore) {
    start(true);
    auto* context = pool->context(0);
    std::string key = store(mime);
    ASSERT_FALSE(key.empty());
    // "mime": null means no MIME value: the key is used, not "body"
    auto outcome = loading.run(context, make(R"({"recipient":"a@example.com","mime":null,"body":"Subject: other\r\n\r\nx",)"
                                             R"("key":")" + key + R"(","data":{"name":"Ann"}})"));
    EXPECT_EQ(outcome.kind, "success");
    EXPECT_EQ(outcome.subject, "Hello");

    outcome = loading.run(context, make(R"({"recipient":"a@example.com","key":"missing"})"));
    EXPECT_EQ(outcome.kind, "failure");
    EXPECT_EQ(outcome.state, Result::State::storage);
    EXPECT_EQ(outcome.text, "no mime data available in storage");

    // a bare number is MIME text, a JSON object a responsive document
    outcome = loading.run(context, make(R"({"recipient":"a@example.com","key":")" + store("42") + R"("})"));
    EXPECT_EQ(outcome.kind, "success");
    outcome = loading.run(context, make(R"({"recipient":"a@example.com","key":")" + store(R"({"blocks":[]})") + R"("})"));
    EXPECT_EQ(outcome.kind, "success");
}

TEST_F(Loaders, ResponsiveDocuments) {
    start(false);
    auto* context = pool->context(0);
    std::string document = R"({"version":28,"subject":"Hello {$name}","from":{"name":"Shop","address":"shop@example.com"},)"
                           R"("to":"{$recipient}","text":"Hi {$name}",)"
                           R"("content":{"blocks":[{"type":"text","content":"Body for {$name}"}]}})";
    auto outcome = loading.run(context, make(R"({"recipient":"a@example.com","data":{"name":"Ann"},"mime":)" + document + "}"));
    ASSERT_EQ(outcome.kind, "success") << outcome.text;
    EXPECT_FALSE(outcome.insideConstructor);
    EXPECT_EQ(outcome.subject, "Hello Ann");
    EXPECT_EQ(outcome.from, "Shop <shop@example.com>");
    EXPECT_NE(outcome.html.find("Body for Ann"), std::string::npos);
    // without a "data" object no template runs, as for MIME text
    outcome = loading.run(context, make(R"({"recipient":"a@example.com","mime":)" + document + "}"));
    ASSERT_EQ(outcome.kind, "success") << outcome.text;
    EXPECT_EQ(outcome.subject, "Hello {$name}");
}

namespace {

std::unique_ptr<Email::Personalized> personalize(std::shared_ptr<Email::Message> const& message, std::string text) {
    auto mail = std::make_unique<Email::Personalized>(std::move(text));
    mail->initialize(message);
    return mail;
}

} // namespace

TEST_F(Loaders, Personalisation) {
    std::string templated = "From: {$name} <from@example.com>\r\nTo: {$recipient}\r\nTo: {$broken\r\n"
                            "Subject: Hi {$name}\r\nContent-Type: text/html\r\n\r\n<p>{$name} {$envelope}</p>";
    // no "data" object: nothing runs
    for (char const* data : {"", R"(,"data":[1])", R"(,"data":"x")", R"(,"data":null)"}) {
        auto mail = personalize(make(std::string(R"({"recipient":"r@example.com")") + data + "}"), templated);
        EXPECT_EQ(mail->subject(), "Hi {$name}") << data;
    }
    // an empty object: templates run, with envelope and recipient; force keeps the
    // broken To line and still personalises the rest
    auto message = make(R"({"recipient":"r@example.com","envelope":"e@example.com","force":true,"data":{}})");
    auto mail = personalize(message, templated);
    EXPECT_EQ(mail->subject(), "Hi ");
    auto to = mail->mime()->header().all("to");
    ASSERT_EQ(to.size(), 2u);
    EXPECT_EQ(to[0].str(), "r@example.com");
    EXPECT_EQ(to[1].str(), "{$broken");
    EXPECT_STREQ(mail->html(), "<p> e@example.com</p>");
    // a member of "data" wins over the message's own address, also when null
    mail = personalize(make(R"({"recipient":"r@example.com","force":true,"data":{"recipient":"o@example.com","name":"Ann"}})"),
                       templated);
    EXPECT_EQ(mail->mime()->header().all("to")[0].str(), "o@example.com");
    Email::Variables hidden(Parsed(R"({"recipient":null})").value(), Tavolen::JSON::Value("e@example.com"),
                            Tavolen::JSON::Value("r@example.com"));
    ASSERT_NE(hidden.value("recipient", 9), nullptr);
    EXPECT_EQ(hidden.value("recipient", 9)->toString(), "");
    ASSERT_NE(hidden.value("envelope", 8), nullptr);
    EXPECT_EQ(hidden.value("envelope", 8)->toString(), "e@example.com");
    EXPECT_EQ(mail->subject(), "Hi Ann");
    ASSERT_NE(mail->sender(), nullptr);
    EXPECT_EQ(mail->sender()->name().value(), "Ann");

    // a From output that differs only in case stays as it was; a subject does not
    mail = personalize(make(R"({"recipient":"r@example.com","data":{"n":"SENDER"}})"),
                       "From: sender <from@example.com>\r\nSubject: hello {$n}\r\n\r\nb");
    EXPECT_EQ(mail->mime()->header().get("from").str(), "sender <from@example.com>");
    EXPECT_EQ(mail->subject(), "hello SENDER");

    // without force a broken HTML template throws after From, To and Subject are done
    auto strict = make(R"({"recipient":"r@example.com","data":{"name":"Bo"}})");
    auto broken = std::make_unique<Email::Personalized>(
        std::string("From: {$name} <f@example.com>\r\nSubject: S {$name}\r\nContent-Type: text/html\r\n\r\n<p>{$x</p>"));
    try {
        broken->initialize(strict);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "Personalization of html failed");
    }
    EXPECT_EQ(broken->subject(), "S Bo");
}

TEST(Variables, NestedData) {
    auto data = Parsed(R"({"list":[1,2.5,"s\u0000t",{"b":true},null]})").value();
    Email::Variables variables(data, Tavolen::JSON::Value(), Tavolen::JSON::Value());
    ASSERT_TRUE(variables.personalisable());
    auto const* list = variables.value("list", 4);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->memberCount(), 5u);
    EXPECT_EQ(list->member(std::size_t(0)).toNumeric(), 1);
    EXPECT_FALSE(list->member(std::size_t(0)).arithmeticFloat());
    EXPECT_DOUBLE_EQ(list->member(std::size_t(1)).toDouble(), 2.5);
    EXPECT_TRUE(list->member(std::size_t(1)).arithmeticFloat());
    EXPECT_EQ(list->member(std::size_t(2)).toString(), std::string("s\0t", 3));
    EXPECT_TRUE(list->member(std::size_t(3)).member("b", 1).toBoolean());
    EXPECT_EQ(list->member(std::size_t(4)).toString(), "");
    EXPECT_EQ(list->member(std::size_t(4)).memberCount(), 0u);
}

TEST_F(Loaders, ResponsiveDocumentsFetchThroughTheSharedThread) {
    auto& server = Server::instance();
    ASSERT_TRUE(server.ready());
    start(false, {"--download-whitelist=127.0.0.0/8", "--download-log=" + settings.dir.path() + "/download.log"});
    Log::Files files;
    auto thread = std::make_unique<Swayform::Thread>(nullptr, files, *config->download(), *config->downloadLog());
    Email::Loader::responsive(thread.get());
    // the text version is an address: fetched on the shared thread, then personalised
    std::string document = R"({"version":28,"subject":"Hello {$first}","from":"shop@example.com","to":"{$recipient}",)"
                           R"("text":")" + server.url("/letter") + R"(","content":{"blocks":[{"type":"text","content":"x"}]}})";
    auto outcome = loading.run(pool->context(0), make(R"({"recipient":"a@example.com","data":{"first":"Ann"},"mime":)" +
                                                      document + "}"));
    EXPECT_EQ(outcome.kind, "success") << outcome.text;
    EXPECT_EQ(outcome.subject, "Hello Ann");
    EXPECT_EQ(outcome.plain, "Dear Ann,\nsee you\n");
    EXPECT_EQ(server.hits("/letter"), 1);
    // the worker threads end before the shared thread they fetch through
    pool.reset();
    Email::Loader::responsive(nullptr);
    thread.reset();
}
