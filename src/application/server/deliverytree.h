#pragma once
// The delivery state of the running server: the delivery tree's root with the wired
// registries behind it, reduced to the calls the application makes (`DeliveryState`).
// The tree takes every consumed message, resolves its recipient domain, picks a sending
// address and a route and hands the message to a connection slot on an SMTP worker.
//
// Besides the root's own pauses, the application's pause of all traffic (which changes
// together with its global pause reason) and the final release keep messages out:
// such a message is not taken, so it goes back to its source when the caller lets go
// of it. Main thread.
#include <functional>
#include <memory>
#include "application/server/deliverystate.h"
#include "base/event/watchers.h"
#include "database/saver.h"

namespace Config {
class File;
}
namespace Rabbit {
class Connection;
}
namespace Smtp {
class Connections;
}
namespace Email {
class Cluster;
}
namespace Status {
class Mtas;
class Root;
class TreeSaver;
class WiredRegistries;
class WiredTick;
} // namespace Status
namespace Tavolen::Event {
class Loop;
}
namespace Tavolen::Dns {
class Hostname;
class IpAddress;
} // namespace Tavolen::Dns

class DeliveryTree : public DeliveryState, private Tavolen::Event::TimerHandler, private Database::SaveHandler {
public:
    // Builds the registries and the root on the first snapshot; ips are the local
    // addresses the tree starts with. The handler hears when the sending addresses that
    // are loading have all been loaded. Throws std::runtime_error for a snapshot without
    // the tables the tree needs or an unreadable hosts file.
    DeliveryTree(Tavolen::Event::Loop* loop, Config::File const& config, Rabbit::Connection* rabbit,
                 Smtp::Connections* connections, std::shared_ptr<Database::Snapshot> const& snapshot,
                 LocalIps const& ips, DeliveryState::Handler* handler, Email::Cluster* cluster = nullptr);
    DeliveryTree(DeliveryTree const&) = delete;
    DeliveryTree& operator=(DeliveryTree const&) = delete;
    // lets go of every message, then the root before the registries it was made with
    ~DeliveryTree() override;

    void add(std::shared_ptr<Email::Message> const& message) override;
    void install(std::shared_ptr<Database::Snapshot> const& snapshot) override;
    void install(LocalIps const& ips) override;
    void pause(bool all) override { paused_ = all; }
    void release(bool stop) override;
    bool loading() const override;
    void runqueues() override;

    // whether all traffic is kept out (the application's pause or the root's own)
    bool paused() const;
    bool stopped() const { return stopped_; }
    Status::Root* root() const { return root_.get(); }
    // the registries behind the root (what the live monitors list)
    Status::WiredRegistries const* registries() const { return registries_.get(); }
    // the registry of sending addresses (what the cluster announces)
    Status::Mtas const* mtas() const;

    // Back by hand: the node of the active sending address `local` for the group of the
    // recipient domain (found, or made and its lookup started; nothing while it has no
    // group) ends a slow-down or pause after flood answers, or else resumes its queue
    // unless pauses or blocks hold it; without a domain, the address's route to `remote`
    // (made when missing) comes back online. An address that is not active: nothing.
    void revive(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::Hostname const* domain,
                Tavolen::Dns::IpAddress const* remote);

    // With a configuration database, the tree's run-time facts (error-rule hits, the
    // sending addresses, capacity-schedule states) are saved by the root's tick, at most
    // once per 5 seconds; the parts
    // a save changed (the schedules' daily step: capacities; pauses, suppressions) are
    // reloaded through this function.
    void reloader(std::function<void(Database::UpdateFlag const&)> reload) { reload_ = std::move(reload); }
    Database::Saver* saver() const { return saver_.get(); }

private:
    // while sending addresses load, a short timer looks whether they are done
    void watch();
    void onExpired() override;
    void onSaved(Database::UpdateFlag const& flag) override;

    Tavolen::Event::Loop* loop_;
    DeliveryState::Handler* handler_;
    // before the registries, whose response rules write through it
    std::unique_ptr<Database::Saver> saver_;
    std::unique_ptr<Status::TreeSaver> treesaver_;
    std::function<void(Database::UpdateFlag const&)> reload_;
    std::unique_ptr<Status::WiredRegistries> registries_;
    std::unique_ptr<Status::Root> root_;
    // the root's one-second tick: saving, the minute report, the cleanup pass
    std::unique_ptr<Status::WiredTick> tick_;
    Tavolen::Event::TimerWatcher loading_;
    bool paused_ = false;
    bool stopped_ = false;
};
