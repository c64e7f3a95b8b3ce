#include "cluster/notify.h"
#include <ostream>
#include <stdexcept>
#include "amqp/deferred/deferredconsumer.h"
#include "amqp/deferred/deferredqueue.h"
#include "amqp/core/exchangetype.h"
#include "amqp/core/flags.h"
#include "cluster/message.h"
#include "config/sections/rabbit.h"
#include "rabbit/common/verifier.h"

namespace Cluster {

using Tavolen::JSON::Value;

namespace {

// seconds that the list command waits for its close before it ends regardless
constexpr double closeLimit = 10;

} // namespace

// The TCP handler of the notice: any connection error clears the success flag.
class Notify::Errors : public Rabbit::Verifier {
public:
    Errors(struct ev_loop* loop, AMQP::Address const& address, bool verify, bool* success)
        : Verifier(loop, address, verify), success_(success) {}
    void onError(AMQP::TcpConnection*, char const*) override { *success_ = false; }

private:
    bool* success_;
};

Notify::Notify(Config::Cluster const& settings) {
    AMQP::Address const& address = settings.addresses()[0];
    errors_ = std::make_unique<Errors>(loop_.loop(), address, settings.verify(), &success_);
    connection_ = std::make_unique<AMQP::TcpConnection>(errors_.get(), address);
    channel_ = std::make_unique<AMQP::TcpChannel>(connection_.get());
    channel_->onError([this](char const*) { success_ = false; });
    std::string notice = R"({"reload":4294967295})";
    channel_->publish(settings.exchange(), "", notice.data(), notice.size());
    connection_->close();
}

Notify::~Notify() {
    loop_.run();
    channel_.reset();
    connection_.reset();
    errors_.reset();
}

bool Notify::run() {
    loop_.run();
    return success_;
}

void Notify::command(Config::Cluster const& settings) {
    Notify notify(settings);
    if (!notify.run()) throw std::runtime_error("Could not connect to cluster");
}

Ping::Ping(Config::Cluster const& settings, std::ostream& out, std::ostream& err)
    : out_(out),
      err_(err),
      handler_(loop_.loop(), settings.addresses()[0], settings.verify(), this),
      timer_(this, double(settings.timeout() > 0 ? settings.timeout() : 0), 0) {
    connection_ = std::make_unique<AMQP::TcpConnection>(&handler_, settings.addresses()[0]);
    channel_ = std::make_unique<AMQP::TcpChannel>(connection_.get());
    // a channel that fails before the binding would leave the command waiting
    channel_->onError([this](char const* message) { fail(message); });
    std::string exchange = settings.exchange();
    channel_->declareExchange(exchange, AMQP::ExchangeType::fanout, 0);
    channel_->declareQueue("", AMQP::exclusive).onSuccess([this, exchange](std::string const& name, uint32_t, uint32_t) {
        channel_->bindQueue(exchange, name, "").onSuccess([this, exchange]() {
            std::string hello = R"({"hello":true})";
            channel_->publish(exchange, "", hello.data(), hello.size());
            timer_.start(&loop_);
        });
        channel_->consume(name, "consume", AMQP::noack | AMQP::exclusive)
            .onSize([this](uint64_t bytes) { delivery_.start(bytes); })
            .onData([this](char const* data, uint64_t size) { delivery_.add(data, size); })
            .onComplete([this](uint64_t, bool) {
                if (Value record = delivery_.finish(); record.type() != fjson_type_null) handle(record);
            });
    });
    loop_.run();
}

Ping::~Ping() {
    timer_.stop();
    channel_.reset();
    if (connection_) handler_.AMQP::LibEvHandler::onDetached(connection_.get());
    connection_.reset();
}

void Ping::fail(char const* message) {
    if (failed_) return;
    failed_ = true;
    err_ << (message ? message : "") << std::endl;
    timer_.stop();
    loop_.stop();
}

void Ping::onError(AMQP::TcpConnection*, char const* message) { fail(message); }

// the connection has ended: nothing is left to wait for
void Ping::onDetached(AMQP::TcpConnection*) { timer_.stop(); }

void Ping::onExpired() {
    if (done_) {
        // the close did not complete in time
        loop_.stop();
        return;
    }
    done_ = true;
    connection_->close();
    timer_.set(closeLimit, 0);
    timer_.start(&loop_);
}

void Ping::handle(Value const& record) {
    if (record.type() != fjson_type_object) return;
    Value id = record.get("id");
    if (id.type() == fjson_type_null) return;
    std::string identifier = text(id);
    for (auto const& seen : seen_)
        if (seen == identifier) return;
    if (seen_.size() >= maxMembers) return;
    seen_.push_back(identifier);
    Value url = record.get("url");
    if (url.type() == fjson_type_null) return;
    out_ << text(url) << std::endl;
}

} // namespace Cluster
