#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace AMQP {

class Message;
class MetaData;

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

// The callbacks of message receivers and of published messages.
using ConsumeCallback = std::function<void(std::string const& consumerTag)>;
using BeginCallback = std::function<void(std::string const& exchange, std::string const& routingKey)>;
using SizeCallback = std::function<void(uint64_t bodySize)>;
using HeaderCallback = std::function<void(MetaData const& properties)>;
using DataCallback = std::function<void(char const* data, uint64_t size)>;
using MessageCallback = std::function<void(Message const& message, uint64_t deliveryTag, bool redelivered)>;
using CompleteCallback = std::function<void(uint64_t deliveryTag, bool redelivered)>;
using EmptyCallback = std::function<void()>;
using CountCallback = std::function<void(uint32_t messageCount)>;
using ReturnCallback = std::function<void(Message const& message, int16_t replyCode, std::string const& replyText)>;
using ReturnedCallback = std::function<void(int16_t replyCode, std::string const& replyText)>;
using RecallCompleteCallback = std::function<void()>;
using PublishAckCallback = std::function<void()>;
using PublishNackCallback = std::function<void()>;
using PublishLostCallback = std::function<void()>;

} // namespace AMQP
