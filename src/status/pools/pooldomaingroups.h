#pragma once
// The pool nodes linked to a domain group (or, for monitoring, to a pool's node of a
// remote IP), in order of linking; not owned. Events and settings pass on to each.
#include "status/core/vector.h"

namespace Capacity {
class Settings;
}
namespace Local {
class Errors;
class Pauses;
} // namespace Local

namespace Status {

class PoolDomainGroup;
class PoolGroup;
class Tag;
class Watcher;

class PoolDomainGroups : public Vector<PoolDomainGroup> {
public:
    void refresh(Capacity::Settings const& settings);
    void refresh(Local::Pauses const& pauses);
    void refresh(Local::Errors const& errors);
    // every node hands its work to its pool's node of the target group (made when missing)
    void transfer(PoolGroup* target);
    // every node's own state, in list order
    void catchup(Watcher* watcher, bool deep) const;
    void catchup(Watcher* watcher, Tag const& tag, bool deep) const;
};

} // namespace Status
