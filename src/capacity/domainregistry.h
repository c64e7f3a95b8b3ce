#pragma once
// The delivery state as the activation of the capacity part sees it.

namespace Tavolen::Dns {
class Hostname;
}

namespace Capacity {

// What activation asks of the delivery state: find or create the recipient domain of a
// name (not a smarthost) and flag it as configured, so that it survives the cleanup of
// idle domains and may name its domain group. The delivery state root answers it.
class DomainRegistry {
public:
    virtual ~DomainRegistry() = default;
    virtual void configure(Tavolen::Dns::Hostname const& name) = 0;
};

} // namespace Capacity
