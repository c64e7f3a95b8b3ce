#include "cluster/connection.h"
#include <algorithm>
#include <iterator>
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
      asker_(&ask_, 0, 0),
      marker_(&mark_, 0, 0),
      graveyard_(loop) {
    settle_.connection = this;
    hold_.connection = this;
    ask_.connection = this;
    mark_.connection = this;
    if (!connect()) throw std::runtime_error("failed to connect");
}

Connection::~Connection() {
    timer_.stop();
    settler_.stop();
    holder_.stop();
    asker_.stop();
    marker_.stop();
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
    // the first binding: the answers to its hello come within the settling time, and
    // the members that do not run now may still claim any address for a while
    if (!established_) {
        settler_.start(loop_);
        started_ = Tavolen::Event::Loop::monotonic();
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
    // once more: every member heard twice has a live presence here (its answer to the
    // first hello alone would be a record seen once)
    hello();
    handler_->onSettled(this);
}

bool Connection::undecided(Tavolen::Dns::IpAddress const& address) const {
    if (!LocalIps::sendable(address) || registry_.owner(address)) return false;
    if (!settled_) return true;
    double now = Tavolen::Event::Loop::monotonic();
    return now < started_ + timing_.unheard || registry_.claimed(address, now);
}

void Connection::ask() {
    if (asker_.active()) return;
    double wait = everAsked_ ? asked_ + timing_.ask - Tavolen::Event::Loop::monotonic() : 0;
    if (wait <= 0) {
        hello();
        return;
    }
    asker_.set(wait, 0);
    asker_.start(loop_);
}

void Connection::hello() {
    asker_.stop();
    if (closed_) return;
    everAsked_ = true;
    asked_ = Tavolen::Event::Loop::monotonic();
    Value question(fjson_type_object);
    question.set("hello", Value(true));
    // a question that asks members which said they leave waits for its mark
    if (registry_.asked(++questions_)) {
        Question waiting;
        waiting.number = questions_;
        waiting.token = Tavolen::Toolbox::UniqueKey::hex().str();
        question.set("question", Value(waiting.token));
        waiting_.push_back(std::move(waiting));
        if (waiting_.size() > maxQuestions) waiting_.pop_front();
    }
    publish(question);
}

void Connection::heard(std::string const& token) {
    for (auto& question : waiting_) {
        if (question.token != token || question.due != 0) continue;
        question.due = Tavolen::Event::Loop::monotonic() + timing_.ask;
        if (!marker_.active()) {
            marker_.set(timing_.ask, 0);
            marker_.start(loop_);
        }
        return;
    }
}

void Connection::mark() {
    marker_.stop();
    if (closed_) return;
    double now = Tavolen::Event::Loop::monotonic();
    double next = 0;
    for (auto& question : waiting_) {
        if (question.due == 0 || !question.mark.empty()) continue;
        if (question.due > now) {
            if (next == 0 || question.due < next) next = question.due;
            continue;
        }
        question.mark = Tavolen::Toolbox::UniqueKey::hex().str();
        Value notice(fjson_type_object);
        notice.set("mark", Value(question.mark));
        publish(notice);
    }
    if (next == 0) return;
    marker_.set(next - now, 0);
    marker_.start(loop_);
}

void Connection::marked(std::string const& token) {
    auto found = std::find_if(waiting_.begin(), waiting_.end(),
                              [&token](Question const& question) { return question.mark == token; });
    if (token.empty() || found == waiting_.end()) return;
    registry_.answered(found->number);
    // the questions before it are answered too
    waiting_.erase(waiting_.begin(), std::next(found));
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
    asker_.stop();
    marker_.stop();
    waiting_.clear();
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
    registry_.prune(now);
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
        drop("too large", "Message of " + std::to_string(bytes) + " bytes dropped: more than " +
             std::to_string(timing_.maxMessage) + " bytes");
}

void Connection::data(char const* data, uint64_t size) { delivery_.add(data, size); }

void Connection::complete() {
    bool read = false;
    Value value = delivery_.finish(&read);
    if (!read) return;
    if (value.type() == fjson_type_null) {
        drop("not JSON", "Message dropped: not JSON");
        return;
    }
    try {
        handle(value);
    } catch (std::exception const& error) {
        drop("unreadable", std::string("Message dropped: ") + error.what());
    }
}

void Connection::handle(Value const& message) {
    if (message.type() != fjson_type_object) {
        drop("not an object", "Message dropped: not an object");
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
    if (message.contains("mark")) {
        if (!waiting_.empty()) marked(text(message.get("mark")));
        return;
    }
    if (truth(message.get("hello"))) {
        if (!waiting_.empty() && message.contains("question")) heard(text(message.get("question")));
        if (!closed_) publish(addresses_);
        // a member that starts has refused nothing yet: it says so again if it does
        if (!refusedBy_.empty()) refusedBy_.erase(printable(text(message.get("url"))));
    }
    Value id = message.get("id");
    if (id.type() == fjson_type_null) return;
    std::string identifier = text(id);
    if (identifier == id_) return;
    if (identifier.empty() || identifier.size() > maxIdentifier) {
        drop("identifier too long",
             "Presence record dropped: an identifier of " + std::to_string(identifier.size()) + " bytes");
        return;
    }
    std::shared_ptr<Node> known = registry_.find(identifier);
    if (truth(message.get("close"))) {
        // A member that leaves may be restarting: it keeps its addresses for a while
        // (the hold), so that their mail goes into its outbox meanwhile instead of
        // failing for want of an owner. Anyone may publish such a notice: the members
        // are asked to announce themselves, and a record of the member ends its leave.
        if (known && timing_.hold > 0 && known->leaving() == 0) {
            registry_.leave(known, Tavolen::Event::Loop::monotonic() + timing_.hold);
            if (!holder_.active()) {
                holder_.set(timing_.hold, 0);
                holder_.start(loop_);
            }
            ask();
        } else if (known && known->leaving() == 0) {
            registry_.forget(known);
        }
        registry_.forgive(identifier);
        return;
    }
    bool wasRefused = registry_.refused().count(identifier) != 0;
    std::string refusal = registry_.take(identifier, message);
    // a refusal for the budget names the member; other records are dropped as garbage
    if (!refused(identifier) && !refusal.empty())
        drop(refusal == Registry::notUtf8 ? "not UTF-8" : "too much text", "Presence record dropped: " + refusal);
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
    double now = Tavolen::Event::Loop::monotonic();
    for (auto const& refusal : registry_.refusals()) {
        // the record itself counts as dropped
        bool record = refusal.raw == identifier && !named;
        if (record) {
            named = true;
            ++dropped_;
        }
        ++refusedCount_;
        std::string line = "Member " + refusal.id + " (" + refusal.url + ") refused: " + refusal.why;
        // A member with a live presence is worth a line of its own; the others are
        // logged with the dropped messages, at most once per report interval
        if (refusal.live && lineFor(now)) {
            warn(line);
        } else {
            if (record) ++unreportedDrops_;
            ++unreportedRefusals_;
            ++kinds_["refused"];
            lastDrop_ = line;
            report();
        }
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

bool Connection::lineFor(double now) {
    if (now >= liveReset_) {
        liveReset_ = now + timing_.dropReport;
        liveLogged_ = 0;
    }
    if (liveLogged_ >= liveLines) return false;
    ++liveLogged_;
    return true;
}

void Connection::refusedBy(Value const& notice) {
    if (text(notice.get("refused")) != id_) return;
    // the notice comes from any publisher: its texts are bounded and kept printable
    std::string by = printable(text(notice.get("by")));
    std::string why = printable(text(notice.get("why")));
    double now = Tavolen::Event::Loop::monotonic();
    bool fresh = refusedBy_.count(by) == 0;
    if (refusedBy_.size() < 64 || !fresh) refusedBy_[by] = Refused{why, now};
    // The refusing member may have heard this one only once, and a record seen once
    // claims nothing: one record more (after a new refusal, at most once a second: every
    // member hears it) shows that this member is there, so that what it claims stays
    // open for its mail.
    if (fresh && !closed_ && now >= nextAnnounce_) {
        nextAnnounce_ = now + 1;
        publish(addresses_);
    }
    if (now < nextRefusedReport_) return;
    nextRefusedReport_ = now + timing_.dropReport;
    warn("Refused by the member at " + by + ": " + why + "; mail for its addresses waits");
}

void Connection::takenBy(Value const& notice) {
    if (text(notice.get("taken")) != id_) return;
    refusedBy_.erase(printable(text(notice.get("by"))));
}

// --- dropped messages

void Connection::drop(char const* kind, std::string const& why) {
    ++dropped_;
    ++unreportedDrops_;
    ++kinds_[kind];
    lastDrop_ = why;
    report();
}

void Connection::report() {
    if (kinds_.empty()) return;
    double now = Tavolen::Event::Loop::monotonic();
    if (now < nextReport_) return;
    nextReport_ = now + timing_.dropReport;
    std::string text = lastDrop_;
    std::uint64_t events = 0;
    std::string tally;
    for (auto const& [kind, count] : kinds_) {
        events += count;
        tally += (tally.empty() ? "" : ", ") + std::to_string(count) + " " + kind;
    }
    if (events > 1) {
        std::string counts;
        if (unreportedDrops_ != 0)
            counts = std::to_string(unreportedDrops_) + " messages dropped since the last report, " +
                     std::to_string(dropped_) + " in all";
        if (unreportedRefusals_ != 0)
            counts += (counts.empty() ? "" : "; ") + std::to_string(unreportedRefusals_) +
                      " members refused since the last report, " + std::to_string(refusedCount_) + " in all";
        text += " (" + counts + (kinds_.size() > 1 ? "; of these " + tally : std::string()) + ")";
    }
    unreportedDrops_ = unreportedRefusals_ = 0;
    kinds_.clear();
    warn(text);
}

void Connection::onError(std::shared_ptr<Node> const& node, char const*) {
    registry_.forget(node);
}

} // namespace Cluster
