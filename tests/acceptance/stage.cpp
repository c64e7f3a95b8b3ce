/*
 * Builds a private world for whole-server tests: network and mount namespaces with a name server,
 * SMTP peers and a RabbitMQ broker, and the server under test as a child process. The constructor
 * sets these up in order and stops at the first problem; the destructor takes down what was begun.
 * Messages go in through publish() to the queue "outbox", and what became of them is read back
 * from the peers' files, the result queues and the server's log. With a shared broker, Relay
 * carries the server's connections out of the stage's network, while brokerScript() enters the
 * broker's network directly. Helpers at the end turn logs and events into counts, times and
 * sessions that tests can poll.
 */
#include "stage.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <sstream>
#include <thread>
#include "process.h"

namespace Acceptance {

// Carries the connections that a listening socket of the stage's namespace takes to the
// same port of 127.0.0.1 in another network namespace: a thread that moved into that
// namespace (its own sockets are made there) and copies the bytes both ways, half-closes
// included, until the stage ends.
class Relay {
public:
    // Takes ownership of the listener, which the destructor closes; the network descriptor stays
    // the caller's and must be open until the thread has entered that namespace.
    Relay(int listener, int network, int port) : listener_(listener), network_(network), port_(port) {
        if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) stop_[0] = stop_[1] = -1;
        ::fcntl(listener_, F_SETFL, O_NONBLOCK);
        // Started last, when the pipe and the non-blocking listener are in place: run() uses both
        // from its first round.
        thread_ = std::thread([this] { run(); });
    }
    // A byte other than 'c' makes run() leave its loop and close what it still carries. The
    // descriptors are closed after the join, so that the thread cannot poll a number that has been
    // given to another file meanwhile.
    ~Relay() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : {listener_, stop_[0], stop_[1]}) ::close(fd);
    }
    Relay(Relay const&) = delete;
    Relay& operator=(Relay const&) = delete;

    // ends every connection it carries at once, both ways, by a reset: for the server the
    // broker is lost at this instant (new connections are carried again); returns once done
    void cut() {
        // Read before the order is written; read afterwards, the count could already include this
        // cut and the wait below would not end. The thread must be running, so call this after
        // ready() has returned true.
        int const before = cuts_.load();
        (void)!::write(stop_[1], "c", 1);
        while (cuts_.load() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    // false when the thread could not enter the other namespace
    bool ready() {
        while (state_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // state_ is 0 until the thread has tried setns(), then 1 when it is inside and 2 when it
        // was refused.
        return state_.load() == 1;
    }

private:
    // one direction of a connection: what was read from `from` and is not yet written to `to`
    struct Flow {
        // A flow reads again when all it holds is written, so it keeps at most one buffer of 64
        // KiB and a slow receiver slows its sender. With 1000 bytes read and 600 sent, `at` is 600
        // and the flow waits for POLLOUT; after the other 400 it is idle and waits for POLLIN.
        int from, to;
        std::string pending;
        std::size_t at = 0;
        bool ended = false;  // its end was read
        bool passed = false;  // and passed on
        bool idle() const { return at == pending.size(); }
    };
    // Both flows share the same two sockets, crossed: up.from is down.to. Closing up.from and
    // up.to therefore closes the whole link, and closing the ends of `down` as well would close
    // them twice.
    struct Link {
        Flow up, down;
        bool broken = false;
        // One side's end is not enough: the other direction may still carry data after a
        // half-close.
        bool done() const { return broken || (up.passed && down.passed); }
    };

    void run() {
        // setns() moves the calling thread alone, so the test's own thread stays in the stage's
        // network. The listener also stays there, since a socket keeps the namespace it was made
        // in.
        if (::setns(network_, CLONE_NEWNET) != 0) {
            state_ = 2;
            return;
        }
        state_ = 1;
        std::list<Link> links;
        char buffer[1 << 16];
        for (;;) {
            // Rebuilt in each round, because links come and go and a flow changes between reading
            // and writing. The first two places are fixed: the code below looks at fds[0] for
            // orders and fds[1] for new connections.
            std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (auto& link : links)
                for (Flow* flow : {&link.up, &link.down}) {
                    // A flow with bytes left to write does not ask for POLLIN, and one with
                    // nothing to write does not ask for POLLOUT, which would be reported at once
                    // and turn the loop into a busy one.
                    if (!flow->ended && flow->idle()) fds.push_back({flow->from, POLLIN, 0});
                    if (!flow->idle()) fds.push_back({flow->to, POLLOUT, 0});
                }
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
            if (fds[0].revents) {
                char order = 0;
                if (::read(stop_[0], &order, 1) != 1 || order != 'c') break;
                for (auto& link : links) {
                    for (int fd : {link.up.from, link.up.to}) {
                        // Lingering switched on with a time of zero makes close() send a reset and
                        // drop unsent bytes; a plain close() would look like an orderly end to the
                        // server.
                        linger reset{1, 0};
                        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                        ::close(fd);
                    }
                }
                links.clear();
                // Raised after the sockets are closed, since cut() returns as soon as it sees the
                // change.
                ++cuts_;
                // The poll set still names the descriptors just closed, so the rest of this round
                // must not use it.
                continue;
            }
            if (fds[1].revents & POLLIN) accept(links);
            // A socket can stand in the set twice, for reading in one flow and for writing in the
            // other, so the entry is matched by its event as well. Any result counts, also an
            // error or a hang-up: the recv() or send() that follows then tells what happened.
            // Links accepted in this round are not in the set and wait for the next.
            auto ready = [&](int fd, short events) {
                for (auto const& entry : fds)
                    if (entry.fd == fd && (entry.events & events) && entry.revents) return true;
                return false;
            };
            for (auto& link : links)
                for (Flow* flow : {&link.up, &link.down}) {
                    if (link.broken) break;
                    if (!flow->ended && flow->idle() && ready(flow->from, POLLIN)) {
                        ssize_t got = ::recv(flow->from, buffer, sizeof buffer, 0);
                        if (got > 0) {
                            flow->pending.assign(buffer, std::size_t(got));
                            flow->at = 0;
                        } else if (got == 0) {
                            // The end is noted and not yet passed on; the shutdown below waits
                            // until the flow is idle.
                            flow->ended = true;
                        } else if (errno != EAGAIN && errno != EINTR) {
                            link.broken = true;
                        }
                    }
                    if (!flow->idle() && ready(flow->to, POLLOUT)) {
                        ssize_t put = ::send(flow->to, flow->pending.data() + flow->at, flow->pending.size() - flow->at,
                                             MSG_NOSIGNAL);
                        // A partial write moves `at` forward and leaves the rest for the next
                        // POLLOUT.
                        if (put > 0) flow->at += std::size_t(put);
                        else if (put < 0 && errno != EAGAIN && errno != EINTR) link.broken = true;
                    }
                    // the end passed on once everything before it is written
                    if (flow->ended && flow->idle() && !flow->passed) {
                        ::shutdown(flow->to, SHUT_WR);
                        // Keeps the shutdown from being repeated in later rounds and lets done()
                        // become true once both directions have ended.
                        flow->passed = true;
                    }
                }
            // Finished links are removed here, after both flows were served; erase() hands back
            // the next link, so the loop advances in the other branch alone.
            for (auto link = links.begin(); link != links.end();) {
                if (link->done()) {
                    ::close(link->up.from);
                    ::close(link->up.to);
                    link = links.erase(link);
                } else {
                    ++link;
                }
            }
        }
        for (auto& link : links) {
            ::close(link.up.from);
            ::close(link.up.to);
        }
    }

    // Takes all waiting connections until accept4() fails, normally with EAGAIN because the
    // listener does not block.
    void accept(std::list<Link>& links) {
        for (;;) {
            int inside = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (inside < 0) return;
            int outside = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(uint16_t(port_));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (outside < 0 || ::connect(outside, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                ::close(inside);
                if (outside >= 0) ::close(outside);
                // When the broker's side refuses, the client sees its accepted connection closed,
                // and the next waiting one is tried.
                continue;
            }
            ::fcntl(outside, F_SETFL, O_NONBLOCK);
            links.push_back(Link{Flow{inside, outside, {}, 0, false, false}, Flow{outside, inside, {}, 0, false, false}});
        }
    }

    int listener_, network_, port_;
    // Read end first; a single byte is an order: 'c' cuts the links, another one ends the thread.
    int stop_[2] = {-1, -1};
    std::atomic<int> state_{0};
    std::atomic<int> cuts_{0};
    std::thread thread_;
};

namespace {

std::string const source = POSTVANE_SOURCE_DIR;
std::string const build = BUILD_DIR;
// Built from `build`, which must stay defined above it: these strings are initialised in the order
// of their definition.
std::string const program = build + "/src/application/postvane";

// Takes line ends and blanks off the end alone, so a fixture's "5672\n" becomes "5672" and can go
// into a URL.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// Empty lines are dropped and a last line without its line end still counts: "a\n\nb" gives "a"
// and "b".
std::vector<std::string> lines(std::string const& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// A probe that connects and closes at once without sending anything; the server sees it as a short
// session.
bool accepts(std::string const& address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
}

// the fixture scripts find the test tree's tools through this variable
// the stage's broker checks its connections every 10 s, nearer to what brokers in use
// do than the 2 s of the module tests (a 60 MB message holds a connection's loop for
// seconds in this build)
std::string scriptEnvironment() { return "POSTVANE_BUILD_DIR='" + build + "' POSTVANE_BROKER_HEARTBEAT=10 "; }

} // namespace

// Keeps the first problem, since later ones often follow from it, and returns false so that
// callers can end with `return fail(...)`.
bool Stage::fail(std::string const& problem) {
    if (problem_.empty()) problem_ = problem;
    return false;
}

// The order matters: the outer network is opened before unshare() leaves it, mounts are made
// private before any is added, and the name server and the peers need the loopback up. A failure
// leaves the rest undone and its reason in problem_.
Stage::Stage(Broker broker) {
    // a network and mount namespace of the test process's own; mounts made here stay here
    if (::geteuid() != 0) {
        fail("the whole-server tests need root (network and mount namespaces)");
        return;
    }
    // The variable names the folder in which the shared broker's port, user and password are
    // found. Without it, or with Broker::own, the stage starts a broker for itself further down.
    if (char const* fixture = std::getenv("POSTVANE_FIXTURE_ACCEPTANCEBROKER"); fixture && broker == Broker::shared) {
        shared_ = fixture;
        // where the shared broker listens: the namespace the test started in
        outerNetwork_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (outerNetwork_ < 0) {
            fail(std::string("the test's network namespace: ") + std::strerror(errno));
            return;
        }
    }
    // Processes and threads started from here on inherit both namespaces, which is how the server,
    // the peers and the scripts come to see the stage's addresses and files.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        fail(std::string("unshare: ") + std::strerror(errno));
        return;
    }
    // A new mount namespace can still pass its mounts back to the one it was copied from; made
    // private first, the bind mounts over /etc below do not reach the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail(std::string("private mounts: ") + std::strerror(errno));
        return;
    }
    int status = -1;
    std::string addresses = "ip link set lo up";
    for (int n = 2; n <= 9; ++n) addresses += " && ip addr add 127.0.0." + std::to_string(n) + "/32 dev lo";
    // fd00::/64 ends on the loopback as 127.0.0.0/8 does, without being the host's address:
    // the IPv6 peer listens on fd00::10, and a case adds an IPv6 sending address of its own
    addresses += " && ip -6 route add local fd00::/64 dev lo";
    std::string output = Testing::capture(addresses + " 2>&1", &status);
    if (status != 0) {
        fail("addresses: " + output);
        return;
    }
    // the resolver's files: the name server below, and no host names but localhost
    std::ofstream(dir_.file("resolv.conf")) << "nameserver 127.0.0.53\noptions timeout:2 attempts:2\n";
    std::ofstream(dir_.file("hosts")) << "127.0.0.1 localhost\n::1 localhost\n";
    for (char const* name : {"resolv.conf", "hosts"}) {
        if (::mount(dir_.file(name).c_str(), ("/etc/" + std::string(name)).c_str(), nullptr, MS_BIND, nullptr) != 0) {
            fail("/etc/" + std::string(name) + ": " + std::strerror(errno));
            return;
        }
    }

    output = Testing::capture(scriptEnvironment() + "bash " + source + "/tests/fixtures/acceptdns.sh start " +
                                  dir_.file("dns") + " 2>&1",
                              &status);
    // Set before the status is looked at, so that the destructor also stops a name server whose
    // start failed half-way.
    dns_ = true;
    if (status != 0) {
        fail("name server: " + output);
        return;
    }

    // the STARTTLS peer's certificate (for mail.example.test) from the test CA
    output = Testing::capture("bash " + source + "/tests/fixtures/tlscerts.sh start " + dir_.file("tls") + " 2>&1",
                              &status);
    if (status != 0) {
        fail("certificates: " + output);
        return;
    }
    // The first argument is the peers' folder, where they leave their ready mark and their
    // records; then come pairs of a listening address and its behaviour. The size limit, 50 << 20,
    // is 52,428,800 bytes.
    std::vector<std::string> args{dir_.file("peers"),           "127.0.0.10:25=accept", "127.0.0.11:25=tempfail",
                                  "127.0.0.12:25=permfail",     "127.0.0.13:25=stall",  "127.0.0.14:25=drop",
                                  "127.0.0.15:25=tls",          "127.0.0.16:25=reset",  "127.0.0.17:25=slow",
                                  "127.0.0.18:25=slow",         "127.0.0.19:25=mute",   "127.0.0.20:25=switch",
                                  "fd00::10:25=accept",         "127.0.0.22:25=endless","127.0.0.23:25=drip",
                                  "127.0.0.24:25=huge",         "127.0.0.25:25=busy",
                                  "--cert",
                                  dir_.file("tls/server.crt"),  "--key",                dir_.file("tls/server.key"),
                                  "--max-size",                 std::to_string(50 << 20),
                                  "--silent-dns",               "127.0.0.54",           "--refusing-dns",
                                  "127.0.0.55"};
    // Python takes its first argument as the script, so the path goes in front of the peers' own
    // arguments.
    args.insert(args.begin(), source + "/tests/fixtures/faultpeers.py");
    peers_ = std::make_unique<ServerTest::Process>("/usr/bin/python3", args);
    // The process runs in the background; without this wait a first delivery could find no
    // listener.
    if (!eventually(30, [&] { return ::access(dir_.file("peers/ready").c_str(), F_OK) == 0; })) {
        fail("the SMTP peers did not start: " + peers_->err());
        return;
    }

    if (!shared_.empty()) {
        if (!shareBroker()) return;
    } else {
        output = Testing::capture(scriptEnvironment() + "bash " + source + "/tests/fixtures/rabbitmq.sh start " +
                                      dir_.file("broker") + " 2>&1",
                                  &status);
        // As with the name server, noted before the check so that a broker that started in part is
        // stopped.
        broker_ = true;
        if (status != 0) {
            fail("broker: " + output);
            return;
        }
        auto value = [&](char const* name) { return trimmed(Testing::readFile(dir_.file("broker/") + name)); };
        port_ = value("port");
        vhost_ = "/";
        url_ = "amqp://" + value("user") + ":" + value("password") + "@127.0.0.1:" + port_ + "/";
    }
    // what the server rejects for good lands in "dead-letters", as an operator sets it up
    status = brokerScript("ctl set_policy deadletters '^outbox$' "
                          "'{\"dead-letter-exchange\": \"\", \"dead-letter-routing-key\": \"dead-letters\"}' "
                          "--apply-to queues",
                          &output);
    if (status != 0) {
        fail("dead-letter policy: " + output);
        return;
    }
    // The policy sends rejected messages through the default exchange, which routes by queue name:
    // without a queue of this name they would be dropped.
    client("declare dead-letters");
}

// Reaches the shared broker through a relay and keeps this stage's queues apart in a virtual host.
// The same port is used on both sides, so the address in url_ works from inside the stage.
bool Stage::shareBroker() {
    auto value = [&](char const* name) { return trimmed(Testing::readFile(shared_ + "/" + name)); };
    port_ = value("port");
    // Text that is not a number gives 0 and is refused below together with a missing port.
    int port = std::atoi(port_.c_str());
    if (port <= 0) return fail("the shared broker's fixture has no port: " + shared_);
    // the stage's side of the relay: 127.0.0.1 at the broker's port
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(uint16_t(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 128) != 0) {
        // The reason is taken before close(), which may change errno.
        std::string why = std::strerror(errno);
        if (listener >= 0) ::close(listener);
        return fail("the broker's relay: " + why);
    }
    // From here the relay owns the listener, so the failure below does not close it.
    relay_ = std::make_unique<Relay>(listener, outerNetwork_, port);
    if (!relay_->ready()) return fail("the broker's relay cannot enter the test's network namespace");
    // a virtual host of the stage's own, named after the process and the time
    vhost_ = "stage-" + std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000000);
    std::string output;
    if (brokerScript("ctl add_vhost " + vhost_, &output) != 0) return fail("virtual host: " + output);
    // Set once the virtual host exists, and before the permissions: the destructor then deletes
    // the host even if setting them fails, and does not try when it was not created.
    broker_ = true;
    if (brokerScript("ctl set_permissions " + value("user") + " '.*' '.*' '.*'", &output) != 0)
        return fail("virtual host permissions: " + output);
    url_ = "amqp://" + value("user") + ":" + value("password") + "@127.0.0.1:" + port_ + "/" + vhost_;
    return true;
}

// The server goes first, while its broker and peers are still there. The virtual host is deleted
// while outerNetwork_ is open, because brokerScript() enters the broker's network through that
// descriptor.
Stage::~Stage() {
    if (server_ && server_->pid() > 0) stopServer(SIGKILL);
    server_.reset();
    if (broker_ && !shared_.empty())
        brokerScript("ctl delete_vhost " + vhost_);
    else if (broker_)
        Testing::capture(scriptEnvironment() + "bash " + source + "/tests/fixtures/rabbitmq.sh stop " +
                         dir_.file("broker") + " 2>&1");
    relay_.reset();
    if (outerNetwork_ >= 0) ::close(outerNetwork_);
    if (peers_) {
        peers_->signal(SIGTERM);
        peers_->wait(10);
    }
    peers_.reset();
    if (dns_) Testing::capture("bash " + source + "/tests/fixtures/acceptdns.sh stop " + dir_.file("dns") + " 2>&1");
    // for a look after the run: ACCEPTANCE_KEEP=folder keeps a copy of the stage's files
    if (char const* keep = std::getenv("ACCEPTANCE_KEEP"))
        Testing::capture("rm -rf '" + std::string(keep) + "' && cp -a " + dir_.path() + " '" + keep + "'");
}

// The statements travel in a file, so quotes in them need no escaping for the shell. Call
// createDatabase() first: connecting creates a missing file, which createDatabase() would then
// take for a finished database.
bool Stage::sql(std::string const& statements) {
    std::ofstream(dir_.file("statements.sql")) << statements << "\n";
    int status = -1;
    std::string output = Testing::capture("/usr/bin/python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
                                          "c.executescript(open(sys.argv[2]).read()); c.commit()' " +
                                              dir_.file("postvane.db") + " " + dir_.file("statements.sql") + " 2>&1",
                                          &status);
    return status == 0 || fail("sql: " + output);
}

// With a relay the connections are reset on the way and the shared broker itself is left alone; a
// broker of the stage's own is told to close all of its connections.
bool Stage::cutBroker() {
    if (relay_) {
        relay_->cut();
        return true;
    }
    return brokerScript("ctl close_all_connections lost") == 0;
}

// Runs the fixture script as "action folder rest". "ctl list_queues name" splits into "ctl" and "
// list_queues name", the blank kept; "restart" has no blank, so its rest is empty. The shell reads
// the arguments, so patterns and names with blanks need quotes.
int Stage::brokerScript(std::string const& arguments, std::string* output) {
    std::string action = arguments.substr(0, arguments.find(' '));
    std::string rest = arguments.substr(std::min(arguments.size(), arguments.find(' ')));
    std::string dir = dir_.file("broker"), prefix;
    if (!shared_.empty()) {
        // Other actions, such as "restart", would act on the broker as a whole and so on its other
        // users; they get status 2 and do not run.
        if (action != "ctl") {
            if (output) *output = "the shared broker takes \"ctl\" only: this case needs a broker of its own (Broker::own)";
            return 2;
        }
        dir = shared_;
        // The descriptor is closed on exec and so not inherited by nsenter, which finds it through
        // this process's entry in /proc instead.
        prefix = "nsenter --net=/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(outerNetwork_) + " ";
        // on the stage's virtual host where the command takes one
        std::istringstream words(rest);
        std::string command;
        words >> command;
        static char const* const scoped[] = {"list_queues",  "list_consumers", "list_exchanges",  "list_bindings",
                                             "list_policies", "set_policy",     "clear_policy",    "purge_queue",
                                             "delete_queue", "set_permissions", "list_permissions"};
        // Puts the virtual host right after the command: " list_queues name" becomes " list_queues
        // -p stage-… name". Commands not listed, such as add_vhost, run unchanged. A new command
        // that works on one virtual host has to join the list, or it acts on the default one.
        if (std::find(std::begin(scoped), std::end(scoped), command) != std::end(scoped))
            rest = " " + command + " -p " + vhost_ + rest.substr(rest.find(command) + command.size());
    }
    int status = -1;
    std::string out = Testing::capture(scriptEnvironment() + prefix + "bash " + source + "/tests/fixtures/rabbitmq.sh " +
                                           action + " " + dir + rest + " 2>&1",
                                       &status);
    if (output) *output = out;
    return status;
}

// Writes config.txt anew at each call, with `extra` at the end, so settings of an earlier start do
// not linger. The file is closed when the function returns, before the caller starts a program
// that reads it. It needs url_, which is set once the broker is up.
std::string Stage::configure(std::string const& extra) {
    std::ofstream file(dir_.file("config.txt"));
    for (char const* name : {"send", "download", "received", "www"})
        file << name << "-bin-log: " << dir_.file(name) << ".bin\n"
             << name << "-log: " << dir_.file(name) << ".log\n";
    file << "www-dir: " << dir_.path() << "\nwww-host: accept.test\nserver-id: 1\n"
         << "application-log: " << dir_.file("app.log") << "\n"
         << "database-address: sqlite://" << dir_.file("postvane.db") << "\n"
         << "lock: " << dir_.file("postvane.pid") << "\n"
         << "smtp-ip: 127.0.0.1\nsmtp-port: 2525\n"
         << "disable-crash-post: true\n"
         << "rabbitmq-address: " << url_ << "\n"
         << "rabbitmq-results: results\nrabbitmq-success: success\nrabbitmq-failure: failure\n"
         << extra;
    return dir_.file("config.txt");
}

bool Stage::createDatabase() {
    if (!ready()) return false;
    // An existing database is kept, so a server started again finds the configuration and state of
    // the one before.
    if (::access(dir_.file("postvane.db").c_str(), F_OK) == 0) return true;
    int status = -1;
    std::string output =
        Testing::capture(program + " --config-file " + configure("") + " --repair-database 2>&1", &status);
    if (status != 0) return fail("database: " + output);
    std::string names;
    for (int n = 2; n <= 9; ++n)
        names += "insert into mtanames (ip, name) values ('127.0.0." + std::to_string(n) + "', 'mta" +
                 std::to_string(n) + ".accept.test');";
    return sql(names);
}

// Returns without waiting for the port, for tests that watch the start itself. A former server
// must have ended: the new one uses the same lock file and port.
bool Stage::launchServer(std::string const& extra, std::map<std::string, std::string> const& env) {
    if (!createDatabase()) return false;
    // After createDatabase(), which writes the same file without the extra settings; the other way
    // round they would be lost.
    std::string config = configure(extra);
    server_ = std::make_unique<ServerTest::Process>(program, std::vector<std::string>{"--config-file", config}, env);
    return serverRunning();
}

bool Stage::startServer(std::string const& extra, std::map<std::string, std::string> const& env) {
    if (!launchServer(extra, env)) return false;
    // The wait also ends when the server dies, so a bad start does not take the whole 90 s; the
    // second check tells the two cases apart.
    return eventually(90, [&] { return accepts("127.0.0.1", 2525) || !serverRunning(); }) && serverRunning();
}

// Check for 0, no server launched, before using it in kill(), where 0 means the caller's whole
// process group.
int Stage::serverPid() const { return server_ ? int(server_->pid()) : 0; }

bool Stage::serverRunning() {
    if (!server_) return false;
    // looked at without reaping it, so that waiting for the server still gets its status
    // (and does not wait out its time for a process that is gone)
    siginfo_t info{};
    // With WNOHANG, success and a si_pid of 0 mean that the child has not ended; `info` is zeroed
    // beforehand so that this can be relied on. A child already reaped makes waitid() fail, which
    // counts as not running.
    return ::waitid(P_PID, id_t(server_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Gives what the wait returns, or -1 when no server was launched. server_ is kept, so
// serverErrors() can still be read afterwards.
int Stage::stopServer(int signum) {
    if (!server_) return -1;
    server_->signal(signum);
    int status = server_->wait(90);
    return status;
}

// Sends no signal: for a server expected to end by itself.
int Stage::waitServer(double seconds) { return server_ ? server_->wait(seconds) : -1; }

std::string Stage::serverErrors() { return server_ ? server_->err() : std::string(); }

// The arguments reach the shell as they are, so a queue name with blanks must come in single
// quotes.
std::string Stage::client(std::string const& arguments, int* status) {
    return Testing::capture("/usr/bin/python3 " + source + "/tests/acceptance/broker.py '" + url_ + "' " + arguments,
                            status);
}

// Each document has to be a single line, as document() makes them, since the file holds one per
// line.
bool Stage::publish(std::vector<std::string> const& documents) {
    std::string path = dir_.file("publish.jsonl");
    {
        // The inner block closes the file, and so writes out its last bytes, before the client
        // reads it.
        std::ofstream out(path, std::ios::trunc);
        for (auto const& document : documents) out << document << "\n";
    }
    int status = -1;
    client("publish outbox " + path, &status);
    return status == 0;
}

// A broker client costs about a tenth of a CPU second to start (most of it its library's
// import), and the tests poll queues for minutes while other tests share the cores: a
// queue that one listing (a call into the node: milliseconds) shows empty is left alone.
std::vector<std::string> Stage::drain(std::string const& queue) {
    // Callers may quote the name for the shell; the listing shows it bare, so "'outbox'" is looked
    // up as "outbox".
    std::string name = queue;
    if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') name = name.substr(1, name.size() - 2);
    auto counts = readyCounts();
    // A queue that the listing does not show is drained all the same: readyCounts() leaves some
    // out and is empty when it failed.
    if (auto found = counts.find(name); found != counts.end() && found->second == 0) return {};
    return lines(client("drain " + queue));
}

// Ready messages by queue, for classic queues. One line that does not fit empties the whole
// answer, so that callers drain rather than trust part of a listing.
std::map<std::string, long> Stage::readyCounts() {
    std::map<std::string, long> counts;
    std::string text;
    if (brokerScript("ctl list_queues --no-table-headers name type messages_ready", &text) != 0) return {};
    for (auto const& line : lines(text)) {
        std::istringstream fields(line);
        std::string name, type;
        long messages = -1;
        if (!(std::getline(fields, name, '\t') && std::getline(fields, type, '\t') && fields >> messages)) return {};
        if (type == "classic") counts[name] = messages;
    }
    return counts;
}

// Gives ready and unacknowledged messages: a row "outbox", "3", "2" gives {3, 2}. {-1, -1} stands
// for no answer, to be told from an empty queue's {0, 0}; rows with blank counts are passed over
// because atol() would turn them into 0.
std::pair<long, long> Stage::state(std::string const& queue) {
    std::string text;
    if (brokerScript("ctl list_queues name messages_ready messages_unacknowledged", &text) != 0) return {-1, -1};
    // split at tabs: the server's parking queues have spaces in their names
    for (auto const& row : Testing::tabRows(text))
        if (row.size() == 3 && row[0] == queue && !row[1].empty() && !row[2].empty())
            return {std::atol(row[1].c_str()), std::atol(row[2].c_str())};
    return {-1, -1};
}

// The peers run as long as the stage, so their records go on across a restart of the server, and
// counts taken before and after it can be compared.
std::vector<std::string> Stage::received() const { return lines(Testing::readFile(dir_.file("peers/received.jsonl"))); }

std::vector<std::string> Stage::events() const { return lines(Testing::readFile(dir_.file("peers/events.jsonl"))); }

// Counts deliveries by message, so 2 means that the peers took it twice. For such a message
// `secured` keeps the last delivery's state.
std::map<std::string, int> Stage::taken(std::map<std::string, bool>* secured) const {
    std::map<std::string, int> taken;
    for (auto const& line : received()) {
        Tavolen::JSON::Parsed parsed(line);
        std::string id = parsed.value()["id"].str();
        // "<id@accept.test>"
        id = id.substr(1, id.find('@') - 1);
        ++taken[id];
        if (secured) (*secured)[id] = parsed.value()["tls"].boolean();
    }
    return taken;
}

std::string Stage::queues() {
    std::string list;
    brokerScript("ctl list_queues name messages_ready messages_unacknowledged consumers", &list);
    return list;
}

// Collects what still waits outside the result queues and "dead-letters"; meant for after the
// server has ended. It stops after two passes in a row that find nothing, with half a second
// between them for messages still moving, or after 30 passes. A message found in several queues
// keeps the last one's name, while `copies` counts them all.
std::map<std::string, std::string> Stage::drainQueued(std::map<std::string, int>* copies) {
    std::map<std::string, std::string> queued;
    for (int pass = 0, quiet = 0; pass < 30 && quiet < 2; ++pass) {
        std::string list;
        if (brokerScript("ctl list_queues -q name", &list) != 0) break;
        bool found = false;
        for (auto const& name : lines(list)) {
            // The header and the tool's banner lines are skipped too, or they would be taken for
            // queue names.
            if (name == "name" || name == "results" || name == "success" || name == "failure" ||
                name == "dead-letters" || name.rfind("Timeout:", 0) == 0 || name.rfind("Listing ", 0) == 0)
                continue;
            for (auto const& body : drain("'" + name + "'")) {
                std::string id = Tavolen::JSON::Parsed(body).value()["id"].str();
                queued[id] = name;
                if (copies) ++(*copies)[id];
                found = true;
            }
        }
        quiet = found ? 0 : quiet + 1;
        if (quiet == 1) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return queued;
}

// The line ends are JSON escapes, so the document stays on one line. The id and the recipient are
// put in unescaped and must not hold quotes or backslashes. The size is that of the body, rounded
// down to lines of 78 bytes: 2048 gives 26 lines or 2028 bytes, and less than 78 gives none.
std::string document(std::string const& id, std::string const& recipient, std::size_t size) {
    std::string mime = "From: sender@accept.test\\r\\nTo: " + recipient + "\\r\\nSubject: " + id +
                       "\\r\\nMessage-ID: <" + id + "@accept.test>\\r\\n\\r\\n";
    std::string line(76, 'x');
    for (std::size_t n = 0; n < size / 78; ++n) mime += line + "\\r\\n";
    return R"({"envelope": "sender@accept.test", "recipient": ")" + recipient + R"(", "id": ")" + id +
           R"(", "mime": ")" + mime + R"("})";
}

// Pairs the peers' "connect" and "end" events by session number, in the order of connecting. An
// end without its connect is ignored, and a session still open keeps the initial values of its
// closing fields.
std::vector<Session> sessions(Stage const& stage) {
    std::map<long, std::size_t> index;
    std::vector<Session> out;
    for (auto const& line : stage.events()) {
        Tavolen::JSON::Parsed parsed(line);
        auto const& event = parsed.value();
        std::string kind = event["event"].str();
        if (kind != "connect" && kind != "end") continue;
        long number = long(event["session"].numeric());
        if (kind == "connect") {
            // The place the session is about to take in `out`, so it must be noted before the
            // push_back().
            index[number] = out.size();
            Session session;
            session.listener = event["listener"].str();
            // Cut at the last colon, which takes off the port and leaves an IPv6 address whole.
            session.from = event["from"].str().substr(0, event["from"].str().rfind(':'));
            session.opened = event["time"].floating();
            out.push_back(session);
        } else if (index.count(number)) {
            out[index[number]].closed = event["time"].floating();
            out[index[number]].messages = int(event["messages"].numeric());
        }
    }
    return out;
}

// Adds to what earlier calls took, so it can be polled with the same object.
void Finals::take(Stage& stage) {
    // one listing for both queues; a queue it shows empty is not drained
    auto counts = stage.readyCounts();
    for (auto [queue, into] : {std::pair{"success", &success}, std::pair{"failure", &failure}}) {
        if (auto found = counts.find(queue); found != counts.end() && found->second == 0) continue;
        for (auto const& body : stage.drain(queue)) {
            Tavolen::JSON::Parsed parsed(body);
            std::string id = parsed.value()["id"].str();
            // Looks in both maps, so a failure after a success counts as a repeat as well. The
            // first result is not counted: three results for an id make twice[id] 2.
            if (success.count(id) || failure.count(id)) ++twice[id];
            (*into)[id] = parsed.value();
        }
    }
}

// In UTC, as seconds() reads it: 86400 gives "1970-01-02 00:00:00" and comes back as 86400.
std::string date(std::time_t time) {
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// Text that does not begin with such a date gives 0, the same as the start of 1970; anything after
// the seconds is ignored.
double seconds(std::string const& date) {
    std::tm parts{};
    if (!::strptime(date.c_str(), "%Y-%m-%d %H:%M:%S", &parts)) return 0;
    return double(::timegm(&parts));
}

// Overlapping matches count too, as the search goes on one character further: "aa" is found twice
// in "aaa".
std::size_t count(std::string const& text, std::string const& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Uses the steady clock, so setting the system's time does not disturb measured waits.
double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Needs a running server. It waits for two further snapshots, because the first may have been read
// before the change was committed: with 3 in the log beforehand, it waits for 5.
bool changeConfiguration(Stage& stage, std::string const& statements) {
    std::size_t before = count(stage.log(), "Snapshot installed");
    return stage.sql(statements) &&
           eventually(60, [&] { return count(stage.log(), "Snapshot installed") >= before + 2; });
}

// Ends with a line break because configure() appends settings as they are, and a test may add more
// behind it.
char const* const quickCleanup = "cleanup-interval: 2\n";

namespace {

// the tick's lines of the process log, a letter each: the pass Started and Finished, the
// Memory and Connections reports
std::string tickLines(std::string const& log) {
    // One letter for each matching line, in the log's order, with other lines left out, so
    // neighbouring letters need not be neighbouring lines.
    std::string letters;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[Cleanup] Started") != std::string::npos) letters += 'S';
        else if (line.find("[Cleanup] Finished") != std::string::npos) letters += 'F';
        else if (line.find("[Memory] ") != std::string::npos) letters += 'M';
        else if (line.find("[Connections] ") != std::string::npos) letters += 'C';
    }
    return letters;
}

// whether a pass after the first `passes` ran to its end: its end is followed by a memory
// line that opens no report (a report's is followed by its connections line at once)
bool wholePassAfter(std::string const& letters, std::size_t passes) {
    // In "SFMSFMCSFMS" with one pass to skip, the second pass has "MC" after its F and is not
    // accepted; the third has "MS" and is. The letter after the M must already be there, since
    // without it the M might still open a report.
    std::size_t seen = 0;
    for (std::size_t at = 0; at < letters.size(); ++at) {
        if (letters[at] != 'S' || ++seen <= passes) continue;
        auto end = letters.find('F', at);
        if (end != std::string::npos && end + 2 < letters.size() && letters[end + 1] == 'M' &&
            letters[end + 2] != 'C')
            return true;
    }
    return false;
}

} // namespace

bool cleanupPass(Stage& stage, double seconds) {
    // A pass already under way is among those skipped, so the one accepted started after this call
    // and saw what the test did before it.
    std::size_t before = count(stage.log(), "[Cleanup] Started");
    return eventually(seconds, [&] { return wholePassAfter(tickLines(stage.log()), before); });
}

} // namespace Acceptance
