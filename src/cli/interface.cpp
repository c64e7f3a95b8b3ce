#include "cli/interface.h"
#include <pwd.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include "base/event/loop.h"
#include "config/files/file.h"
#include "config/sections/rabbit.h"
#include "config/sections/sections.h"
#include "email/received/received.h"
#include "mime/address.h"
#include "rabbit/clients/publisher.h"

namespace Cli {

using Tavolen::JSON::Value;

namespace {

bool secretName(std::string const& name) { return name.find("password") != std::string::npos; }

// "scheme://login@host…" with the login replaced
std::string maskLogin(std::string text) {
    std::size_t scheme = text.find("://");
    if (scheme == std::string::npos) return text;
    std::size_t start = scheme + 3;
    std::size_t end = text.find_first_of("/?#", start);
    std::size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start) return text;
    return text.substr(0, start) + "***" + text.substr(at);
}

} // namespace

Arguments::Arguments(char const* const* argv, int argc) : Value(fjson_type_array) {
    bool hideNext = false;
    for (int i = 1; i < argc && argv; ++i) {
        std::string argument = argv[i] ? argv[i] : "";
        if (hideNext) {
            hideNext = false;
            append(Value("***"));
            continue;
        }
        if (argument.size() > 1 && argument[0] == '-') {
            std::size_t equals = argument.find('=');
            std::string name = argument.substr(0, equals);
            if (secretName(name)) {
                if (equals == std::string::npos) hideNext = true;
                else argument = name + "=***";
            }
        }
        append(Value(maskLogin(argument)));
    }
}

MetaData::MetaData(Config::Cli const& cli) : Value(fjson_type_object) {
    char const* const* argv = cli.argv();
    set("command", argv && cli.argc() > 0 && argv[0] ? Value(argv[0]) : Value());
    set("arguments", Arguments(argv, cli.argc()));
    if (struct passwd* entry = getpwuid(getuid())) set("user", Value(entry->pw_name));
}

Interface::Interface(Config::File const& config, int input)
    : Interface(config.cli(), config.rabbit(), config.email(), config.storage(), input) {}

Interface::Interface(Config::Cli const& cli, Config::Rabbit const& rabbit, Config::Email const& email,
                     Config::Storage const& storage, int input)
    : loop_(Tavolen::Event::MainLoop::instance()), input_(this, input, EV_READ),
      store_(std::make_unique<Storage::Connection>(loop_, storage, this)), outboxes_(rabbit.outbox()),
      watchers_(loop_),
      publisher_(std::make_unique<Rabbit::Publisher>(this, outboxes_, nullptr, watchers_, store_.get(), nullptr,
                                                     nullptr, rabbit, email)),
      collector_(limit), cli_(&cli) {
    if (Tavolen::Mime::Address const* envelope = cli.envelope()) {
        std::string const& text = envelope->full();
        try {
            Tavolen::Mime::Address again(text.data(), text.size(), true);
        } catch (std::exception const&) {
            throw std::runtime_error("Invalid envelope address: " + text);
        }
    }
    if (rabbit.inbox().empty()) throw std::runtime_error("No inbox message queue is set");
    for (Tavolen::Mime::Address const& recipient : cli.recipients()) {
        std::string const& text = recipient.full();
        try {
            Tavolen::Mime::Address again(text.data(), text.size(), false);
        } catch (std::exception const&) {
            throw std::runtime_error("Invalid recipient address: " + text);
        }
    }
    input_.start(loop_);
}

Interface::~Interface() {
    input_.stop();
    publisher_.reset();
}

int Interface::run() {
    loop_->run();
    // callbacks of the loop cannot throw past it: their errors are kept until here
    if (!error_.empty()) throw std::runtime_error(error_);
    if (!ended_) throw std::runtime_error("Input error: input ended before the end line");
    // lets the publisher send what it was given and waits for the broker's answers
    publisher_.reset();
    if (confirmed_.load() != published_) {
        std::string broker;
        {
            std::lock_guard<std::mutex> guard(lock_);
            broker = broker_;
            // confirmed by the broker, and dropped: nothing took the message
            if (returned_ > 0)
                throw std::runtime_error("no queue \"" + returnedQueue_ + "\" on the broker: " +
                                         std::to_string(returned_) + " of " + std::to_string(published_) +
                                         " documents were returned unrouted (" + returnedReason_ + ")");
        }
        throw std::runtime_error("Broker error: " + std::to_string(published_ - confirmed_.load()) + " of " +
                                 std::to_string(published_) + " documents were not confirmed" +
                                 (broker.empty() ? std::string() : " (" + broker + ")"));
    }
    return 0;
}

void Interface::fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    input_.stop();
    ended_ = true;
    loop_->stop();
}

void Interface::onReadable(int fd) {
    char buffer[4096];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    bool ignoreDot = cli_->ignoreDot();
    if (got > 0) {
        if (ignoreDot) {
            collector_.append(buffer, std::size_t(got));
            return;
        }
        if (!collector_.decode(buffer, std::size_t(got))) return;
    } else if (got < 0) {
        fail(std::string("Input error: ") + std::strerror(errno));
        return;
    } else if (ignoreDot) {
        collector_.finish();
    }
    input_.stop();
    // the broker side keeps a wake-up on this loop: the input is what the loop is for
    loop_->stop();
    ended_ = collector_.complete();
    if (!ended_) return;
    try {
        send();
    } catch (std::exception const& error) {
        fail(error.what());
    }
}

void Interface::send() {
    if (!collector_.complete()) return;
    if (collector_.tooLarge()) throw std::runtime_error("Input error: Email is too large");
    std::string const text = collector_.text();
    Email::Received received(loop_->now(), text.data(), text.size());
    received.extract();
    // the receiver's own members follow the extracted ones, "mime" comes after them
    received.set("cli", MetaData(*cli_));
    Tavolen::Mime::Address const* envelope = cli_->envelope();
    received.set("envelope", envelope ? Value(envelope->full()) : received.envelope());
    // the published copies share the message's members: they stay alive here until the
    // publisher thread has been joined, so that thread never lets go of the last of them
    document_ = received.json();
    for (Tavolen::Mime::Address const& recipient : cli_->recipients()) publish(received.json(), Value(recipient.full()));
    if (cli_->extractRecipients())
        received.recipients([this, &received](Value const& address) { publish(received.json(), address); });
    if (published_ == 0)
        throw std::runtime_error("No recipient: none on the command line and none readable in the To, Cc and Bcc "
                                 "headers");
}

void Interface::publish(Value const& document, Value recipient) {
    Value copy = document.clone(false);
    copy.set("recipient", recipient.clone(true));
    ++published_;
    publisher_->toInbox(std::move(copy), [this](bool confirmed) {
        if (confirmed) ++confirmed_;
    });
}

void Interface::onError(Storage::Connection*, char const* message) {
    fail(std::string("NoSQL error: ") + (message ? message : ""));
}

void Interface::returned(std::string const& queue, std::string const& reason) {
    std::lock_guard<std::mutex> guard(lock_);
    if (returned_++ > 0) return;
    returnedQueue_ = queue;
    returnedReason_ = reason;
}

void Interface::report(char const* message) {
    std::lock_guard<std::mutex> guard(lock_);
    if (broker_.empty() && message) broker_ = message;
}

} // namespace Cli
