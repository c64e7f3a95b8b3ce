#include "local/addresses.h"
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <strings.h>
#include <boost/regex.hpp>
#include "amqp/core/channel.h"
#include "amqp/core/flags.h"
#include "amqp/fields/numericfield.h"
#include "amqp/fields/stringfield.h"
#include "amqp/fields/table.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "database/statements.h"
#include "sql/core/rows.h"

namespace Local {

namespace {

Address::Type typeOf(std::string const& text) {
    if (text == "fnmatch") return Address::Type::fnmatch;
    if (text == "substr") return Address::Type::substr;
    if (text == "regex") return Address::Type::regex;
    return Address::Type::exact;
}

} // namespace

Address::Address(Tavolen::Sql::Row const& row, Broker& broker) {
    id_ = static_cast<int32_t>(std::strtol(row["id"].str().c_str(), nullptr, 10));
    incoming_ = row["incoming"].str();
    type_ = typeOf(row["type"].str());
    if (type_ == Type::regex) regex_ = std::make_unique<boost::regex>(incoming_, boost::regex::perl | boost::regex::icase);
    if (static_cast<bool>(row["routingkey"])) routingkey_ = Tavolen::JSON::Value(row["routingkey"].str());
    if (routingkey_.object() && static_cast<long>(row["queue"]) != 0) declare(broker);
}

Address::~Address() = default;

char const* Address::unfitQueueName(std::string const& name) {
    if (name.size() > 255) return "longer than 255 bytes";
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return "control character in name";
    if (name.compare(0, 4, "amq.") == 0) return "names starting with \"amq.\" are reserved by the broker";
    return nullptr;
}

void Address::declare(Broker& broker) const {
    if (!broker.connection) return;
    std::string name = routingkey_.str();
    // the broker answers a name it refuses with a channel error, which would cost the
    // later declarations of this load
    if (char const* reason = unfitQueueName(name)) {
        Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
            << "Local recipient " << incoming_ << ": queue not declared: " << reason;
        return;
    }
    QueueOptions const& options = broker.options;
    AMQP::Table arguments;
    if (options.maxPriority != 0) arguments.set("x-max-priority", AMQP::ULongLong(options.maxPriority));
    if (options.lazy) arguments.set("x-queue-mode", AMQP::LongString("lazy"));
    AMQP::Channel channel(broker.connection);
    channel.declareQueue(name, options.durable ? AMQP::durable : 0, arguments);
    if (!options.exchange.empty()) channel.bindQueue(options.exchange, name, name, AMQP::Table());
    // the channel is released here; its frames leave with the connection's next run
}

bool Address::matches(char const* recipient) const {
    if (!recipient) return false;
    switch (type_) {
    case Type::exact: return strcasecmp(incoming_.c_str(), recipient) == 0;
    case Type::fnmatch: return fnmatch(incoming_.c_str(), recipient, FNM_CASEFOLD) == 0;
    case Type::substr: return strcasestr(recipient, incoming_.c_str()) != nullptr;
    case Type::regex: return regex_ && regexMatches(recipient);
    }
    return false;
}

bool Address::regexMatches(char const* recipient) const {
    try {
        return boost::regex_match(recipient, *regex_);
    } catch (std::exception const& error) {
        // the engine gave up (its complexity or memory bound): no match
        if (!gaveUp_.exchange(true)) {
            try {
                Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
                    << "Local recipient " << incoming_ << ": expression not matched: " << error.what();
            } catch (...) {
            }
        }
        return false;
    }
}

Addresses::Addresses(Tavolen::Sql::Connection& connection, Broker& broker) {
    Tavolen::Sql::Rows rows(&connection, Database::q_select_locals, sizeof(Database::q_select_locals) - 1);
    for (auto it = rows.begin(); it != rows.end(); ++it) entries_.emplace_back(*it, broker);
}

Address const* Addresses::find(char const* recipient) const {
    for (auto const& entry : entries_)
        if (entry.matches(recipient)) return &entry;
    return nullptr;
}

} // namespace Local
