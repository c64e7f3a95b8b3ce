#include "cluster/connection.h"
#include <stdexcept>
#include <vector>
#include "amqp/deferredconsumer.h"
#include "amqp/deferredqueue.h"
#include "amqp/exchangetype.h"
#include "amqp/flags.h"
#include "base/event/loop.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "base/toolbox/uniquekey.h"
#include "cluster/message.h"

namespace Cluster {

namespace Logging = Tavolen::Logging;
using Tavolen::JSON::Value;

namespace {

// identifiers longer than this are no identifier of this system
constexpr std::size_t maxIdentifier = 256;

void warn(std::string const& text) { Logging::Proxy(Global::log, Logging::warning) << "[Cluster] " << text << std::endl; }

} // namespace

Connection::Connection(Tavolen::Event::Loop* loop, Cluster::Handler* handler, Addresses const& addresses,
                       Profile const& profile, AMQP::Address const& broker, std::string const& exchange, bool verify,
                       Timing const& timing)
    : Rabbit::Verifier(loop->loop(), broker, verify),
      loop_(loop),
      handler_(handler),
      addresses_(addresses),
      profile_(profile),
      broker_(broker),
      exchange_(exchange),
      timing_(timing),
      id_(Tavolen::Toolbox::UniqueKey().str()),
      delivery_(timing.maxMessage),
      connections_(loop, timing),
      timer_(this, timing.tick, timing.tick),
      graveyard_(loop) {
    if (!connect()) throw std::runtime_error("failed to connect");
}

Connection::~Connection() {
    timer_.stop();
    pending_.clear();
    index_.clear();
    members_.clear();
    channel_.reset();
    if (connection_) {
        AMQP::LibEvHandler::onDetached(connection_.get());
        connection_.reset();
    }
}

bool Connection::connect() {
    try {
        if (connection_) drop(connection_.get());
        connection_ = std::make_unique<AMQP::TcpConnection>(this, broker_);
        channel_ = std::make_unique<AMQP::TcpChannel>(connection_.get());
        bound_ = false;
        AMQP::TcpConnection* current = connection_.get();
        // a channel error is a connection error
        channel_->onError([this, current](char const* message) { onError(current, message); });
        channel_->declareExchange(exchange_, AMQP::ExchangeType::fanout, 0);
        channel_->declareQueue("", AMQP::exclusive).onSuccess([this](std::string const& name, uint32_t, uint32_t) {
            channel_->bindQueue(exchange_, name, "").onSuccess([this]() { bound(); });
            channel_->consume(name, "consume", AMQP::noack | AMQP::exclusive)
                .onSize([this](uint64_t bytes) { size(bytes); })
                .onData([this](char const* data, uint64_t size) { this->data(data, size); })
                .onComplete([this](uint64_t, bool) { complete(); });
        });
        timer_.stop();
        timer_.set(timing_.tick, timing_.tick);
        timer_.start(loop_);
        return true;
    } catch (std::exception const&) {
        channel_.reset();
        connection_.reset();
        return false;
    }
}

void Connection::bound() {
    bound_ = true;
    send(Message(id_, profile_, addresses_, closed_, true).str());
    while (!pending_.empty()) {
        send(pending_.front());
        pending_.pop_front();
    }
    established_ = true;
    reconnects_ = 0;
    Logging::Proxy(Global::log, Logging::info) << "[Cluster] Connection re-established" << std::endl;
}

void Connection::send(std::string const& text) {
    if (channel_) channel_->publish(exchange_, "", text.data(), text.size());
}

bool Connection::publish(Addresses const& addresses) {
    if (!channel_) return false;
    send(Message(id_, profile_, addresses, closed_, false).str());
    return true;
}

bool Connection::publish(Database::UpdateFlag const& flag) {
    Value notice(fjson_type_object);
    notice.set("reload", flag.toJSON());
    return publish(notice);
}

bool Connection::publish(Value const& value) {
    // until the queue is bound the exchange would route a notice past this member, which
    // must hear its own notices too
    if (channel_ && bound_) send(value.str());
    else pending_.push_back(value.str());
    return true;
}

bool Connection::publish(Tavolen::Dns::IpAddress const& address, Value const& message) {
    return publish(address, message, nullptr);
}

bool Connection::publish(Tavolen::Dns::IpAddress const& address, Value const& message, Completion done) {
    auto found = index_.find(address);
    if (found == index_.end()) return false;
    // the member may be forgotten while it publishes
    std::shared_ptr<Node> node = found->second;
    return node->publish(message, std::move(done));
}

bool Connection::close() {
    if (closed_) return false;
    timer_.stop();
    if (!connection_) return false;
    closed_ = true;
    send(Message(id_, profile_, addresses_, true, false).str());
    if (channel_) channel_->cancel("consume");
    index_.clear();
    members_.clear();
    return connection_->close();
}

void Connection::nodes(std::function<void(Node const&)> const& callback) const {
    for (auto const& entry : members_) callback(*entry.second);
}

std::shared_ptr<Node> Connection::owner(Tavolen::Dns::IpAddress const& address) const {
    auto found = index_.find(address);
    return found == index_.end() ? nullptr : found->second;
}

// --- failures and the timer

void Connection::drop(AMQP::TcpConnection* connection) {
    // the loop's watchers of the connection stop now; the objects go at the next turn
    AMQP::LibEvHandler::onDetached(connection);
    graveyard_.bury(std::move(channel_));
    graveyard_.bury(std::move(connection_));
}

void Connection::onError(AMQP::TcpConnection* connection, char const* message) {
    // a channel error and the connection's own error report the same failure once
    if (!connection_ || connection != connection_.get()) return;
    std::string text = message ? message : "";
    drop(connection);
    reschedule(text.c_str());
}

void Connection::onClosed(AMQP::TcpConnection* connection) {
    if (!connection_ || connection != connection_.get()) return;
    handler_->onClosed(this);
    drop(connection);
}

void Connection::reschedule(char const* message) {
    if (established_ && reconnects_ < timing_.reconnects && !closed_) {
        ++reconnects_;
        timer_.stop();
        timer_.set(timing_.reconnect, 0);
        timer_.start(loop_);
        Logging::Proxy(Global::log, Logging::warning)
            << "[Cluster] Connection error: " << message << ", attempting to reconnect in "
            << timing_.reconnect << " seconds..." << std::endl;
        return;
    }
    // after a close that was asked for nothing is scheduled: the connection has ended
    if (closed_) {
        handler_->onClosed(this);
        return;
    }
    closed_ = true;
    timer_.stop();
    handler_->onError(this, message);
}

void Connection::onExpired() {
    if (!connection_) {
        if (!connect()) reschedule("failed to connect");
        return;
    }
    // silence is a duration: on the monotonic clock, like the times each member was seen
    double now = Tavolen::Event::Loop::monotonic();
    std::vector<std::shared_ptr<Node>> silent;
    for (auto const& entry : members_)
        if (entry.second->seen() + timing_.silence < now) silent.push_back(entry.second);
    for (auto& node : silent) forget(node);
    publish(addresses_);
}

// --- reading the cluster exchange

void Connection::size(uint64_t bytes) {
    if (!delivery_.start(bytes))
        warn("Message of " + std::to_string(bytes) + " bytes dropped: more than " +
             std::to_string(timing_.maxMessage) + " bytes");
}

void Connection::data(char const* data, uint64_t size) { delivery_.add(data, size); }

void Connection::complete() {
    bool read = false;
    Value value = delivery_.finish(&read);
    if (!read) return;
    if (value.type() == fjson_type_null) {
        warn("Message dropped: not JSON");
        return;
    }
    try {
        handle(value);
    } catch (std::exception const& error) {
        warn(std::string("Message dropped: ") + error.what());
    }
}

void Connection::handle(Value const& message) {
    if (message.type() != fjson_type_object) {
        warn("Message dropped: not an object");
        return;
    }
    if (message.contains("reload")) {
        handler_->onReload(this, Database::UpdateFlag(message.get("reload")));
        return;
    }
    if (truth(message.get("hello")) && !closed_) publish(addresses_);
    Value id = message.get("id");
    if (id.type() == fjson_type_null) return;
    std::string identifier = text(id);
    if (identifier == id_) return;
    if (identifier.empty() || identifier.size() > maxIdentifier) {
        warn("Presence record dropped: an identifier of " + std::to_string(identifier.size()) + " bytes");
        return;
    }
    auto found = members_.find(identifier);
    if (found == members_.end()) {
        if (truth(message.get("close"))) return;
        if (members_.size() >= timing_.maxMembers) {
            warn("Presence record dropped: already " + std::to_string(members_.size()) + " members");
            return;
        }
        add(identifier, message);
        return;
    }
    if (truth(message.get("close"))) forget(found->second);
    else refresh(found->second, message);
}

// --- the registry

void Connection::add(std::string const& id, Value const& record) {
    auto node = std::make_shared<Node>(this, loop_, &connections_, record);
    members_[id] = node;
    // the most recent registration owns an address
    for (auto const& entry : node->addresses()) index_[entry.first] = node;
}

void Connection::refresh(std::shared_ptr<Node> const& node, Value const& record) {
    for (auto const& entry : node->addresses()) {
        auto found = index_.find(entry.first);
        if (found != index_.end() && found->second == node) index_.erase(found);
    }
    node->update(record);
    for (auto const& entry : node->addresses()) index_[entry.first] = node;
}

void Connection::forget(std::shared_ptr<Node> node) {
    members_.erase(node->id());
    index_.clear();
    // in identifier order: of members that announce the same address, the greatest
    // identifier owns it
    for (auto const& entry : members_)
        for (auto const& address : entry.second->addresses()) index_[address.first] = entry.second;
}

void Connection::onError(std::shared_ptr<Node> const& node, char const*) {
    auto found = members_.find(node->id());
    if (found != members_.end() && found->second == node) forget(node);
}

} // namespace Cluster
