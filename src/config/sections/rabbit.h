#pragma once
// The broker section of the configuration: where the message broker is, which queues
// and exchanges the server uses, how they are declared and how many broker clients run.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "amqp/tcp/address.h"
#include "base/json/value.h"
#include "config/sections/log.h"
#include "config/values/values.h"

namespace Tavolen::Toolbox {
class Options;
}

namespace Rabbit {

// A list of broker addresses from one text: "amqp://a/, amqps://b/". A comma starts a
// new address only when (after at most one blank) a scheme follows, so a comma inside
// the options of one address stays with it. Every address must parse (the message of
// the address parser otherwise); an empty text is one address and fails.
class Addresses {
public:
    explicit Addresses(std::string const& text);
    virtual ~Addresses() = default;

    size_t size() const { return addresses_.size(); }
    AMQP::Address const& operator[](size_t index) const { return addresses_.at(index); }

private:
    std::vector<AMQP::Address> addresses_;
};

} // namespace Rabbit

namespace Config {

class Proxy;

// Read-only after construction, except for the index of the address in use, which the
// start-up check records once it knows which broker answers.
class Rabbit {
public:
    // reads the rabbitmq- options (and the flag "paused") through the proxy, naming
    // each before it is read, and the send log; throws std::runtime_error for a setting
    // it refuses
    explicit Rabbit(Proxy const& proxy);
    // the same, with the send log only when withLog (a one-shot command writes none)
    Rabbit(Proxy const& proxy, bool withLog);
    // the same from option texts given by name (options not in the map take their
    // defaults), without the send log: for callers and tests that have no
    // configuration file
    explicit Rabbit(std::map<std::string, std::string> const& options);
    Rabbit(Rabbit const&) = delete;
    Rabbit& operator=(Rabbit const&) = delete;
    virtual ~Rabbit();

    ::Rabbit::Addresses const& addresses() const { return addresses_; }
    size_t index() const { return index_; }
    void index(size_t value) { index_ = value; }
    // the address in use: the one at the index
    AMQP::Address const& address() const { return addresses_[index_]; }

    bool verify() const { return verify_; }
    std::string const& exchange() const { return exchange_; }
    std::string const& outbox() const { return outbox_; }
    std::string const& inbox() const { return inbox_; }
    std::string const& reports() const { return reports_; }
    std::string const& refused() const { return refused_; }
    std::string const& results() const { return results_; }
    std::string const& failure() const { return failure_; }
    std::string const& success() const { return success_; }
    std::string const& retry() const { return retry_; }
    std::string const& unroutable() const { return unroutable_; }
    Tavolen::JSON::Value const& local() const { return local_; }
    Tavolen::JSON::Value const& dsn() const { return dsn_; }
    uint64_t qos() const { return qos_; }
    uint64_t minqos() const { return minqos_; }
    int64_t throttle() const { return throttle_; }
    int64_t flush() const { return flush_; }
    uint8_t maxPriority() const { return maxPriority_; }
    bool durable() const { return durable_; }
    bool persistent() const { return persistent_; }
    bool lazy() const { return lazy_; }
    // rabbitmq-temporary-type quorum: the temporary queues (parked mail) are quorum
    // queues, replicated like the outbox an operator declared as one; they are then
    // durable whatever rabbitmq-durable says
    bool quorumTemporary() const { return quorumTemporary_; }
    bool temporaryDurable() const { return durable_ || quorumTemporary_; }
    bool paused() const { return paused_; }
    uint64_t consumers() const { return consumers_; }
    uint64_t publishers() const { return publishers_; }
    Encoding const& encoding() const { return *encoding_; }
    bool declare() const { return declare_; }
    // the largest message body the broker takes, in bytes (rabbitmq-maxmessagesize)
    uint64_t maxMessageSize() const { return maxMessageSize_; }
    // the log of delivery attempts; null for a section made from an option map
    Log const* sendLog() const { return sendLog_.get(); }

private:
    Rabbit(std::unique_ptr<Tavolen::Toolbox::Options> const& options);

    ::Rabbit::Addresses addresses_;
    size_t index_ = 0;
    bool verify_;
    std::string exchange_, outbox_, inbox_, reports_, refused_, results_, failure_, success_, retry_, unroutable_;
    Tavolen::JSON::Value local_, dsn_;
    uint64_t qos_, minqos_;
    int64_t throttle_, flush_;
    uint8_t maxPriority_;
    bool durable_, persistent_, lazy_, paused_;
    bool quorumTemporary_ = false;
    uint64_t consumers_, publishers_;
    std::unique_ptr<Log> sendLog_;
    std::unique_ptr<Encoding> encoding_;
    bool declare_;
    uint64_t maxMessageSize_;
};

// The broker and exchange over which the members of a cluster talk to each other;
// by default the broker of the mail road.
class Cluster {
public:
    explicit Cluster(Proxy const& proxy);
    Cluster(Cluster const&) = delete;
    Cluster& operator=(Cluster const&) = delete;
    virtual ~Cluster() = default;

    ::Rabbit::Addresses const& addresses() const { return addresses_; }
    size_t index() const { return index_; }
    void index(size_t value) { index_ = value; }
    AMQP::Address const& address() const { return addresses_[index_]; }
    std::string const& exchange() const { return exchange_; }
    int64_t timeout() const { return timeout_; }
    bool verify() const { return verify_; }

private:
    ::Rabbit::Addresses addresses_;
    size_t index_ = 0;
    std::string exchange_;
    int64_t timeout_;
    bool verify_;
};

// the broker address used when none is configured: the local broker, no login
extern char const* const defaultBrokerAddress;

} // namespace Config
