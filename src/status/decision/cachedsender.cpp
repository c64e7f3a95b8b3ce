#include "status/decision/cachedsender.h"

namespace Status {

CachedSender::CachedSender(Sender const& node)
    : setting_(&node.capacity()), lastConnect_(node.lastConnect()), lastAttempt_(node.lastAttempt()),
      mayConnect_(node.mayConnect()), bytes_(node.bytes()) {}

} // namespace Status
