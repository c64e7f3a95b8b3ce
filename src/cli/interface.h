#pragma once
// The command-line injection client: one message read from standard input becomes one
// received-message document per recipient, published to the inbox queue.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include "base/event/watchers.h"
#include "base/json/value.h"
#include "rabbit/common/interfaces.h"
#include "rabbit/common/outboxes.h"
#include "rabbit/common/watchers.h"
#include "smtp/shared/data.h"
#include "storage/connection.h"

namespace Config {
class File;
class Cli;
class Rabbit;
class Email;
class Storage;
} // namespace Config
namespace Tavolen::Event {
class Loop;
}
namespace Rabbit {
class Publisher;
}

namespace Cli {

// The command line: "command" (argv[0]), "arguments" (the others as typed, the values
// of secret options and the login part of addresses shown as "***") and "user" (the
// real user's login name, when the password database has one).
class MetaData : public Tavolen::JSON::Value {
public:
    explicit MetaData(Config::Cli const& cli);
};

// the arguments with their secrets masked
class Arguments : public Tavolen::JSON::Value {
public:
    Arguments(char const* const* argv, int argc);
};

class Interface : public Tavolen::Event::IoHandler, public Rabbit::Parent, public Storage::Parent {
public:
    static constexpr std::size_t limit = 10485760;

    // Throws std::runtime_error for an envelope or recipient that does not parse and
    // when no inbox queue is set. input: the descriptor of the message (standard input).
    explicit Interface(Config::File const& config, int input = 0);
    Interface(Config::Cli const& cli, Config::Rabbit const& rabbit, Config::Email const& email,
              Config::Storage const& storage, int input = 0);
    ~Interface() override;

    // Reads the message and publishes it; returns 0 once the broker confirmed every
    // document. Throws std::runtime_error for input that is too large or ends before the
    // end line, for a message without a recipient, for a store error, when the broker
    // handed a document back (no queue of the inbox's name: "no queue …") and when a
    // document was not confirmed.
    int run();

    void onReadable(int fd) override;
    void onError(Storage::Connection* connection, char const* message) override;

    void reserve(int) override {}
    void emit(Threads::Worker*) override {}
    void emit(Rabbit::Handler*, std::shared_ptr<Email::Message>&&) override {}
    // a broker failure: kept for the error of run
    void report(char const* message) override;
    // a document that no queue took: kept for the error of run
    void returned(std::string const& queue, std::string const& reason) override;
    void finish() override {}

private:
    // publishes the documents of a complete message
    void send();
    void fail(std::string message);
    void publish(Tavolen::JSON::Value const& document, Tavolen::JSON::Value recipient);

    Tavolen::Event::Loop* loop_;
    Tavolen::Event::IoWatcher input_;
    std::unique_ptr<Storage::Connection> store_;
    Rabbit::Outboxes outboxes_;
    Rabbit::Watchers watchers_;
    // what the publisher thread writes (confirms, broker failures, returned documents):
    // made before the publisher starts its thread, which may report at once
    std::atomic<std::size_t> confirmed_{0};
    std::mutex lock_;
    std::string broker_;
    // documents the broker handed back, the queue and reason of the first
    std::size_t returned_ = 0;
    std::string returnedQueue_;
    std::string returnedReason_;
    std::unique_ptr<Rabbit::Publisher> publisher_;
    Smtp::Data collector_;
    Config::Cli const* cli_;
    bool ended_ = false;
    std::string error_;
    std::size_t published_ = 0;
    // the message whose members the published documents share, kept until the
    // publisher thread has been joined
    Tavolen::JSON::Value document_;
};

} // namespace Cli
