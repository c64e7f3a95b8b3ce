#include "config/sections/rabbit.h"
#include <algorithm>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include "base/toolbox/datasize.h"
#include "base/toolbox/options.h"
#include "config/values/proxy.h"

namespace Rabbit {

Addresses::Addresses(std::string const& text) {
    // a comma, at most one blank, and the scheme of the next address
    static std::regex const separator(",\\s?amqp(s?)://", std::regex::icase);
    size_t position = 0;
    std::smatch match;
    auto begin = text.cbegin();
    while (std::regex_search(begin + std::ptrdiff_t(position), text.cend(), match, separator)) {
        size_t comma = position + size_t(match.position(0));
        addresses_.emplace_back(text.substr(position, comma - position));
        // the next address starts at its scheme
        position = comma + size_t(match.length(0)) - (match[1].length() == 1 ? 8 : 7);
    }
    addresses_.emplace_back(text.substr(position));
}

} // namespace Rabbit

namespace Config {

namespace {

// a decimal number from the start of a text, cut to its low 32 bits (signed), widened
int64_t low32(std::string const& text) {
    long long number = std::strtoll(text.c_str(), nullptr, 10);
    return int64_t(int32_t(uint32_t(uint64_t(number))));
}

// every option that the section reads, and its one flag
char const* values[] = {"rabbitmq-address", "rabbitmq-verify", "rabbitmq-exchange", "rabbitmq-outbox",
                        "rabbitmq-inbox", "rabbitmq-reports", "rabbitmq-refused", "rabbitmq-results",
                        "rabbitmq-failure", "rabbitmq-success", "rabbitmq-retry", "rabbitmq-unroutable",
                        "rabbitmq-local", "rabbitmq-dsn", "rabbitmq-qos", "rabbitmq-minqos", "rabbitmq-throttle",
                        "rabbitmq-flush", "rabbitmq-maxpriority", "rabbitmq-durable", "rabbitmq-persistent",
                        "rabbitmq-lazy", "rabbitmq-consumers", "rabbitmq-publishers", "rabbitmq-encoding",
                        "rabbitmq-declare", "rabbitmq-maxmessagesize", "rabbitmq-temporary-type", nullptr};
char const* flags[] = {"paused", nullptr};

std::unique_ptr<Tavolen::Toolbox::Options> fill(std::map<std::string, std::string> const& given) {
    auto options = std::make_unique<Tavolen::Toolbox::Options>(values, flags);
    std::vector<std::string> arguments{"postvane"};
    for (auto const& [name, value] : given) {
        if (name == "paused") {
            if (Boolean(value)) arguments.push_back("--paused");
        } else {
            arguments.push_back("--" + name + "=" + value);
        }
    }
    std::vector<char const*> argv;
    for (auto const& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    if (!options->parse(int(arguments.size()), argv.data())) throw std::runtime_error("unknown broker option");
    return options;
}

} // namespace

// without a configured address: the local broker, with no built-in account
char const* const defaultBrokerAddress = "amqp://localhost/";

Rabbit::Rabbit(Proxy const& proxy) : Rabbit(proxy, true) {}

Rabbit::Rabbit(Proxy const& proxy, bool withLog) : addresses_(proxy.get("rabbitmq-address", defaultBrokerAddress)) {
    verify_ = Boolean(proxy.get("rabbitmq-verify", "true"));
    exchange_ = proxy.get("rabbitmq-exchange");
    outbox_ = proxy.get("rabbitmq-outbox", "outbox");
    inbox_ = proxy.get("rabbitmq-inbox", outbox_);
    reports_ = proxy.get("rabbitmq-reports");
    refused_ = proxy.get("rabbitmq-refused");
    results_ = proxy.get("rabbitmq-results");
    failure_ = proxy.get("rabbitmq-failure");
    success_ = proxy.get("rabbitmq-success");
    retry_ = proxy.get("rabbitmq-retry");
    unroutable_ = proxy.get("rabbitmq-unroutable");
    local_ = Tavolen::JSON::Value(proxy.get("rabbitmq-local", inbox_));
    dsn_ = Tavolen::JSON::Value(proxy.get("rabbitmq-dsn", outbox_));
    qos_ = Bounded<unsigned long>(proxy.get("rabbitmq-qos", "1000"), 1UL);
    minqos_ = Bounded<unsigned long>(proxy.get("rabbitmq-minqos", "100"), 1UL, qos_);
    throttle_ = low32(proxy.get("rabbitmq-throttle", "100"));
    flush_ = low32(proxy.get("rabbitmq-flush", "1000"));
    if (flush_ == 0) flush_ = 1;
    maxPriority_ = uint8_t(low32(proxy.get("rabbitmq-maxpriority", "0")));
    durable_ = Boolean(proxy.get("rabbitmq-durable", "true"));
    // persistent by default: the messages that the server publishes itself (retries,
    // delays, results) must survive a restart of the broker
    persistent_ = Boolean(proxy.get("rabbitmq-persistent", "true"));
    lazy_ = Boolean(proxy.get("rabbitmq-lazy", "false"));
    std::string temporaryType = proxy.get("rabbitmq-temporary-type", "classic");
    if (temporaryType != "classic" && temporaryType != "quorum") {
        proxy.name("rabbitmq-temporary-type");
        throw std::runtime_error("rabbitmq-temporary-type must be classic or quorum");
    }
    quorumTemporary_ = temporaryType == "quorum";
    if (quorumTemporary_ && maxPriority_ != 0) {
        proxy.name("rabbitmq-temporary-type");
        throw std::runtime_error("quorum temporary queues have no priorities: set rabbitmq-maxpriority to 0");
    }
    paused_ = proxy.contains("paused");
    // a thread count: below 1, a negative one included, is 1 (a negative count read as
    // a huge unsigned one would ask for billions of threads)
    consumers_ = uint64_t(std::max<int64_t>(1, low32(proxy.get("rabbitmq-consumers", "1"))));
    publishers_ = uint64_t(std::max<int64_t>(1, low32(proxy.get("rabbitmq-publishers", "1"))));
    if (withLog) sendLog_ = std::make_unique<Log>(proxy, "send", sendLogFormat);
    encoding_ = std::make_unique<Encoding>(proxy.get("rabbitmq-encoding"));
    declare_ = Boolean(proxy.get("rabbitmq-declare", "true"));
    // the largest message the broker takes (its own default); a larger one would close
    // the publishing channel, so nothing larger is handed to it
    maxMessageSize_ = Tavolen::Toolbox::DataSize(proxy.get("rabbitmq-maxmessagesize", "128MB"));
    if (maxMessageSize_ == 0) maxMessageSize_ = 134217728;

    if (!unroutable_.empty() && exchange_.empty()) {
        proxy.name("rabbitmq-exchange");
        throw std::runtime_error("rabbitmq-exchange needs to be set to capture unroutable messages");
    }
    if (outbox_.empty()) {
        proxy.name("rabbitmq-outbox");
        throw std::runtime_error("no outbox available");
    }
}

Rabbit::Rabbit(std::unique_ptr<Tavolen::Toolbox::Options> const& options) : Rabbit(Proxy(options.get()), false) {}

Rabbit::Rabbit(std::map<std::string, std::string> const& options) : Rabbit(fill(options)) {}

Rabbit::~Rabbit() = default;

// --- Cluster

Cluster::Cluster(Proxy const& proxy)
    : addresses_(proxy.get("cluster-address", proxy.get("rabbitmq-address", defaultBrokerAddress))) {
    proxy.name("cluster-address");
    exchange_ = proxy.get("cluster-exchange", "cluster");
    timeout_ = std::strtoll(proxy.get("cluster-timeout", "1").c_str(), nullptr, 10);
    // as the broker's: verified unless one of the two says otherwise
    std::string brokerVerify = proxy.get("rabbitmq-verify", "true");
    verify_ = Boolean(proxy.get("cluster-verify", brokerVerify));
    std::string brokerExchange = proxy.get("rabbitmq-exchange");
    if (exchange_ == brokerExchange) throw std::runtime_error("cluster-exchange may not be the same as rabbitmq-exchange");
}

} // namespace Config
