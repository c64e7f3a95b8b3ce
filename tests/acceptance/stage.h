#pragma once
// The stage of a whole-server test: the test process leaves the host's network and mount
// namespaces, and inside its own ones sets up what a real server meets: the loopback
// addresses 127.0.0.2–127.0.0.9 to send from, a name server on 127.0.0.53 (bind-mounted
// resolv.conf) with MX records for the test domains (tests/fixtures/acceptdns.sh), the
// SMTP peers of every behaviour on port 25 (tests/fixtures/faultpeers.py; an accepting
// one on fd00::10 too, fd00::/64 being routed to the loopback with no address of the
// host in it until a case adds one to send from), a broker
// and an SQLite configuration database. The built program then runs against all of it.
// Everything stops with the stage.
//
// The broker is the lane's (the CTest fixture acceptancebroker, tests/fixtures/rabbitmq.sh
// with 10 s heartbeats), in a virtual host of the stage's own that goes with the stage:
// a thread of the stage carries the connections to 127.0.0.1 at its port from the
// stage's namespace to the one the test started in, where the broker listens, and the
// broker script's "ctl" runs there on that virtual host. A case that restarts, blocks or
// polices the broker as a whole asks for a broker of its own (Broker::own, about 20 s to
// start), as every stage has where the fixture is not given (a test run by hand).
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "fixture.h"

namespace ServerTest {
class Process;
}

namespace Acceptance {

class Relay;

// where the stage's broker comes from (see above)
enum class Broker { shared, own };

class Stage {
public:
    explicit Stage(Broker broker = Broker::shared);
    ~Stage();
    Stage(Stage const&) = delete;
    Stage& operator=(Stage const&) = delete;

    // whether the stage is complete; when not, why (the test fails with it)
    bool ready() const { return problem_.empty(); }
    std::string const& problem() const { return problem_; }

    // the broker's address (its virtual host at the end), and its port
    std::string const& url() const { return url_; }
    std::string const& brokerPort() const { return port_; }
    // the stage's virtual host on it ("/" on a broker of its own)
    std::string const& vhost() const { return vhost_; }
    // the broker script's actions (restart, ctl …) on this stage's broker; on the shared
    // one only "ctl", on the stage's virtual host where the command takes one
    int brokerScript(std::string const& arguments, std::string* output = nullptr);
    // the broker lost to the server now: every connection to it ends at once (the shared
    // broker's relay resets them; a broker of its own closes them, a moment later)
    bool cutBroker();

    // creates the configuration database (the schema, and a host name for each sending
    // address) unless it is there; rows a test adds before the first start are read by it
    bool createDatabase();
    // writes the server's settings (with the extra lines) and starts it, with the
    // environment entries added; true once it takes SMTP connections
    bool startServer(std::string const& extra = std::string(), std::map<std::string, std::string> const& env = {});
    // the same without waiting for the SMTP port (a case that stops a start midway)
    bool launchServer(std::string const& extra = std::string(), std::map<std::string, std::string> const& env = {});
    // ends the server with the signal and waits; its exit status (see Process::wait)
    int stopServer(int signum);
    // waits for the server to end by itself; its exit status (see Process::wait)
    int waitServer(double seconds);
    bool serverRunning();
    // the running server's process id (0: none)
    int serverPid() const;
    std::string log() const { return Testing::readFile(dir_.file("app.log")); }
    std::string serverErrors();

    // runs SQL statements on the configuration database; false (and the problem) on failure
    bool sql(std::string const& statements);

    // the broker client (tests/acceptance/broker.py): its output
    std::string client(std::string const& arguments, int* status = nullptr);
    // publishes the documents to the outbox, one message each; false on failure
    bool publish(std::vector<std::string> const& documents);
    // takes every ready message of the queue: one body each
    std::vector<std::string> drain(std::string const& queue);
    // the ready messages of each classic queue, by name (empty when the broker cannot be
    // asked); quorum queues are left out, as the broker counts theirs seconds late
    std::map<std::string, long> readyCounts();
    // the queue's ready and unacknowledged counts ({-1, -1} when it does not exist)
    std::pair<long, long> state(std::string const& queue);

    // what the peers recorded: accepted messages, and session events
    std::vector<std::string> received() const;
    std::vector<std::string> events() const;

    std::string file(std::string const& name) const { return dir_.file(name); }

    // the ids of the messages the peers took, with how often each was taken; with
    // secured, also whether each came over TLS
    std::map<std::string, int> taken(std::map<std::string, bool>* secured = nullptr) const;
    // the broker's queues with their ready and unacknowledged counts, for failure messages
    std::string queues();
    // Every message still in a queue of the broker (results and dead letters left out),
    // by id with the queue it was found in, once the server has stopped. A deferred
    // message moves from its delay queue back to the outbox when its time there ends,
    // possibly while the queues are emptied one after another; so the queues are emptied
    // again until a whole pass finds nothing.
    // (copies: how many bodies of each id were found, a message left twice counted twice)
    std::map<std::string, std::string> drainQueued(std::map<std::string, int>* copies = nullptr);

private:
    std::string configure(std::string const& extra);
    bool fail(std::string const& problem);

    bool shareBroker();

    Testing::TempDir dir_;
    std::string problem_;
    std::string url_, port_;
    // the shared broker: its fixture's state directory, the stage's virtual host, the
    // network namespace the test started in, and the relay into it
    std::string shared_, vhost_;
    int outerNetwork_ = -1;
    std::unique_ptr<Relay> relay_;
    std::unique_ptr<ServerTest::Process> peers_;
    std::unique_ptr<ServerTest::Process> server_;
    bool broker_ = false, dns_ = false;
};

// a document for the outbox: the id names it in its results, its Message-ID at the peer
std::string document(std::string const& id, std::string const& recipient, std::size_t size);

// the final results so far, by id; every id that arrives twice is counted in twice
struct Finals {
    std::map<std::string, Tavolen::JSON::Value> success, failure;
    std::map<std::string, int> twice;

    void take(Stage& stage);
    std::size_t size() const { return success.size() + failure.size(); }
};

// one session the peers recorded; from: the sending address, without the port
struct Session {
    std::string listener, from;
    double opened = 0, closed = 1e300;
    int messages = 0;
};

// the peers' sessions in the order they were opened
std::vector<Session> sessions(Stage const& stage);

// a date as the documents write it ("YYYY-MM-DD HH:MM:SS", UTC), and one read back as
// seconds since the epoch (0 when it is none)
std::string date(std::time_t time);
double seconds(std::string const& date);

// how often the part stands in the text
std::size_t count(std::string const& text, std::string const& part);
// the seconds since the time point
double since(std::chrono::steady_clock::time_point start);

// runs the statements on the configuration database and waits (a minute at most) until
// two snapshots have been installed after them: the second was read after the change
bool changeConfiguration(Stage& stage, std::string const& statements);

// the settings line that brings the server's cleanup pass (with its memory report) every
// 2 s instead of every minute, for the cases that wait for one
extern char const* const quickCleanup;
// waits (the seconds at most) until a cleanup pass that began after the call has run to
// its end: its "[Cleanup] Started", "[Cleanup] Finished" and the pass's closing
// "[Memory]" line in the process log (a pass that a new snapshot ended closes without)
bool cleanupPass(Stage& stage, double seconds);

// waits until the condition holds or the seconds are up, polling every 200 ms at first
// and every 500 ms from 5 s on (a condition may ask the broker, and long waits are many,
// side by side; tests that time a wait by its polls allow for that half second)
template <class Condition>
bool eventually(double seconds, Condition condition);

} // namespace Acceptance

#include <algorithm>
#include <chrono>
#include <thread>

template <class Condition>
bool Acceptance::eventually(double seconds, Condition condition) {
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::duration<double>(seconds);
    while (!condition()) {
        auto now = std::chrono::steady_clock::now();
        if (now > deadline) return false;
        auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(now - start) / 10;
        std::this_thread::sleep_for(std::clamp(pause, std::chrono::milliseconds(200), std::chrono::milliseconds(500)));
    }
    return true;
}
