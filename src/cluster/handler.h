#pragma once
// The small interfaces of the cluster: what the owner of a cluster connection hears,
// what a member reports to the connection, where the sending addresses come from, and
// the settings that the presence record describes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include "database/updateflag.h"

namespace AMQP {
class Address;
}
namespace Config {
class File;
}
namespace Tavolen::Dns {
class IpAddress;
}

namespace Cluster {

class Connection;
class Node;

// The owner of a cluster connection (the application). Main loop.
class Handler {
public:
    // a reload notice arrived (from any member, this one included)
    virtual void onReload(Connection* connection, Database::UpdateFlag flag) = 0;
    // the connection gave up: it will not reconnect
    virtual void onError(Connection* connection, char const* message) = 0;
    // the connection to the cluster broker has closed
    virtual void onClosed(Connection* connection) = 0;
    // the other members have had their time (`Timing::settle`) to answer this member's
    // first hello: what they own is known, and the outbox may be taken
    virtual void onSettled(Connection* connection) { (void)connection; }

protected:
    ~Handler() = default;
};

// What a member tells the connection that registered it.
class NodeHandler {
public:
    // the member's own broker connection failed: the member is forgotten
    virtual void onError(std::shared_ptr<Node> const& node, char const* message) = 0;

protected:
    virtual ~NodeHandler() = default;
};

// The sending addresses of this instance that are active, in address order.
class Addresses {
public:
    // host: the sending address's host name, null when it has none
    using Visitor = std::function<void(Tavolen::Dns::IpAddress const& address, char const* host)>;
    // calls the visitor for every active sending address; how many there were
    virtual std::size_t operator()(Visitor const& visitor) const = 0;

protected:
    ~Addresses() = default;
};

// What the presence record tells about this instance besides its addresses.
struct Profile {
    // the instance's own broker (the address that answered the start-up check); read
    // anew for every record
    AMQP::Address const* amqp = nullptr;
    bool verify = false;
    std::string exchange;
    // empty: none (the record says null)
    std::string outbox;
    std::string url;
    // the configuration database and the message-body store, without passwords
    std::string database;
    std::string storage;

    // the settings of a configuration
    static Profile of(Config::File const& config);
};

// The times and bounds of a cluster connection (seconds); tests shorten them.
struct Timing {
    // presence record and silence sweep
    double tick = 60;
    // The start wait (cluster-timeout): how long the answers to the first hello take.
    // The owner hears `onSettled` that long after the first binding; the members that
    // run have answered then, and what they own is known.
    double settle = 1;
    // How long after the first binding an address that no member owns may still be
    // claimed by one not heard (mail for it fails for now only and is tried again):
    // a member that was away when this one started, or that comes back later than the
    // others after a restart of the whole cluster, may have claimed any address within
    // the hour before (`recent`), so this is that hour too. After it such mail fails
    // unless a member claimed the address recently.
    double unheard = 3600;
    // A member that says it leaves keeps its addresses this long, as it may be
    // restarting: mail for them goes into its outbox meanwhile. A record of it within
    // that time shows that it had not left (the notice was not its own): it stays. 0:
    // a leave notice forgets the member at once.
    double hold = 60;
    // After a leave notice every member is asked to announce itself (a bare hello), at
    // most once in this many seconds; a member that has not answered this long after
    // the question is taken to have left (its place may then go to a new member).
    double ask = 2;
    // An address that a member with a live presence claimed stays open this long after
    // the member went (its absence is a temporary condition): mail for it that no
    // member takes fails for now only and is tried again. At most `maxRecent` such
    // addresses are kept, the oldest claims going first.
    double recent = 3600;
    std::size_t maxRecent = 250000;
    // a member silent for longer is forgotten
    double silence = 300;
    // delay before a reconnection, and how many in a row
    double reconnect = 10;
    unsigned reconnects = 6;
    // a member's broker connection closes when unused for this long, looked at first
    // after idleFirst and then every idleTick
    double idle = 300;
    double idleFirst = 301;
    double idleTick = 60;
    // the largest message taken from the cluster exchange, in bytes
    std::uint64_t maxMessage = 4u << 20;
    // the most members kept at once; records of further ones are dropped
    std::size_t maxMembers = 4096;
    // what the registry keeps of all members together: sending addresses (one record
    // of the largest size names about 220,000), and bytes of kept text (record members
    // and the addresses' host names); a record that would go beyond either is dropped
    std::size_t maxAddresses = 250000;
    std::size_t maxBytes = 8u << 20;
    // dropped messages are counted and logged at most once in this many seconds
    double dropReport = 60;
};

} // namespace Cluster
