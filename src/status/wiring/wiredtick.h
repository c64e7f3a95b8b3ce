#pragma once
// The root's tick on the wired tree: what `RootTick` needs, answered by the root and the
// registries of `WiredRegistries`, and the saving part through `TreeSaver`. Made by the
// application after the root; destroyed before it. Main loop only.
#include <cstdint>
#include <utility>
#include "status/root/roottick.h"

namespace Status {

class Root;
class TreeSaver;
class WiredRegistries;

class WiredTick : public RootTick::Tree {
public:
    // `saver` may be null (nothing saved); `cluster` may be null (nobody told); `every`:
    // the seconds between the cleanup passes (see RootTick)
    WiredTick(Root* root, WiredRegistries* registries, TreeSaver* saver, RootTick::Cluster* cluster,
              double every = RootTick::reportEvery);
    WiredTick(WiredTick const&) = delete;
    WiredTick& operator=(WiredTick const&) = delete;
    virtual ~WiredTick() = default;

    RootTick& tick() { return tick_; }

    // RootTick::Tree: the sending addresses, then the domain groups, hand their facts to
    // the saver
    void save() override;
    void flush() override;
    Memory memory() const override;
    std::pair<uint64_t, uint64_t> connections() const override;
    // stages 0 to 4 sweep the recipient domains, the sending addresses, the pools, the
    // domain groups and the remote IPs (with the group side of each removed one)
    bool sweep(uint64_t stage, uint64_t cap) override;
    void tidy() override;

private:
    Root* root_;
    WiredRegistries* registries_;
    TreeSaver* saver_;
    // last: its destructor saves through the members above
    RootTick tick_;
};

} // namespace Status
