#include "cluster/connection.h"
#include <stdexcept>
#include <vector>
#include "amqp/deferred/deferredconsumer.h"
#include "amqp/deferred/deferredqueue.h"
#include "amqp/core/exchangetype.h"
#include "amqp/core/flags.h"
#include "base/event/loop.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "base/toolbox/uniquekey.h"
#include "cluster/message.h"
#include "network/localips/localips.h"
#include "rabbit/common/base.h"

namespace Cluster {

namespace Logging = Tavolen::Logging;
using Tavolen::JSON::Value;

namespace {

// identifiers longer than this are no identifier of this system
constexpr std::size_t maxIdentifier = 256;

void warn(std::string const& text) { Logging::Proxy(Global::log, Logging::warning) << "[Cluster] " << text << std::endl; }

// a text of another member's message as this one keeps it: bounded and printable
std::string printable(std::string const& text) {
    std::string out;
    for (char c : text.substr(0, 200)) out += c >= 0x20 && c < 0x7f ? c : '?';
    return out;
}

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
      registry_(this, loop, &connections_, timing),
      timer_(this, timing.tick, timing.tick),
      settler_(&settle_, timing.settle, 0),
      holder_(&hold_, 0, 0),
      graveyard_(loop) {
    settle_.connection = this;
    hold_.connection = this;
    if (!connect()) throw std::runtime_error("failed to connect");
}

Connection::~Connection() {
    timer_.stop();
    settler_.stop();
    holder_.stop();
    pending_.clear();
    registry_.clear();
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
    // the first binding: the answers to its hello come within the settling time
    if (!established_) settler_.start(loop_);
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

bool Connection::publish(Tavolen::Dns::IpAddress const& address, Value const& message, Completion done,
                         AMQP::MetaData const* properties) {
    // the member may be forgotten while it publishes
    std::shared_ptr<Node> node = registry_.owner(address);
    if (!node) return false;
    return node->publish(message, std::move(done), properties);
}

void Connection::settle() {
    if (settled_) return;
    settled_ = true;
    handler_->onSettled(this);
}

bool Connection::undecided(Tavolen::Dns::IpAddress const& address) const {
    if (!LocalIps::sendable(address) || registry_.owner(address)) return false;
    if (!settled_) return true;
    return !registry_.refused().empty();
}

void Connection::expire() {
    double next = registry_.expire(Tavolen::Event::Loop::monotonic());
    holder_.stop();
    if (next == 0) return;
    holder_.set(std::max(next - Tavolen::Event::Loop::monotonic(), 0.0), 0);
    holder_.start(loop_);
}

bool Connection::close() {
    if (closed_) return false;
    timer_.stop();
    settler_.stop();
    holder_.stop();
    if (!connection_) return false;
    closed_ = true;
    send(Message(id_, profile_, addresses_, true, false).str());
    if (channel_) channel_->cancel("consume");
    registry_.clear();
    if (!connection_->close()) return false;
    // a broker that blocks publishers (a memory or disk alarm) answers no close
    AMQP::LibEvHandler::bound(connection_.get(), Rabbit::Base::closeLimit);
    return true;
}

void Connection::nodes(std::function<void(Node const&)> const& callback) const {
    registry_.nodes([&callback](std::shared_ptr<Node> const& node) { callback(*node); });
}

std::shared_ptr<Node> Connection::owner(Tavolen::Dns::IpAddress const& address) const {
    return registry_.owner(address);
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
    registry_.nodes([&](std::shared_ptr<Node> const& node) {
        if (node->seen() + timing_.silence < now) silent.push_back(node);
    });
    for (auto& node : silent) registry_.forget(node);
    // a refused member not heard within the silence has gone, and so have refusals of
    // this one not repeated within it
    registry_.sweep(now - timing_.silence);
    for (auto entry = refusedBy_.begin(); entry != refusedBy_.end();) {
        if (entry->second.when + timing_.silence < now) entry = refusedBy_.erase(entry);
        else ++entry;
    }
    report();
    publish(addresses_);
}

// --- reading the cluster exchange

void Connection::size(uint64_t bytes) {
    if (!delivery_.start(bytes))
        drop("Message of " + std::to_string(bytes) + " bytes dropped: more than " +
             std::to_string(timing_.maxMessage) + " bytes");
}

void Connection::data(char const* data, uint64_t size) { delivery_.add(data, size); }

void Connection::complete() {
    bool read = false;
    Value value = delivery_.finish(&read);
    if (!read) return;
    if (value.type() == fjson_type_null) {
        drop("Message dropped: not JSON");
        return;
    }
    try {
        handle(value);
    } catch (std::exception const& error) {
        drop(std::string("Message dropped: ") + error.what());
    }
}

void Connection::handle(Value const& message) {
    if (message.type() != fjson_type_object) {
        drop("Message dropped: not an object");
        return;
    }
    if (message.contains("reload")) {
        handler_->onReload(this, Database::UpdateFlag(message.get("reload")));
        return;
    }
    if (message.contains("refused")) {
        refusedBy(message);
        return;
    }
    if (message.contains("taken")) {
        takenBy(message);
        return;
    }
    if (truth(message.get("hello"))) {
        if (!closed_) publish(addresses_);
        // a member that starts has refused nothing yet: it says so again if it does
        if (!refusedBy_.empty()) refusedBy_.erase(printable(text(message.get("url"))));
    }
    Value id = message.get("id");
    if (id.type() == fjson_type_null) return;
    std::string identifier = text(id);
    if (identifier == id_) return;
    if (identifier.empty() || identifier.size() > maxIdentifier) {
        drop("Presence record dropped: an identifier of " + std::to_string(identifier.size()) + " bytes");
        return;
    }
    std::shared_ptr<Node> known = registry_.find(identifier);
    if (truth(message.get("close"))) {
        // A member that leaves may be restarting: it keeps its addresses for as long as
        // a starting member takes to be heard (the start wait), so that their mail goes
        // into its outbox meanwhile instead of failing for want of an owner.
        if (known && timing_.settle > 0 && known->leaving() == 0) {
            registry_.leave(known, Tavolen::Event::Loop::monotonic() + timing_.settle);
            if (!holder_.active()) {
                holder_.set(timing_.settle, 0);
                holder_.start(loop_);
            }
        } else if (known && known->leaving() == 0) {
            registry_.forget(known);
        }
        registry_.forgive(identifier);
        return;
    }
    bool wasRefused = registry_.refused().count(identifier) != 0;
    std::string refusal = registry_.take(identifier, message);
    // a refusal for the budget names the member; other records are dropped as garbage
    if (!refused(identifier) && !refusal.empty()) drop("Presence record dropped: " + refusal);
    // a member that was refused hears that it is taken now
    if (wasRefused && refusal.empty()) {
        Value notice(fjson_type_object);
        notice.set("taken", Value(text(id)));
        notice.set("by", Value(profile_.url));
        publish(notice);
    }
}

bool Connection::refused(std::string const& identifier) {
    bool named = false;
    for (auto const& refusal : registry_.refusals()) {
        // logged with the dropped messages, at most once per report interval; the
        // record itself counts as dropped
        if (refusal.raw == identifier && !named) {
            named = true;
            ++dropped_;
        }
        ++unreported_;
        lastDrop_ = "Member " + refusal.id + " (" + refusal.url + ") refused: " + refusal.why;
        report();
        // the member hears it, and keeps its mail for later
        if (!refusal.told) continue;
        Value notice(fjson_type_object);
        notice.set("refused", Value(refusal.raw));
        notice.set("by", Value(profile_.url));
        notice.set("why", Value(refusal.why));
        publish(notice);
    }
    return named;
}

void Connection::refusedBy(Value const& notice) {
    if (text(notice.get("refused")) != id_) return;
    // the notice comes from any publisher: its texts are bounded and kept printable
    std::string by = printable(text(notice.get("by")));
    std::string why = printable(text(notice.get("why")));
    double now = Tavolen::Event::Loop::monotonic();
    if (refusedBy_.size() < 64 || refusedBy_.count(by) != 0) refusedBy_[by] = Refused{why, now};
    if (now < nextRefusedReport_) return;
    nextRefusedReport_ = now + timing_.dropReport;
    warn("Refused by the member at " + by + ": " + why + "; mail for its addresses waits");
}

void Connection::takenBy(Value const& notice) {
    if (text(notice.get("taken")) != id_) return;
    refusedBy_.erase(printable(text(notice.get("by"))));
}

// --- dropped messages

void Connection::drop(std::string const& why) {
    ++dropped_;
    ++unreported_;
    lastDrop_ = why;
    report();
}

void Connection::report() {
    if (unreported_ == 0) return;
    double now = Tavolen::Event::Loop::monotonic();
    if (now < nextReport_) return;
    nextReport_ = now + timing_.dropReport;
    std::string text = lastDrop_;
    if (unreported_ > 1)
        text += " (" + std::to_string(unreported_) + " messages dropped since the last report, " +
                std::to_string(dropped_) + " in all)";
    unreported_ = 0;
    warn(text);
}

void Connection::onError(std::shared_ptr<Node> const& node, char const*) {
    registry_.forget(node);
}

} // namespace Cluster
