#include "rabbit/base.h"
#include <limits>
#include "config/rabbit.h"

namespace Rabbit {

namespace {

// 0 (or less) sets no bound on unconfirmed publishes
uint64_t limit(int64_t throttle) {
    return throttle <= 0 ? std::numeric_limits<uint64_t>::max() : uint64_t(throttle);
}

} // namespace

Base::Base(Parent* parent, Config::Rabbit const& rabbit, Config::Email const* email)
    : parent_(parent),
      loop_(),
      adapter_(loop_.loop(), rabbit.address(), rabbit.verify(), this),
      rabbit_(rabbit),
      email_(email),
      connection_(&adapter_, rabbit.address()),
      channel_(&connection_),
      reliable_(channel_, limit(rabbit.throttle())),
      wakeup_(&loop_, this) {}

Base::~Base() {
    wakeup_.stop();
    // the members go in reverse order: the reliable channel (its pending results
    // are dropped), the channel, the connection, the adapter's records, the loop
}

void Base::run() {
    wakeup_.start(&loop_);
    loop_.run();
}

void Base::onError(AMQP::TcpConnection* connection, char const* message) {
    (void)connection;
    wakeup_.stop();
    parent_->report(message);
}

} // namespace Rabbit
