#pragma once

namespace AMQP {

// The kinds of exchange that declareExchange creates.
enum class ExchangeType { fanout = 0, direct = 1, topic = 2, headers = 3, consistent_hash = 4 };

using enum ExchangeType;

} // namespace AMQP
