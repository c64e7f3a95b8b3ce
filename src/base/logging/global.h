#pragma once
#include "base/logging/log.h"

namespace Global {
// The process log. It is built on first use (before any static of a file that
// includes this header) and never destroyed, so statics may log at any time.
extern Tavolen::Logging::Log& log;
} // namespace Global

namespace Tavolen::Logging::Detail {
struct GlobalLogInit {
    GlobalLogInit();
    ~GlobalLogInit();
};
static GlobalLogInit globalLogInit;
} // namespace Tavolen::Logging::Detail
