#pragma once
// The live monitor behind "/events": streams one node of the delivery state tree (the
// whole server, a sending address, a pool, a remote IP, a domain group or a route
// between them, optionally for one tag) to a browser over a WebSocket, with the last
// minute of history first.
//
// Threads: built, subscribed, fed and deleted on the main thread; connected on the web
// server's thread; closed on the "websockets" thread, which also writes its events. The
// monitor's mutex guards the connection and the pending variables (taken before the
// connection's own lock); the references are atomic. It deletes itself on the main loop
// once its WebSocket has closed and no resolver waits for it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "base/event/watchers.h"
#include "dns/resolver/ipaddress.h"
#include "events/message.h"
#include "http/server/header.h"
#include "http/server/websocket.h"
#include "status/root/domain.h"
#include "status/core/tag.h"
#include "status/core/monitor.h"

namespace Web {

class Pool;
class Socket;

// What a live monitor needs of the delivery state tree (main thread only). Nodes handed
// out stay valid while a monitor watches them (a watched node counts as in use).
class Nodes {
public:
    virtual ~Nodes() = default;

    // the loop the tree runs on (the monitors' wake-ups, replay watchers)
    virtual Tavolen::Event::Loop* loop() = 0;
    // the count of live monitors that monitors raise and lower
    virtual std::atomic<uint64_t>& monitors() = 0;

    // the whole server
    virtual Status::Watchable* root() = 0;
    // the pool of that id (0: the default pool), null for none
    virtual Status::Watchable* pool(long id) = 0;
    // the active sending address of that IP, null for none
    virtual Status::Watchable* mta(Tavolen::Dns::IpAddress const& address) = 0;
    // the node towards a remote IP, made when missing: of the sending address when
    // given, else of the pool when given, else the remote IP's own
    virtual Status::Watchable* remote(Status::Watchable* mta, Status::Watchable* pool,
                                      Tavolen::Dns::IpAddress const& address) = 0;
    // the group of the recipient domain of that name (found or made, which starts its
    // lookup) when it is known; else null, and the waiter is told once the group is
    // installed or that none will come. Throws for a name that is no host name or a
    // domain that cannot be had.
    virtual Status::MemberGroup* group(std::string const& name, bool smarthost, Status::Waiter* waiter) = 0;
    // the node of a domain group, likewise of the sending address or pool when given
    virtual Status::Watchable* group(Status::Watchable* mta, Status::Watchable* pool, Status::MemberGroup* group) = 0;

    // the list events sent after subscribing, in order: "pool" for every configured pool
    // and then the default pool, "mta" for every active sending address. Each comes as
    // a function that builds it; one that throws is skipped.
    using Build = std::function<Events::Message()>;
    virtual void lists(std::function<void(Build const&)> const& each) = 0;
};

// The list events. "pool": "from" and "pool" the pool's id (0 for the default pool),
// "name". "mta": "from" and "mta" the address's text, "name" the host name its reverse
// lookup found or null, "pool_id", "state" by the lookup's outcome code (0 "ok",
// 1 "servfail", 2 "nxdomain", 3 "nodata", 4 "system", else "unknown").
Events::Message poolEvent(long id, std::string const& name);
Events::Message mtaEvent(Tavolen::Dns::IpAddress const& address, char const* name, long pool, int state);
char const* lookupState(int code);

// The sending address and the pool that a monitor's "from" names (either may be null;
// with an address the pool is left out).
struct Senders {
    Status::Watchable* mta = nullptr;
    Status::Watchable* pool = nullptr;
};
Senders senders(Nodes* nodes, char const* from);

// Waits in a recipient domain's list until its group is known, then tells the monitor
// which node to watch. Owned by nobody while it waits; deletes itself after its one
// report. It keeps the text of "from", not the nodes, and looks them up again then: an
// address or pool nobody watched may have gone meanwhile.
class Resolver : public Status::Waiter {
public:
    class Parent {
    public:
        // the node to watch (null when no group will come) and the tag (null for none)
        virtual void onResolved(Resolver* resolver, Status::Watchable* node, char const* tag) = 0;

    protected:
        ~Parent() = default;
    };

    Resolver(Parent* parent, Nodes* nodes, std::string from, std::string tag);
    virtual ~Resolver() = default;

    void onResolved(Tavolen::Dns::Hostname const& name, Status::MemberGroup* group) override;
    void onAbandoned(Tavolen::Dns::Hostname const& name) override;
    // the parent went: the report is not passed on
    void orphan() { parent_ = nullptr; }

private:
    Parent* parent_;
    Nodes* nodes_;
    std::string from_;
    std::string tag_;
};

class LiveMonitor : public Monitor,
                    public Tavolen::Httpd::Endpoint,
                    public Resolver::Parent,
                    private Tavolen::Event::SyncHandler,
                    private Tavolen::Event::IdleHandler,
                    private Tavolen::Event::TimerHandler {
public:
    // the seconds of history replayed after subscribing, and the most replayed per
    // second of the timer when the loop is never idle
    static constexpr int64_t history = 60;
    static constexpr int64_t catchup = 6;

    // main thread; the pool deletes the monitor when it goes first
    LiveMonitor(Nodes* nodes, Pool& pool, Tavolen::Httpd::Variables const& variables);
    LiveMonitor(LiveMonitor const&) = delete;
    LiveMonitor& operator=(LiveMonitor const&) = delete;
    ~LiveMonitor() override;

    // web server's thread: the WebSocket goes to the "websockets" thread, the variables
    // of the upgrade request to the main loop
    void onConnected(Tavolen::Httpd::WebSocket* socket, Tavolen::Httpd::Header const& header) override;
    // "websockets" thread
    void onClosed(Tavolen::Httpd::WebSocket* socket) override;

    // main thread (Monitor)
    void notify(Events::Message const& event) const override;
    void subscribe(Status::Watchable* node, bool history) override;
    void subscribe(Status::Watchable* node, Status::Tag const& tag, bool history) override;
    int64_t position() const override { return replay_; }

    // main thread (Resolver::Parent)
    void onResolved(Resolver* resolver, Status::Watchable* node, char const* tag) override;

    Status::Watchable* watched() const { return watched_; }
    int64_t references() const { return references_.load(); }

private:
    void onSynchronize() override;
    void onIdle() override;
    void onExpired() override;

    // chooses the node from the pending variables and sends the lists
    void choose();
    // joins the node with history, plainly or for the tag; raises the root's count once
    void watch(Status::Watchable* node, std::string const& tag);
    // one second of history
    void tick();
    void stopReplay();
    int64_t current() const;
    // the WebSocket is gone (or never came) and no resolver waits: deleted now
    void release();

    Nodes* nodes_;
    Pool* pool_;
    std::optional<Tavolen::Httpd::Variables> pending_;
    std::atomic<int64_t> references_{1};
    Status::Watchable* watched_ = nullptr;
    std::optional<Status::Tag> watchedTag_;
    int64_t replay_ = 0;
    bool counted_ = false;
    mutable std::mutex lock_;
    Socket* connection_ = nullptr;
    Tavolen::Event::SyncWatcher sync_;
    Tavolen::Event::IdleWatcher idle_;
    Tavolen::Event::TimerWatcher timer_;
    std::string tag_;
    // the resolvers that still wait for this monitor
    std::vector<Resolver*> resolvers_;
};

} // namespace Web
