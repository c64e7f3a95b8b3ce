#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace AMQP {

// The callbacks that deferred results and channels run.
using ReadyCallback = std::function<void()>;
using SuccessCallback = std::function<void()>;
using ErrorCallback = std::function<void(char const* message)>;
using FinalizeCallback = std::function<void()>;
using QueueCallback =
    std::function<void(std::string const& name, uint32_t messageCount, uint32_t consumerCount)>;
using DeleteCallback = std::function<void(uint32_t messageCount)>;
using CancelCallback = std::function<void(std::string const& consumerTag)>;
using AckCallback = std::function<void(uint64_t deliveryTag, bool multiple)>;
using NackCallback = std::function<void(uint64_t deliveryTag, bool multiple, bool requeue)>;

} // namespace AMQP
