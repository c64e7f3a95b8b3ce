#include "rabbit/common/check.h"
#include <stdexcept>
#include "amqp/deferred/deferred.h"
#include "amqp/tcp/tcpchannel.h"
#include "base/logging/global.h"
#include "config/sections/rabbit.h"

namespace Rabbit {

namespace Logging = Tavolen::Logging;

Check::Check(Addresses const& addresses, bool verify)
    : addresses_(addresses), loop_(), adapter_(loop_.loop(), addresses[0], verify, this) {
    connection_ = std::make_unique<AMQP::TcpConnection>(&adapter_, addresses_[0]);
    // ends at onReady, or when no connection is left
    loop_.run();
    if (connection_ && connection_->ready()) return;
    // nothing is left: the members (adapter records, loop) go with the exception
    stopping_ = true;
    connection_.reset();
    throw std::runtime_error("No AMQP server is accessible");
}

Check::~Check() {
    if (connection_) {
        stopping_ = true;
        // the loop ends once the close has completed and the connection is detached
        if (connection_->close()) loop_.run();
        connection_.reset();
    }
}

void Check::onReady(AMQP::TcpConnection* connection) {
    (void)connection;
    loop_.stop();
}

void Check::onError(AMQP::TcpConnection* connection, char const* message) {
    (void)connection;
    Logging::Proxy(Global::log, Logging::warning)
        << "Connection error for " << url(addresses_[index_]) << ": " << message << std::endl;
}

void Check::onDetached(AMQP::TcpConnection* connection) {
    if (connection_.get() == connection) connection_.reset();
    if (stopping_) return;
    if (++index_ >= addresses_.size()) return;
    adapter_.address(addresses_[index_]);
    connection_ = std::make_unique<AMQP::TcpConnection>(&adapter_, addresses_[index_]);
}

bool Check::run(std::function<void(AMQP::TcpChannel&)> const& function) {
    if (!connection_) return false;
    // shared with the channel's error callback, which the library may still hold
    // when this call returns
    auto result = std::make_shared<bool>(true);
    auto channel = std::make_unique<AMQP::TcpChannel>(connection_.get());
    channel->onError([result](char const* message) {
        Logging::Proxy(Global::log, Logging::critical) << "channel error during check: " << message << std::endl;
        *result = false;
    });
    function(*channel);
    auto& close = channel->close();
    if (!close.failed()) {
        auto done = std::make_shared<bool>(false);
        auto* loop = &loop_;
        close.onFinalize([done, loop] {
            *done = true;
            loop->stop();
        });
        // the close goes out after everything the function queued, so it finalizes
        // once the broker has answered all of it or failed the channel
        while (!*done && connection_) loop_.run();
    }
    channel.reset();
    return *result;
}

} // namespace Rabbit
