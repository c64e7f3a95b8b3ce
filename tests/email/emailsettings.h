/*
 * Gives tests the configuration objects a message needs without a real command line, and a handler
 * that performs nothing but remembers what it was asked to do. Settings turns a map of names and
 * values into parsed options and builds the sections on top of them. RecordingHandler stores call
 * lines and document texts in the order the calls arrive, for the test to compare afterwards.
 */
#pragma once
// Settings sections of the message model built from option texts, and a recording source
// of messages that notes every call in order.
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "base/toolbox/options.h"
#include "config/sections/identifier.h"
#include "config/values/proxy.h"
#include "config/sections/rabbit.h"
#include "config/sections/sections.h"
#include "email/message/message.h"

namespace EmailTest {

// Owns the options and the sections built from them, so it must outlive the references its
// accessors return.
class Settings {
public:
    explicit Settings(std::map<std::string, std::string> const& given = {}) {
        // The options that take a value; the null pointer ends the list. A setting needs its name
        // here, unless it starts with "rabbitmq-".
        static char const* values[] = {"max-delivertime",   "max-attempts",       "retry-interval",
                                       "validate-envelope", "validate-recipient", "smtp-default-ips",
                                       "smarthost",         "smarthost-port",     "smarthost-username",
                                       "smarthost-password", "message-tracing",   "dsn-notify",
                                       "dsn-ret",           nullptr};
        static char const* flags[] = {nullptr};
        options_ = std::make_unique<Tavolen::Toolbox::Options>(values, flags);
        std::vector<std::string> arguments{"postvane"};
        std::map<std::string, std::string> broker;
        for (auto const& [name, value] : given) {
            // Broker settings bypass the option parser and keep their full name as key. Others
            // become arguments: {"max-attempts", "3"} turns into "--max-attempts=3".
            if (name.rfind("rabbitmq-", 0) == 0) broker[name] = value;
            else arguments.push_back("--" + name + "=" + value);
        }
        std::vector<char const*> argv;
        // The pointers refer into the strings of arguments, so they are taken only once that
        // vector is complete; a later push_back could move the strings.
        for (auto const& argument : arguments) argv.push_back(argument.c_str());
        // The closing null is not part of the count passed to parse: one setting gives a count of
        // 2 and three pointers.
        argv.push_back(nullptr);
        options_->parse(int(arguments.size()), argv.data());
        // The order is forced: the proxy takes the options, and the Dsn and Email sections take
        // the proxy, Email also the Dsn.
        proxy_ = std::make_unique<Config::Proxy>(options_.get());
        dsn_ = std::make_unique<Config::Dsn>(*proxy_);
        email_ = std::make_unique<Config::Email>(*proxy_, identifier_, dsn_.get());
        rabbit_ = std::make_unique<Config::Rabbit>(broker);
    }

    Config::Email const& email() const { return *email_; }
    Config::Rabbit const& rabbit() const { return *rabbit_; }
    Config::Proxy const& proxy() const { return *proxy_; }

private:
    // Members are destroyed in reverse order, so the options go last, after the sections built on
    // them.
    std::unique_ptr<Tavolen::Toolbox::Options> options_;
    std::unique_ptr<Config::Proxy> proxy_;
    // Initialised before the constructor body runs, so it is ready when the Email section takes
    // it.
    Config::Identifier identifier_{0x1234};
    std::unique_ptr<Config::Dsn> dsn_;
    std::unique_ptr<Config::Email> email_;
    std::unique_ptr<Config::Rabbit> rabbit_;
};

// Notes every call of the source interface as one line.
class RecordingHandler : public Email::Handler {
public:
    virtual ~RecordingHandler() = default;
    void ack(unsigned long tag) override { calls.push_back("ack " + std::to_string(tag)); }
    void reject(unsigned long tag) override { calls.push_back("reject " + std::to_string(tag)); }
    int type() const override { return 0; }
    void onJob(Threads::Worker*) override { calls.push_back("job"); }
    void toOutbox(std::shared_ptr<Email::Message> const& message, bool retry, long delay) override {
        // The bool is written as a number: a retry after 30 reads "outbox retry=1 delay=30".
        calls.push_back("outbox retry=" + std::to_string(retry) + " delay=" + std::to_string(delay));
        documents.push_back(message->document().str());
    }
    void toDeliveryStatusNotifications(Tavolen::JSON::Value const& queue,
                                       Tavolen::JSON::Value const& notification) override {
        // The queue goes into the call line, the notification into documents.
        calls.push_back("dsn " + queue.str());
        documents.push_back(notification.str());
    }
    void toFailures(std::shared_ptr<Email::Message> const& message) override {
        calls.push_back("failures");
        documents.push_back(message->document().str());
    }
    void toSuccess(std::shared_ptr<Email::Message> const& message) override {
        calls.push_back("success");
        documents.push_back(message->document().str());
    }

    // Not parallel to documents: ack, reject and job add a line here but no document, so after an
    // ack and a failure there are two calls and one document.
    std::vector<std::string> calls;
    // the documents as they were when handed over
    std::vector<std::string> documents;
};

} // namespace EmailTest
