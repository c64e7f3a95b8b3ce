#pragma once

namespace AMQP {

// Flags of the channel operations; an operation ignores those it does not test.
inline constexpr int durable = 1;
inline constexpr int autodelete = 2;
inline constexpr int active = 4;
inline constexpr int passive = 8;
inline constexpr int ifunused = 16;
inline constexpr int ifempty = 32;
inline constexpr int global = 64;
inline constexpr int nolocal = 128;
inline constexpr int noack = 256;
inline constexpr int exclusive = 512;
inline constexpr int nowait = 1024;
inline constexpr int mandatory = 2048;
inline constexpr int immediate = 4096;
inline constexpr int redelivered = 8192;
inline constexpr int multiple = 16384;
inline constexpr int requeue = 32768;
inline constexpr int internal = 65536;

} // namespace AMQP
