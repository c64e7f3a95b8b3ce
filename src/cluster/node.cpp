#include "cluster/node.h"
#include <cstring>
#include <stdexcept>
#include <utility>
#include "amqp/fields/envelope.h"
#include "amqp/core/flags.h"
#include "base/event/loop.h"
#include "base/json/utf8.h"
#include "cluster/message.h"
#include "dns/core/ip.h"
#include "network/localips/localips.h"

namespace Cluster {

using Tavolen::JSON::Value;

namespace {

// The completion of one forward: reported once; a forward that is dropped unreported
// (its connection went away) counts as not confirmed.
class Forward {
public:
    explicit Forward(Completion done) : done_(std::move(done)) {}
    Forward(Forward const&) = delete;
    Forward& operator=(Forward const&) = delete;
    ~Forward() { finish(false); }

    void finish(bool confirmed) {
        if (!done_) return;
        Completion done = std::move(done_);
        done_ = nullptr;
        done(confirmed);
    }

private:
    Completion done_;
};

} // namespace

// --- Graveyard

void Graveyard::clear() {
    timer_.stop();
    std::vector<std::shared_ptr<void>> dead = std::move(dead_);
    dead_.clear();
    for (auto& object : dead) object.reset();
}

// --- NodeConnections

NodeConnections::~NodeConnections() {
    list_.clear();
    graveyard_.clear();
}

NodeConnection* NodeConnections::open(NodeConnectionHandler* handler, AMQP::Address const& address, bool verify,
                                      std::string const& exchange, std::string const& outbox) {
    list_.push_back(
        std::make_unique<NodeConnection>(this, loop_, handler, address, verify, exchange, outbox, timing_));
    ++opened_;
    return list_.back().get();
}

void NodeConnections::release(NodeConnection* connection) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
        if (it->get() != connection) continue;
        std::unique_ptr<NodeConnection> gone = std::move(*it);
        list_.erase(it);
        graveyard_.bury(std::move(gone));
        return;
    }
}

// --- NodeConnection

NodeConnection::NodeConnection(NodeConnections* owner, Tavolen::Event::Loop* loop, NodeConnectionHandler* handler,
                               AMQP::Address const& address, bool verify, std::string const& exchange,
                               std::string const& outbox, Timing const& timing)
    : owner_(owner),
      loop_(loop),
      handler_(handler),
      idle_(timing.idle),
      address_(address),
      libev_(loop->loop(), address_, verify, this),
      connection_(&libev_, address_),
      channel_(&connection_),
      reliable_(channel_),
      exchange_(exchange),
      outbox_(outbox),
      used_(Tavolen::Event::Loop::monotonic()),
      timer_(loop, this, timing.idleFirst, timing.idleTick) {
    // a message that reaches no queue (the member has no such outbox) comes back
    reliable_.trackReturns();
}

NodeConnection::~NodeConnection() = default;

void NodeConnection::publish(std::string const& body, Completion done, AMQP::MetaData const* properties) {
    used_ = Tavolen::Event::Loop::monotonic();
    auto forward = std::make_shared<Forward>(std::move(done));
    AMQP::Envelope envelope(body.data(), body.size());
    if (properties) static_cast<AMQP::MetaData&>(envelope) = *properties;
    // the member's outbox keeps it across a broker restart
    envelope.setDeliveryMode(2);
    reliable_.publish(exchange_, outbox_, envelope, AMQP::mandatory)
        .onAck([forward]() { forward->finish(true); })
        .onLost([forward]() { forward->finish(false); });
}

void NodeConnection::detach() {
    handler_ = nullptr;
    timer_.stop();
    if (reliable_.unacknowledged() == 0) {
        connection_.close();
        return;
    }
    // A forward still unconfirmed hears its confirm first: a copy that the member's
    // broker took is not also handed back. The channel closes once nothing is
    // unconfirmed, then the connection; a broker that confirms nothing within the
    // bound loses them (each is handed back once).
    detached_ = true;
    reliable_.close()
        .onSuccess([this]() { connection_.close(); })
        .onError([this](char const*) { connection_.close(); });
    timer_.set(confirmLimit, 0);
    timer_.start(loop_);
}

void NodeConnection::onExpired() {
    if (detached_) {
        timer_.stop();
        connection_.close();
        return;
    }
    if (used_ + idle_ > Tavolen::Event::Loop::monotonic()) return;
    timer_.stop();
    NodeConnectionHandler* handler = handler_;
    handler_ = nullptr;
    connection_.close();
    if (handler) handler->onExpired(this);
}

void NodeConnection::onError(AMQP::TcpConnection*, char const* message) {
    timer_.stop();
    NodeConnectionHandler* handler = handler_;
    handler_ = nullptr;
    if (handler) handler->onError(this, message);
}

void NodeConnection::onDetached(AMQP::TcpConnection*) {
    // destroyed at the next turn of the loop
    owner_->release(this);
}

// --- Node

Node::Node(NodeHandler* handler, Tavolen::Event::Loop* loop, NodeConnections* connections, Value const& record)
    : Node(handler, loop, connections, record, read(record)) {}

Node::Node(NodeHandler* handler, Tavolen::Event::Loop* loop, NodeConnections* connections, Value const& record,
           Addresses addresses)
    : handler_(handler),
      loop_(loop),
      connections_(connections),
      record_(kept(record)),
      addresses_(std::move(addresses)),
      seen_(Tavolen::Event::Loop::monotonic()) {
    Value id = record.get("id");
    if (id.type() == fjson_type_null) throw std::runtime_error("missing id for cluster node");
    id_ = text(id);
}

Node::~Node() {
    if (connection_) connection_->detach();
}

void Node::update(Value const& record) { update(read(record)); }

Node::Addresses Node::update(Addresses addresses) {
    seen_ = Tavolen::Event::Loop::monotonic();
    leaving_ = 0;
    asked_ = 0;
    live_ = true;
    std::swap(addresses_, addresses);
    return addresses;
}

Node::Addresses Node::read(Value const& record) {
    Addresses addresses;
    Value ips = record.get("ips");
    if (ips.type() != fjson_type_object) return addresses;
    ips.members([&addresses](char const* name, Value const& value) {
        auto address = DNS::Ip::strict(name);
        if (!address) return;
        // the text's own family: a mapped IPv6 text is held as the IPv4 address it names,
        // which belongs to whoever announces it in its IPv4 form
        bool sixText = std::strchr(name, ':') != nullptr;
        if (sixText != (address->version() == 6)) return;
        Tavolen::Dns::IpAddress claimed(*address);
        if (!LocalIps::sendable(claimed)) return;
        std::string host = value.str();
        if (host.size() > maxHost || !Tavolen::JSON::validUtf8(host)) host.clear();
        // an address that is present keeps its earlier text
        addresses.emplace(claimed, std::move(host));
    });
    return addresses;
}

namespace {

// a value that shares nothing with the document it came from
Value copied(Value const& value) {
    switch (value.type()) {
    case fjson_type_null: return Value();
    case fjson_type_string: return Value(value.str());
    case fjson_type_boolean: return Value(value.boolean());
    case fjson_type_int: return Value(static_cast<long long>(value.numeric()));
    case fjson_type_double: return Value(value.floating());
    default: return value.clone(true);
    }
}

constexpr char const* keptMembers[] = {"id", "amqp", "verify", "exchange", "outbox", "url", "secure", "host", "port"};

} // namespace

Value Node::kept(Value const& record) {
    Value result(fjson_type_object);
    for (char const* name : keptMembers) {
        if (!record.contains(name)) continue;
        Value value = record.get(name);
        // the identifier as the record wrote it: a number's reprint ("1.5" for 1.50)
        // would name another member than the one the record is filed under
        if (std::strcmp(name, "id") == 0 && value.type() != fjson_type_null) result.set(name, Value(text(value)));
        else result.set(name, copied(value));
    }
    return result;
}

std::size_t Node::bytes(Value const& kept, Addresses const& addresses) {
    std::size_t total = 0;
    for (char const* name : keptMembers)
        if (kept.contains(name)) total += text(kept.get(name)).size();
    for (auto const& entry : addresses) total += entry.second.size();
    return total;
}

uint16_t Node::port() const {
    Value port = record_.get("port");
    if (port.type() != fjson_type_int) return 0;
    int64_t number = port.numeric();
    return number > 0 && number <= 65535 ? uint16_t(number) : 0;
}

bool Node::publish(Value const& message, Completion done, AMQP::MetaData const* properties) {
    try {
        if (!connection_) {
            Value amqp = record_.get("amqp"), exchange = record_.get("exchange"), outbox = record_.get("outbox");
            if (amqp.type() == fjson_type_null) throw std::runtime_error("no AMQP address is known");
            if (exchange.type() == fjson_type_null) throw std::runtime_error("no exchange is known");
            if (outbox.type() == fjson_type_null) throw std::runtime_error("no outbox is known");
            AMQP::Address address(text(amqp));
            connection_ = connections_->open(this, address, truth(record_.get("verify")), text(exchange), text(outbox));
        }
        connection_->publish(message.str(), std::move(done), properties);
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

void Node::onError(NodeConnection* connection, char const* message) {
    if (connection != connection_) return;
    connection_ = nullptr;
    // the member stays alive while the registry forgets it
    std::shared_ptr<Node> self = shared_from_this();
    handler_->onError(self, message);
}

void Node::onExpired(NodeConnection* connection) {
    if (connection == connection_) connection_ = nullptr;
}

} // namespace Cluster
