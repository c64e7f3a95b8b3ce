#pragma once
// The decisions of the running server: every report of a long-lived component arrives
// here and becomes a short step on other components (pause or resume message intake,
// install a snapshot, stop, end the server after a fatal error). The components are
// reached through the narrow roles below, so that the decisions hold whatever stands
// behind them; `Application` wires the real components in. Main thread, except where
// an operation says otherwise.
#include <atomic>
#include <memory>
#include "application/server/deliverystate.h"
#include "network/localips/ipmonitor.h"
#include "application/server/paused.h"
#include "database/loader.h"
#include "rabbit/common/interfaces.h"
#include "smtp/shared/connections.h"
#include "storage/connection.h"

namespace Rewrites {
class Settings;
}
namespace Local {
class Pauses;
}
namespace Notifications {
class Context;
}

class Switchboard : public Rabbit::ExtendedHandler,
                    public Database::Handler,
                    public Smtp::Handler,
                    public Net::IpMonitor::Handler,
                    public Storage::Parent,
                    public DeliveryState::Handler {
public:
    // the consumers of the outbox, with the intake state (paused, consuming, stopped)
    class Intake {
    public:
        virtual ~Intake() = default;
        // paused → consuming; nothing in another state
        virtual void resume() = 0;
        // consuming → paused (the consumers cancel their subscriptions)
        virtual void pause() = 0;
        // → stopped, for good: the consumers close once their messages are settled
        virtual void stop() = 0;
        // the rewrite rules of a new snapshot, for the consumers and the publishers
        virtual void rewrites(std::shared_ptr<Rewrites::Settings const> const& settings) = 0;
    };

    // the configuration loader
    class Configuration {
    public:
        virtual ~Configuration() = default;
        // no further snapshots, no periodic reload
        virtual void stop() = 0;
        virtual void reload(Database::UpdateFlag const& flag) = 0;
        virtual std::shared_ptr<Rewrites::Settings const> rewrites() const = 0;
    };

    // the SMTP worker threads
    class Workers {
    public:
        virtual ~Workers() = default;
        virtual void assign(std::shared_ptr<Database::Snapshot> const& snapshot) = 0;
        // close the listening sockets for good
        virtual void stop() = 0;
        // any thread: stop and restart accepting connections
        virtual void pause() = 0;
        virtual void resume() = 0;
    };

    // the cluster connection (joins with the cluster: until then there is none)
    class Cluster {
    public:
        virtual ~Cluster() = default;
        // begins to leave the cluster; false when not connected or already leaving
        virtual bool close() = 0;
        // tells the other members about the sending addresses
        virtual void announce() = 0;
    };

    // the thread of the management web server (joins with the web server)
    class WebThread {
    public:
        virtual ~WebThread() = default;
        // wakes the thread so that it closes its server, and joins it; nothing once joined
        virtual void stop() = 0;
        // a new snapshot for the requests to come
        virtual void assign(std::shared_ptr<Database::Snapshot> const& snapshot) { (void)snapshot; }
    };

    // the main loop
    class Loop {
    public:
        virtual ~Loop() = default;
        // ends one level of the running loop
        virtual void stop() = 0;
        // the orderly stop has begun: the bounds of the stop start to run
        virtual void stopping() {}
    };

    struct Parts {
        Intake* intake = nullptr;
        Configuration* configuration = nullptr;
        DeliveryState* state = nullptr;
        Workers* workers = nullptr;
        Cluster* cluster = nullptr;
        WebThread* web = nullptr;
        Loop* loop = nullptr;
        // the web-push sender: takes the notifications part of every new snapshot
        Notifications::Context* notifications = nullptr;
        // keep 127.0.0.1 and ::1 among the local addresses of the delivery state
        bool loopback = false;
    };

    // intake starts paused, for the sending addresses
    Switchboard() : reasons_(Paused::Reason::Addresses) {}
    Switchboard(Switchboard const&) = delete;
    Switchboard& operator=(Switchboard const&) = delete;
    ~Switchboard() override = default;

    // the components to act on; a part that is null is skipped
    // (main thread; the workers' part is read from any thread)
    void attach(Parts const& parts) {
        parts_ = parts;
        workers_.store(parts.workers);
    }
    Parts const& parts() const { return parts_; }

    // the first steps once every component is built: a global pause of the snapshot
    // pauses intake, and intake resumes when no sending address is still loading
    void start(std::shared_ptr<Database::Snapshot> const& snapshot);

    void pause(Paused::Reason reason);
    void resume(Paused::Reason reason);
    // the host's sending addresses: none holds intake (with a warning), the first one
    // again lets it go on (main thread)
    void sending(LocalIps const& ips);
    // the orderly stop; may be called more than once
    void stop();

    // whether a snapshot holds a pause of all traffic (a row without pool, local
    // address, target and tag, whose id is not 0)
    static bool globallyPaused(Database::Snapshot const* snapshot);
    static bool globallyPaused(Local::Pauses const* pauses);

    Paused::Reasons const& reasons() const { return reasons_; }
    // set by every fatal error; the result of the run
    bool failed() const { return failed_; }

    // Rabbit::ExtendedHandler
    void onReceived(Rabbit::Connection* connection, std::shared_ptr<Email::Message> const& message) override;
    void onHolding(Rabbit::Connection* connection, bool holding) override;
    void onError(Rabbit::Connection* connection, char const* message) override;
    void onClosed(Rabbit::Connection* connection) override;
    // Database::Handler
    void onLoaded(std::shared_ptr<Database::Snapshot> const& snapshot) override;
    // Smtp::Handler (onOutOfConnections on any thread)
    void onOutOfConnections(Smtp::Connections* connections, bool incoming, bool outgoing) override;
    void onConnectionsAvailable(Smtp::Connections* connections, bool incoming, bool outgoing) override;
    // Net::IpMonitor::Handler
    void onIpsChanged(LocalIps const& ips) override;
    // Storage::Parent: a failed connection of the message-body store
    void onError(Storage::Connection* connection, char const* message) override;
    // DeliveryState::Handler: the sending addresses are loaded
    void onChanged(DeliveryState* state) override;

    // the reports of the cluster connection and the download cache (joined by their
    // components)
    void onReload(Database::UpdateFlag const& flag);
    void onClusterError(char const* message);
    void onClusterClosed();
    void onDownloadCacheError(char const* message);

private:
    // logs a fatal error and sets the failure flag
    void fatal(char const* prefix, char const* message);
    void breakLoop();

    Parts parts_;
    // the workers' part, for the reports that arrive on worker threads
    std::atomic<Workers*> workers_{nullptr};
    Paused::Reasons reasons_;
    bool failed_ = false;
    bool broken_ = false;
};
