/*
 * Queues on one channel the declarations of the exchanges, queues and bindings that the settings
 * name. Nothing here waits for the broker: the requests go out in the order of the calls, and
 * refusals reach the error callbacks later. The main exchange has to come before the queues, since
 * each queue is bound to it straight after its own declaration.
 */
#include "rabbit/common/initialize.h"
#include <string>
#include "amqp/core/flags.h"
#include "amqp/fields/numericfield.h"
#include "amqp/fields/stringfield.h"
#include "amqp/fields/table.h"
#include "amqp/deferred/deferredqueue.h"
#include "amqp/tcp/tcpchannel.h"
#include "base/logging/global.h"
#include "config/sections/rabbit.h"
#include "rabbit/common/outboxes.h"

namespace Rabbit {

namespace {

namespace Logging = Tavolen::Logging;

// a failure callback that logs the prefix and the library's text
auto failure(std::string prefix) {
    // The prefix is moved into the callback because the callback may run long after the declaring
    // function and its strings have gone.
    return [prefix = std::move(prefix)](char const* message) {
        Logging::Proxy(Global::log, Logging::critical) << prefix << message << std::endl;
    };
}

char const* nameOf(std::string const& text) { return text.empty() ? nullptr : text.c_str(); }

} // namespace

void Initialize::operator()(AMQP::TcpChannel& channel) const { declare(channel); }

void Initialize::declare(AMQP::Channel& channel) const {
    if (!rabbit_.declare()) return;
    int flags = rabbit_.durable() ? AMQP::durable : 0;

    // The broker refuses to redeclare an existing exchange or queue with different flags or
    // arguments and closes the channel, so a changed setting can clash with what an earlier run
    // declared.
    AMQP::Table arguments;
    if (!rabbit_.unroutable().empty()) {
        unroutable(channel, rabbit_.unroutable().c_str());
        arguments.set("alternate-exchange", AMQP::LongString(rabbit_.unroutable()));
    }
    // no failure line of its own: a refusal shows as the failure of the channel
    if (!rabbit_.exchange().empty()) channel.declareExchange(rabbit_.exchange(), AMQP::direct, flags, arguments);

    uint8_t priority = rabbit_.maxPriority();
    // Kept in locals because the list below holds bare pointers into these strings.
    std::string local = rabbit_.local().str(), dsn = rabbit_.dsn().str();
    // Unset names become null and are skipped by regular(). A name that appears twice is declared
    // again with identical arguments, which the broker accepts.
    for (char const* name : {nameOf(rabbit_.outbox()), nameOf(rabbit_.inbox()), nameOf(local), nameOf(dsn),
                             nameOf(rabbit_.reports()), nameOf(rabbit_.refused()), nameOf(rabbit_.results()),
                             nameOf(rabbit_.failure()), nameOf(rabbit_.success()), nameOf(rabbit_.retry())}) {
        regular(channel, name, priority);
    }
    delays(channel, rabbit_.outbox().c_str());
}

void Initialize::delays(AMQP::Channel& channel, char const* outbox) const {
    // Doubling from 1 gives eleven queues: 1, 2, 4 and so on up to 1024 seconds.
    for (uint64_t seconds = 1; seconds <= 1024; seconds *= 2) delayed(channel, outbox, seconds);
}

void Initialize::unroutable(AMQP::Channel& channel, char const* name) const {
    if (name == nullptr || *name == '\0') return;
    std::string queue(name);
    int flags = rabbit_.durable() ? AMQP::durable : 0;
    channel.declareExchange(queue, AMQP::direct, flags)
        .onError(failure("Unable to declare unroutable exchange " + queue + ": "));
    AMQP::Table arguments;
    if (rabbit_.lazy()) arguments.set("x-queue-mode", AMQP::LongString("lazy"));
    channel.declareQueue(queue, flags, arguments).onError(failure("Unable to declare unroutable queue " + queue + ": "));
    channel.bindQueue(queue, queue, queue)
        .onError(failure("Unable to bind unroutable queue " + queue + " to exchange " + queue + ": "));
}

void Initialize::regular(AMQP::Channel& channel, char const* name, uint8_t maxpriority) const {
    // An empty name must not reach the broker, which would invent a queue name for it.
    if (name == nullptr || *name == '\0') return;
    std::string queue(name);
    int flags = rabbit_.durable() ? AMQP::durable : 0;
    AMQP::Table arguments;
    if (maxpriority != 0) arguments.set("x-max-priority", AMQP::ULongLong(maxpriority));
    if (rabbit_.lazy()) arguments.set("x-queue-mode", AMQP::LongString("lazy"));
    channel.declareQueue(queue, flags, arguments).onError(failure("Unable to declare queue " + queue + ": "));
    auto const& exchange = rabbit_.exchange();
    // The default exchange already routes to every queue by its name, and the broker refuses
    // explicit bindings to it.
    if (exchange.empty()) return;
    channel.bindQueue(exchange, queue, queue)
        .onError(failure("Unable to bind queue " + queue + " to exchange " + exchange + ": "));
}

void Initialize::delayed(AMQP::Channel& channel, char const* outbox, uint64_t seconds) const {
    std::string queue = Outboxes::name(outbox, seconds);
    int flags = rabbit_.durable() ? AMQP::durable : 0;
    AMQP::Table arguments;
    // The broker counts in milliseconds: 4 seconds become 4000.
    arguments.set("x-message-ttl", AMQP::ULongLong(seconds * 1000));
    // also when empty: the broker's default exchange
    arguments.set("x-dead-letter-exchange", AMQP::LongString(rabbit_.exchange()));
    // Without this key an expired message would keep the one it was published with, and could land
    // in the delay queue again instead of the outbox.
    arguments.set("x-dead-letter-routing-key", AMQP::LongString(outbox));
    if (rabbit_.lazy()) arguments.set("x-queue-mode", AMQP::LongString("lazy"));
    channel.declareQueue(queue, flags, arguments).onError(failure("Unable to declare queue " + queue + ": "));
    auto const& exchange = rabbit_.exchange();
    if (exchange.empty()) return;
    channel.bindQueue(exchange, queue, queue)
        .onError(failure("Unable to bind queue " + queue + " to exchange " + exchange + ": "));
}

} // namespace Rabbit
