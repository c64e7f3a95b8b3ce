#pragma once
// The one object of a running server: it owns every long-lived component, wires their
// reports into the decisions of its `Switchboard` base, runs the main loop and tears
// everything down in reverse order of construction.
//
// Construction order (each component may point to those built before it):
//   signal handler, log-file table, message-body store connections, configuration
//   loader (first snapshot), send log and broker connection, SMTP connection counter,
//   delivery state (the delivery tree), [WebSocket pool and management web server], the shared responsive
//   thread (downloads of responsive documents), SMTP worker pool,
//   cluster connection, local IP monitor, web-push notification context,
//   configuration-file monitor (SMTP certificate and key).
// The bracketed components join with their own parts of the program at the places
// marked in application.cpp.
#include <memory>
#include "application/server/signalhandler.h"
#include "application/server/switchboard.h"

class SmtpService;
class User;

namespace Config {
class File;
class DirMonitor;
} // namespace Config
namespace Tavolen::Event {
class MainLoop;
}
namespace Log {
class Files;
class Attempts;
class Received;
} // namespace Log
namespace Rabbit {
class Connection;
class QueueRecord;
}
namespace Threads {
class Pool;
}
namespace Net {
class IpMonitorWrapper;
}
namespace Status {
class Root;
}
namespace Notifications {
class Context;
}
namespace Swayform {
class Parent;
class Thread;
} // namespace Swayform
namespace Cluster {
class Connection;
struct Profile;
} // namespace Cluster
namespace Web {
class Nodes;
class Pool;
class SpyTree;
class Server;
class LocalHost;
} // namespace Web

class Application : public Switchboard, public SignalHandler::Target {
public:
    // Builds every component with the privileges the program was started with; throws
    // std::runtime_error when a component cannot be built (what was built is torn down).
    // user: the run-as user, null when none is configured.
    Application(Config::File const& config, User const* user);
    Application(Application const&) = delete;
    Application& operator=(Application const&) = delete;
    // releases the delivery state's messages, then destroys the components in reverse
    // order of construction
    ~Application() override;

    // Runs the main loop (on a thread named "main" when thread is true, the calling
    // thread waiting for it) until the components have closed, or until loopBound after
    // the stop began; the aborter guards the rest of the stop (armed at its beginning).
    // Returns the failure flag.
    bool run(bool thread);
    bool runloop(bool thread);

    // the orderly stop (SignalHandler::Target); its bounds start to run
    void stop() override { Switchboard::stop(); }

    // what the management interface reads (main thread)
    double started() const { return started_; }
    Config::File const& config() const { return config_; }
    DeliveryState* state() const { return state_.get(); }
    // the root of the delivery tree (what the workers ask about sending addresses)
    Status::Root* root() const;
    Smtp::Connections* connections() const { return connections_.get(); }
    Rabbit::Connection* rabbit() const { return rabbit_.get(); }
    Database::Loader* loader() const { return loader_.get(); }
    Threads::Pool* workers() const { return pool_.get(); }
    // this server's membership in the cluster (null until it is built)
    ::Cluster::Connection* cluster() const { return cluster_.get(); }
    Web::Server* web() const { return web_.get(); }

    // The bounds of a stop, in seconds from its beginning: the first termination signal,
    // or the end of the main loop when the loop ended by itself (a broker failure). The
    // SMTP sessions are answered within their own bound of 10 s (Smtp::Receiver::stopTime),
    // told at the beginning; the main loop ends by loopBound, whatever the broker and the
    // cluster connection still owe; the outgoing connections still in a message are given
    // up at drainBound; the aborter ends the process at stopBound. Every later phase of
    // the teardown has a bound of its own that fits between drainBound and stopBound.
    static constexpr double loopBound = 10;
    static constexpr double drainBound = 15;
    static constexpr unsigned stopBound = 30;

private:
    struct Roles;

    // after the loop: the delivery state lets go of its messages for good and the loop
    // runs until the outgoing connections have ended (at most until drainBound)
    void drain();
    // the stop begins (once): its clock starts and the aborter is armed
    void begin();
    // the outgoing connections are told of the stop: a message on its way (its content
    // sent, or its final reply awaited) goes on until drainBound less a moment for its
    // report, every other wait ends at once
    void stopOutgoing();
    struct LoopGuard;

    Tavolen::Event::MainLoop* loop_;
    Config::File const& config_;
    double started_;
    // the adapters through which the switchboard reaches the components: built first,
    // destroyed last
    std::unique_ptr<Roles> roles_;
    std::unique_ptr<SignalHandler> signals_;
    std::unique_ptr<Log::Files> files_;
    std::unique_ptr<Storage::Connection> storage_;
    std::unique_ptr<Database::Loader> loader_;
    std::unique_ptr<Log::Attempts> attempts_;
    std::unique_ptr<Log::Received> received_;
    // the temporary queues this server may leave on the broker, next to its lock file
    std::unique_ptr<Rabbit::QueueRecord> record_;
    std::unique_ptr<Rabbit::Connection> rabbit_;
    std::unique_ptr<Smtp::Connections> connections_;
    std::unique_ptr<DeliveryState> state_;
    // the management web server (when the settings have its section) with its
    // WebSocket threads and its host (the stand-in of the cluster's reload notices)
    std::unique_ptr<Web::LocalHost> webHost_;
    // the live monitors' view of the delivery tree (outlives the pool's monitors)
    std::unique_ptr<Web::Nodes> webNodes_;
    // what the message spies ask of the delivery tree (outlives the pool's spies)
    std::unique_ptr<Web::SpyTree> webSpies_;
    std::unique_ptr<Web::Pool> webPool_;
    std::unique_ptr<Web::Server> web_;
    // the thread through which the workers' responsive documents download what they
    // refer to (outlives the worker pool); its download-cache errors reach the switchboard
    std::unique_ptr<Swayform::Parent> cacheErrors_;
    std::unique_ptr<Swayform::Thread> responsive_;
    // the incoming SMTP sessions' shared state (outlives the worker pool)
    std::unique_ptr<SmtpService> smtp_;
    std::unique_ptr<Threads::Pool> pool_;
    std::unique_ptr<::Cluster::Profile> profile_;
    std::unique_ptr<::Cluster::Connection> cluster_;
    std::unique_ptr<Net::IpMonitorWrapper> ipmonitor_;
    std::unique_ptr<Notifications::Context> notifications_;
    std::unique_ptr<Config::DirMonitor> filemonitor_;
    // when the stop began (monotonic seconds; 0: not yet), and what ends the main loop
    // at loopBound
    double stopping_ = 0;
    std::unique_ptr<LoopGuard> guard_;
};
