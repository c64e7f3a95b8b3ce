#pragma once
// The message spy: a filter that an operator's browser holds open on "/monitor" and
// that SMTP connections borrow from the WebSocket pool while they match it.
//
// A spy waits in the pool's list of idle spies. An SMTP connection that is set up (or
// starts a message) moves the idle spies whose filter matches into its own `Spies`,
// sends its dialogue to them and gives them back when it goes idle or ends; so a spy
// follows one connection at a time. Events reach the browser through the spy's
// `Socket` on the "websockets" thread.
//
// Locks, always in this order when held together: the pool's (`Sockets::Idle`), the
// spy's, the socket's queue lock. A spy moves between SMTP worker threads only through
// the pool's lock; while a connection holds it only that connection's thread reads or
// changes its wake-up time and its count of dropped events.
//
// Deletion: a spy in the pool goes when its WebSocket closes; a borrowed one is deleted
// by its holder when it gives it back after the close; a spy that waits for a domain
// group goes when the group comes (or the domain goes) after the close. A spy is never
// deleted before its WebSocket closed: the web server still calls it until then.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include "dns/resolver/ipaddress.h"
#include "events/message.h"
#include "http/server/websocket.h"
#include "status/root/domain.h"
#include "web/request/boolean.h"

namespace Config {
class Web;
}
namespace Status {
class DomainGroup;
class Tags;
} // namespace Status
namespace Tavolen::Httpd {
class Header;
class Variables;
} // namespace Tavolen::Httpd

namespace Events {

// {"event": "skipped", "messages": n}: the events a lagging or sleeping spy dropped
class Skipped : public Message {
public:
    explicit Skipped(uint64_t messages);
};

} // namespace Events

namespace Web {

class Socket;
class Sockets;

// What a spy needs of the delivery tree (main thread only).
class SpyTree {
public:
    virtual ~SpyTree() = default;
    // the sending addresses of the pool of that name; false (nothing added) for none
    virtual bool pool(std::string const& name, std::set<Tavolen::Dns::IpAddress>& addresses) = 0;
    // the recipient domain of that name (lenient host-name rules), found or made: its
    // group when known; else null, and the waiter is told once (onResolved or
    // onAbandoned). Throws for a name that is no host name, before anything waits.
    virtual Status::DomainGroup* group(std::string const& name, Status::Waiter* waiter) = 0;
    // the node of a group a waiter is told of (null: none)
    virtual Status::DomainGroup* group(Status::MemberGroup* group) = 0;
    // any thread: a spy starts or stops referring to the group (its count of spies,
    // which keeps it from the cleanup)
    virtual void hold(Status::DomainGroup* group, int delta) = 0;
};

class Spy : public Tavolen::Httpd::Endpoint, public Status::Waiter {
public:
    // Main thread. Builds the spy from the query variables ("from", "pool", "to", "tag",
    // "in", "out", "mime", "render", "intercept", "idle", "interval") and puts it into the
    // pool, or makes it wait for the group of the domain that "to" names. Throws for a
    // "from" that is no numeric address or a "to" that is neither an address nor a host
    // name; nothing is then left in the pool or with a domain.
    Spy(SpyTree* tree, Sockets* pool, Tavolen::Httpd::Variables const& variables);
    // the one "/monitor" uses: the variables of the request's query; rendered copies only
    // for the user agent render-useragent names (when set), decided before the pool
    // sees the spy
    Spy(SpyTree* tree, Config::Web const& settings, Sockets* pool, Tavolen::Httpd::Header const& header);
    Spy(Spy const&) = delete;
    Spy& operator=(Spy const&) = delete;
    // lowers the count of spies of its group; deletes its socket
    virtual ~Spy();

    // the filters (SMTP worker thread, under the pool's lock)
    bool matchin(double now, Tavolen::Dns::IpAddress const& client, Tavolen::Dns::IpAddress const& local) const;
    bool matchout(double now, Tavolen::Dns::IpAddress const& local, Tavolen::Dns::IpAddress const& remote,
                  Status::DomainGroup const* group, Status::Tags const& tags, bool open) const;

    // the holder's thread: queues the event, or drops it when it may be skipped while
    // the spy sleeps or more than one ping is unanswered (counted, told before the next
    // event that goes out)
    virtual void notify(Events::Message const& event);
    virtual bool wantsMime() const { return mime_; }
    virtual bool wantsRender() const { return render_; }
    // after a message: sleeps for the interval (when set) and pings the browser
    virtual void sleep(double now);
    // before a message: the end of the sleep once its time has come
    virtual void wakeup(double now);
    // back to the pool, or deleted when its WebSocket has closed
    void detach();
    // whether the spy stays with a connection while it is idle
    bool idle() const { return idle_; }

    // Endpoint: the web server's thread hands the WebSocket over; the "websockets"
    // thread tells pongs and the close
    void onConnected(Tavolen::Httpd::WebSocket* socket, Tavolen::Httpd::Header const& header) override;
    void onPong(Tavolen::Httpd::WebSocket* socket) override;
    void onClosed(Tavolen::Httpd::WebSocket* socket) override;
    // Waiter (main thread): the group of "to" is known, or none will come
    void onResolved(Tavolen::Dns::Hostname const& name, Status::MemberGroup* group) override;
    void onAbandoned(Tavolen::Dns::Hostname const& name) override;

    // what the filters and the sampling hold (tests)
    bool in() const { return in_; }
    bool out() const { return out_; }
    bool intercept() const { return intercept_; }
    int64_t interval() const { return interval_; }
    std::set<Tavolen::Dns::IpAddress> const& addresses() const { return addresses_; }
    Status::DomainGroup const* group() const { return group_; }
    double wake() const { return wake_; }
    uint64_t skipped() const { return skipped_; }
    uint64_t unanswered() const { return pings_.load(); }
    // whether the WebSocket is handed over, whether it has closed
    bool connected() const;
    bool closed() const;

protected:
    // a spy of nobody's pool that takes every event (test doubles of the SMTP side)
    Spy();

private:
    void build(SpyTree* tree, Tavolen::Httpd::Variables const& variables);
    // true when the spy waits for the group of its "to"
    bool resolve(SpyTree* tree);
    bool install(Status::DomainGroup* group);
    // into the pool's list (main thread, at the end of the construction)
    void enter();
    // the count of dropped events goes out first (under the spy's lock)
    void catchup();

    SpyTree* tree_ = nullptr;
    Sockets* pool_ = nullptr;
    std::set<Tavolen::Dns::IpAddress> addresses_;
    std::string to_;
    // "to" as a numeric address, when it is one
    std::optional<Tavolen::Dns::IpAddress> toAddress_;
    std::string tag_;
    Status::DomainGroup* group_ = nullptr;
    Boolean in_{nullptr, false};
    Boolean out_{nullptr, true};
    Boolean mime_{nullptr, false};
    Boolean render_{nullptr, false};
    Boolean intercept_{nullptr, false};
    Boolean idle_{nullptr, true};
    int64_t interval_ = 0;
    mutable std::mutex lock_;
    // guarded by the lock
    Socket* connection_ = nullptr;
    // the WebSocket has closed (guarded); the domain of "to" went without a group
    bool closed_ = false;
    bool abandoned_ = false;
    std::atomic<uint64_t> pings_{0};
    double wake_ = 0;
    uint64_t skipped_ = 0;
};

// The spies one SMTP connection holds, in the order it took them. Used only by the
// worker thread that runs the connection. With no idle spy in the pool, `update` reads
// one atomic count and takes no lock.
class Spies {
public:
    Spies() = default;
    Spies(Spies const&) = delete;
    Spies& operator=(Spies const&) = delete;
    // gives every spy back
    virtual ~Spies();

    // an outgoing connection (open: it is set up already and starts a message) or an
    // incoming one: takes every idle spy of the pool whose filter matches
    void update(Sockets& pool, double now, Tavolen::Dns::IpAddress const& local, Tavolen::Dns::IpAddress const& remote,
                Status::DomainGroup const* group, Status::Tags const& tags, bool open);
    void update(Sockets& pool, double now, Tavolen::Dns::IpAddress const& client, Tavolen::Dns::IpAddress const& local);

    // whether the pool has any idle spy (one atomic read, no lock)
    static bool any(Sockets& pool);

    // a spy the owner hands in itself (tests)
    void add(Spy* spy) { spies_.push_back(spy); }
    bool empty() const { return spies_.empty(); }
    std::size_t size() const { return spies_.size(); }

    // every spy; those that asked for the MIME text; those that asked for rendered copies
    void send(Events::Message const& event) const;
    void mime(Events::Message const& event) const;
    void render(Events::Message const& event) const;
    bool wantmime() const;
    bool wantrender() const;
    void wakeup(double now) const;
    void sleep(double now) const;
    // the connection went idle: gives back the spies that do not stay with an idle one
    void detach();

private:
    std::vector<Spy*> spies_;
};

} // namespace Web
