// The root against real neighbours. In a private network and mount namespace (the
// wrapper rootns.sh starts a name server there and mounts its own resolver files over
// the system's): two domains with the same mail exchanger land in one group. Against
// the private broker and name server: while a domain's lookup gets no answer, the 51st
// message is parked in the domain's temporary queue, and it comes back once the answer
// is in.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>
#include "../rabbit/support.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "brokertools.h"
#include "configdb.h"
#include "dns/resolver/resolver.h"
#include "email/message/message.h"
#include "rabbit/clients/connection.h"
#include "rabbit/common/outboxes.h"
#include "recordingtree.h"
#include "emailsettings.h"
#include "status/root/root.h"

namespace {

using Options = std::map<std::string, std::string>;
using BrokerTools::state;
using BrokerTools::tool;

// runs the loop until the predicate holds or the time is up
template <typename Predicate>
bool until(Tavolen::Event::Loop& loop, Predicate predicate, double seconds = 30) {
    struct Stop : Tavolen::Event::TimerHandler {
        explicit Stop(Tavolen::Event::Loop& loop) : loop(loop) {}
        void onExpired() override { loop.stop(); }
        Tavolen::Event::Loop& loop;
    } stop(loop);
    for (double waited = 0; waited < seconds; waited += 0.1) {
        if (predicate()) return true;
        Tavolen::Event::TimerWatcher timer(&loop, &stop, 0.1);
        loop.run();
    }
    return predicate();
}

// the source of messages: settlements may come from any thread
struct Source : Email::Handler {
    void ack(unsigned long) override {}
    void reject(unsigned long) override {}
    int type() const override { return 0; }
    void onJob(Threads::Worker*) override {}
    void toOutbox(std::shared_ptr<Email::Message> const&, bool, long) override {}
    void toDeliveryStatusNotifications(Tavolen::JSON::Value const&, Tavolen::JSON::Value const&) override {}
    void toFailures(std::shared_ptr<Email::Message> const&) override {}
    void toSuccess(std::shared_ptr<Email::Message> const&) override {}
};

TEST(Namespace, TwoDomainsWithTheSameMxShareAGroup) {
    if (!std::getenv("POSTVANE_ROOT_NAMESPACE")) GTEST_SKIP() << "runs inside rootns.sh";
    Tavolen::Event::ThreadLoop loop;
    StatusTest::ConfigDb db;
    StatusTest::RecordingRegistries registries;
    EmailTest::Settings settings;
    Source source;
    // the system's resolver files: those the wrapper mounted in this namespace
    auto root = std::make_unique<Status::Root>(&loop, nullptr, Status::Root::Settings{}, db.snapshot(), nullptr,
                                               &registries);
    for (char const* recipient : {"a@one.test", "b@two.test", "c@one.test"}) {
        std::string json = std::string(R"({"recipient": ")") + recipient + "\"}";
        root->add(std::make_shared<Email::Message>(&source, settings.rabbit(), settings.email(), loop.now(),
                                                   Tavolen::JSON::Parsed(json.c_str()).value(), 1, 0));
    }
    ASSERT_TRUE(until(loop, [&] {
        auto* group = registries.find("dns mx.shared.test");
        return group && group->messages.size() == 3;
    }));
    auto* group = registries.find("dns mx.shared.test");
    EXPECT_EQ(group->calls[0], "join one.test");
    std::vector<std::string> joins;
    for (auto const& call : group->calls)
        if (call.rfind("join ", 0) == 0) joins.push_back(call);
    EXPECT_EQ(joins, (std::vector<std::string>{"join one.test", "join two.test"}));
    EXPECT_EQ(root->dns().inflight(), 0u);
    for (auto& message : group->messages) message->processed();
    group->messages.clear();
}

// A name server that holds every query until it is opened, then passes them (and every
// later one) to the real one and its answers back.
class Gate {
public:
    Gate(char const* address, std::string const& upstream) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_port = htons(53);
        inet_pton(AF_INET, address, &own.sin_addr);
        bound_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0;
        upstream_.sin_family = AF_INET;
        upstream_.sin_port = htons(53);
        inet_pton(AF_INET, upstream.c_str(), &upstream_.sin_addr);
        thread_ = std::thread([this] { run(); });
    }
    ~Gate() {
        stop_ = true;
        thread_.join();
        ::close(socket_);
    }
    bool bound() const { return bound_; }
    void open() { open_ = true; }
    int held() const { return held_; }

private:
    struct Query {
        std::vector<char> data;
        sockaddr_in from;
    };
    void run() {
        std::vector<Query> waiting;
        while (!stop_) {
            pollfd fd{socket_, POLLIN, 0};
            if (::poll(&fd, 1, 50) > 0) {
                Query query{std::vector<char>(4096), {}};
                socklen_t length = sizeof query.from;
                ssize_t n = ::recvfrom(socket_, query.data.data(), query.data.size(), 0,
                                       reinterpret_cast<sockaddr*>(&query.from), &length);
                if (n > 0) {
                    query.data.resize(size_t(n));
                    waiting.push_back(std::move(query));
                    ++held_;
                }
            }
            if (!open_) continue;
            for (auto const& query : waiting) pass(query);
            waiting.clear();
        }
    }
    void pass(Query const& query) {
        int out = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::sendto(out, query.data.data(), query.data.size(), 0, reinterpret_cast<sockaddr const*>(&upstream_),
                 sizeof upstream_);
        pollfd fd{out, POLLIN, 0};
        std::vector<char> answer(65536);
        if (::poll(&fd, 1, 5000) > 0) {
            ssize_t n = ::recv(out, answer.data(), answer.size(), 0);
            if (n > 0)
                ::sendto(socket_, answer.data(), size_t(n), 0, reinterpret_cast<sockaddr const*>(&query.from),
                         sizeof query.from);
        }
        ::close(out);
    }

    int socket_ = -1;
    bool bound_ = false;
    sockaddr_in upstream_{};
    std::atomic<bool> stop_{false};
    std::atomic<bool> open_{false};
    std::atomic<int> held_{0};
    std::thread thread_;
};

std::string unique(std::string const& base) {
    return base + "-" + std::to_string(getpid()) + "-" + std::to_string(std::time(nullptr));
}

template <typename Predicate>
bool eventually(Predicate predicate, int seconds = 40) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return predicate();
}

// the application: what the outbox consumers hand over goes to the root
struct Application : Rabbit::ExtendedHandler {
    void onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const& message) override {
        if (root) root->add(message);
    }
    void onError(Rabbit::Connection*, char const*) override {}
    void onClosed(Rabbit::Connection*) override {}
    Status::Root* root = nullptr;
};

TEST(RootBroker, LookupWithoutAnswerParksWhatTheQueueCannotHoldAndTakesItBack) {
    // the messages a queue holds in memory when no capacity row says otherwise
    constexpr int held = 1000;
    std::string dnsmasq = Testing::fixtureValue("rootdns", "address");
    if (RabbitTest::broker("port").empty() || dnsmasq.empty()) GTEST_SKIP() << "needs the broker and name server";
    Gate gate("127.53.20.2", dnsmasq);
    ASSERT_TRUE(gate.bound());

    std::string outbox = unique("root-outbox");
    tool("declare '" + outbox + "' '{\"durable\": true}'");
    for (size_t i = 1; i < Rabbit::Outboxes::count; ++i)
        tool("declare '" + Rabbit::Outboxes::name(outbox, 1ul << (i - 1)) + "' '{\"durable\": true}'");
    EmailTest::Settings settings(Options{{"rabbitmq-address", RabbitTest::plainAddress()}, {"rabbitmq-outbox", outbox}});
    Testing::TempDir dir;
    std::ofstream(dir.file("resolv.conf")) << "nameserver 127.53.20.2\n";
    std::ofstream(dir.file("hosts")) << "";
    Status::Root::Settings paths;
    paths.resolvconf = dir.file("resolv.conf");
    paths.hosts = dir.file("hosts");

    Source source;
    Tavolen::Event::ThreadLoop loop;
    StatusTest::ConfigDb db;
    StatusTest::RecordingRegistries registries;
    Application application;
    auto connection = std::make_unique<Rabbit::Connection>(&loop, &application, nullptr, nullptr, settings.rabbit(),
                                                           settings.email());
    auto root = std::make_unique<Status::Root>(&loop, connection.get(), paths, db.snapshot(), nullptr, &registries);
    application.root = root.get();
    // one attempt that waits long enough for the gate
    root->dns().resolver().timeout(120);
    root->dns().resolver().interval(120);
    root->dns().resolver().attempts(1);

    for (int n = 1; n <= held + 1; ++n) {
        std::string json = R"({"recipient": "x@alpha.test", "n": )" + std::to_string(n) + "}";
        root->add(std::make_shared<Email::Message>(&source, settings.rabbit(), settings.email(), loop.now(),
                                                   Tavolen::JSON::Parsed(json.c_str()).value(), unsigned(n), 0));
    }
    auto* domain = root->domains().find(Tavolen::Dns::Hostname("alpha.test", false), false);
    ASSERT_NE(domain, nullptr);
    EXPECT_EQ(domain->waiting(), std::size_t(held));
    EXPECT_EQ(domain->parking()->size(), 1u);
    // the query went out and is held: the parked message shows on the broker
    ASSERT_TRUE(until(loop, [&] { return gate.held() > 0; }, 20));
    // in the queue, which keeps a consumer while the domain takes none
    EXPECT_TRUE(eventually([&] { return state("to:alpha.test") == "1 1"; })) << state("to:alpha.test");
    EXPECT_TRUE(domain->resolving());

    // the answer: the waiting ones go to the group, the parked one comes back through the
    // outbox and follows
    gate.open();
    connection->resume();
    ASSERT_TRUE(until(loop, [&] {
        auto* group = registries.find("dns mx.shared.test");
        return group && group->messages.size() == std::size_t(held + 1);
    }, 60));
    auto* group = registries.find("dns mx.shared.test");
    EXPECT_EQ(group->messages.front()->document().get("n").numeric(), 1);
    EXPECT_EQ(group->messages.back()->document().get("n").numeric(), held + 1);
    EXPECT_TRUE(eventually([&] { return state("to:alpha.test") == "(none)"; })) << state("to:alpha.test");

    for (auto& message : group->messages) message->processed();
    group->messages.clear();
    connection->pause();
    root.reset();
    connection.reset();
    std::string queues = "'" + outbox + "'";
    for (size_t i = 1; i < Rabbit::Outboxes::count; ++i)
        queues += " '" + Rabbit::Outboxes::name(outbox, 1ul << (i - 1)) + "'";
    tool("delete " + queues);
}

} // namespace
