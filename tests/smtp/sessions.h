#pragma once
// What the tests of the incoming session share: the delivery state's answer for the
// local address, a connection counter without limits, a broker parent that ignores
// everything, an empty configuration snapshot, the broker queue helpers and the raw
// dialog of tests/support/smtpdialog.py, and the quiet end of a test's server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "database/snapshot.h"
#include "fixture.h"
#include "rabbit/clients/publishers.h"
#include "support.h"
#include "smtp/shared/connections.h"
#include "status/core/mtainfo.h"
#include "status/root/root.h"
#include "threads/context.h"
#include "threads/pool.h"
#include "threads/worker.h"

namespace SessionTest {

using Tavolen::JSON::Value;
using Options = std::map<std::string, std::string>;

inline std::string unique(std::string const& base) {
    static std::atomic<int> counter{0};
    return base + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

inline std::string sq(std::string const& text) { return "'" + text + "'"; }

inline std::string queues(std::string const& arguments, int* status = nullptr) {
    return Testing::capture("/usr/bin/python3 '" + std::string(SOURCE_DIR) + "/../rabbit/queues.py' '" +
                                RabbitTest::plainAddress() + "' " + arguments + " 2>&1",
                            status);
}

inline std::string json(std::string const& text) {
    Value value(text);
    return fjson_object_to_json_string_ext(value.object(), FJSON_TO_STRING_PLAIN);
}

// the documents of a queue (their bodies)
inline std::vector<Value> take(std::string const& queue) {
    std::istringstream in(queues("get " + sq(queue)));
    std::vector<Value> out;
    for (std::string line; std::getline(in, line);) {
        Value message = Tavolen::JSON::Parsed(line.c_str()).value();
        out.push_back(Tavolen::JSON::Parsed(message.get("body").c_str()).value());
    }
    return out;
}

// the delivery state's answer for the local address: a fixed name (the next failing
// ones throw instead, as a session's start then does)
struct Names : Status::MtaData {
    std::shared_ptr<Status::MtaInfo> info(Tavolen::Dns::IpAddress const& address) const override {
        for (int left = failing.load(); left > 0;)
            if (failing.compare_exchange_weak(left, left - 1)) throw std::runtime_error("no delivery state");
        return std::make_shared<Status::MtaInfo>(address, "mx.test.example", true);
    }
    mutable std::atomic<int> failing{0};
};

struct NoLimits : Smtp::Handler {
    void onOutOfConnections(Smtp::Connections*, bool, bool) override {}
    void onConnectionsAvailable(Smtp::Connections*, bool, bool) override {}
};

struct Parent : Rabbit::Parent {
    void reserve(int) override {}
    void emit(Threads::Worker*) override {}
    void emit(Rabbit::Handler*, std::shared_ptr<Email::Message>&&) override {}
    void report(char const*) override {}
    void finish() override {}
};

inline std::shared_ptr<Database::Snapshot> emptySnapshot() {
    Database::Holder<Local::Addresses> a;
    Database::Holder<DKIM::Settings> b;
    Database::Holder<Local::DNS> c;
    Database::Holder<Capacity::Settings> d;
    Database::Holder<Local::Pools> e;
    Database::Holder<Responses::Settings> f;
    Database::Holder<Rewrites::Settings> g;
    Database::Holder<Local::Names> h;
    Database::Holder<Local::ExternalMtas> i;
    Database::Holder<Local::MxPatternGroups> j;
    Database::Holder<Local::IpRangeGroups> k;
    Database::Holder<Local::Pauses> l;
    Database::Holder<Local::Errors> m;
    Database::Holder<Local::Tokens> n;
    Database::Holder<Local::Suppressions> o;
    Database::Holder<Notifications::Settings> p;
    return std::make_shared<Database::Snapshot>(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p);
}

inline std::string send(std::string const& text) { return R"({"send":)" + json(text) + "}"; }
inline std::string replies(int count) { return R"({"replies":)" + std::to_string(count) + "}"; }
// reads until the server closes the connection
inline std::string const eof = R"({"eof":20})";

// One raw dialog: what the server wrote, whether it closed the connection, and the
// seconds each "replies" step waited.
struct Dialog {
    std::string text;
    bool closed = false;
    std::vector<double> waits;
};

inline Dialog dialog(std::uint16_t port, std::vector<std::string> const& steps, std::string const& environment = "") {
    std::string list = "[";
    for (auto const& step : steps) list += (list.size() > 1 ? "," : "") + step;
    list += "]";
    std::istringstream in(Testing::capture(environment + " /usr/bin/python3 '" + std::string(SOURCE_DIR) +
                                           "/../support/smtpdialog.py' raw " + std::to_string(port) + " " +
                                           sq(list)));
    std::string first, second, third;
    std::getline(in, first);
    std::getline(in, second);
    std::getline(in, third);
    Dialog out;
    if (first.empty()) {
        out.text = "(no output)";
        return out;
    }
    out.text = Tavolen::JSON::Parsed(first.c_str()).value().str();
    out.closed = second == "closed";
    if (!third.empty()) {
        Value waits = Tavolen::JSON::Parsed(third.c_str()).value();
        for (std::size_t i = 0; i < waits.size(); ++i) out.waits.push_back(waits.get(int(i)).floating());
    }
    return out;
}

// haproxy on a loopback port with the given configuration, until the object goes; the
// constructor returns once the port takes connections
class Balancer {
public:
    Balancer(std::string const& file, std::string const& configuration, std::uint16_t port) {
        std::ofstream(file) << configuration;
        pid_ = fork();
        if (pid_ == 0) {
            execl("/usr/sbin/haproxy", "haproxy", "-db", "-q", "-f", file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; pid_ > 0 && i < 200; ++i) {
            int probe = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool const up = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(probe);
            if (up) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    Balancer(Balancer const&) = delete;
    Balancer& operator=(Balancer const&) = delete;
    ~Balancer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// The end of a test's server, before its publishers go: the sessions have closed (their
// clients are gone; bounded wait) and every worker has run past what it did for them, so
// nothing a worker did with the publishers is left unordered with their teardown. The
// workers still run: confirms of what was handed over still reach them.
inline void quiesce(Threads::Pool& pool, Smtp::Connections const& connections) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (connections.incoming() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (std::size_t i = 0; i < pool.size(); ++i) {
        std::promise<void> passed;
        auto future = passed.get_future();
        pool.context(i)->transfer(new Threads::Function([&passed] { passed.set_value(); }));
        future.wait();
    }
}

} // namespace SessionTest
