#pragma once
// The part types of a configuration snapshot, declared only: the snapshot and the
// loader's holders need no more than their names. The parts that are defined already
// come first: their headers name the top-level DNS namespace, which Local::DNS hides
// once declared.
#include "local/errors.h"
#include "local/pauses.h"

namespace Local {
class Addresses;
class DNS;
class Pools;
class Names;
class ExternalMtas;
class MxPatternGroups;
class IpRangeGroups;
class Tokens;
class Suppressions;
} // namespace Local
namespace DKIM {
class Settings;
}
namespace Capacity {
class Settings;
}
namespace Responses {
class Settings;
}
namespace Rewrites {
class Settings;
}
namespace Notifications {
class Settings;
}
