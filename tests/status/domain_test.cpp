// Recipient domains with a scripted lookup and the tree's clock: waiting and parking
// limits, the groups an answer, a failure or the overrides select (a sink's address in
// their place), re-resolution times, a late answer after overrides, the cleanup's 90
// seconds, and what a destroyed domain leaves behind.
#include <gtest/gtest.h>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include "../email/emailsettings.h"
#include "base/json/value.h"
#include "base/toolbox/datetime.h"
#include "configdb.h"
#include "dns/core/ip.h"
#include "email/message/deliverable.h"
#include "status/core/clock.h"
#include "status/root/domains.h"
#include "status/core/tag.h"

namespace {

constexpr double start = 1700000000.0;

class Group : public Status::MemberGroup {
public:
    explicit Group(std::string name) : name(std::move(name)) {}
    void add(Status::Domain* domain) override { calls.push_back(std::string("join ") + domain->hostname().ascii()); }
    void remove(Status::Domain* domain, bool keepName) override {
        calls.push_back(std::string("leave ") + domain->hostname().ascii() + (keepName ? " keep" : ""));
    }
    void add(Status::Domain*, std::shared_ptr<Email::Message> const& message, bool beforeRoot) override {
        calls.push_back("message " + std::to_string(message->document().get("n").numeric()) +
                        (beforeRoot ? " root" : " queue"));
    }
    void requeue(Status::Domain*, std::shared_ptr<Email::Message> const& message, bool) override {
        calls.push_back("requeue " + std::to_string(message->document().get("n").numeric()));
    }
    bool addresses() const override { return hasAddresses; }
    uint64_t queued() const override { return queue; }
    std::set<Tavolen::Dns::Hostname> const& servers() const override { return names; }

    std::string name;
    std::vector<std::string> calls;
    bool hasAddresses = true;
    uint64_t queue = 0;
    std::set<Tavolen::Dns::Hostname> names;
};

class Parking : public Status::ParkingPlace {
public:
    explicit Parking(std::string name) : name(std::move(name)) {}
    bool add(std::shared_ptr<Email::Message> const& message) override {
        parked.push_back(message->document().get("n").numeric());
        return true;
    }
    void flush() override { ++flushes; }
    uint64_t size() const override { return parked.size(); }

    std::string name;
    std::vector<long long> parked;
    int flushes = 0;
};

class Job : public Status::PendingLookup {
public:
    void detach() override { handler = nullptr; }
    std::string name;
    bool direct = false;
    Status::DomainJob::Handler* handler = nullptr;
};

class Waiter : public Status::Waiter {
public:
    void onResolved(Tavolen::Dns::Hostname const& name, Status::MemberGroup*) override {
        calls.push_back(std::string("resolved ") + name.ascii());
    }
    void onAbandoned(Tavolen::Dns::Hostname const& name) override {
        calls.push_back(std::string("abandoned ") + name.ascii());
    }
    std::vector<std::string> calls;
};

class Context : public Status::DomainContext, public Status::GroupFinder {
public:
    Context() { clock_.set(start); }

    Status::Clock const* clock() const override { return &clock_; }
    Status::GroupFinder* groups() override { return this; }
    Capacity::Settings const* capacities() const override { return capacitySettings.get(); }
    Local::DNS const* overrides() const override { return dnsOverrides.get(); }
    double minTtl() const override { return minttl; }
    Tavolen::Dns::IpAddress const* sink() const override { return sinkAddress ? &*sinkAddress : nullptr; }
    std::unique_ptr<Status::ParkingPlace> parking(std::string const& name) override {
        auto place = std::make_unique<Parking>(name);
        places[name] = place.get();
        return place;
    }
    bool expire(std::shared_ptr<Email::Message> const& message) override {
        expired.push_back(message->document().get("n").numeric());
        return true;
    }
    Status::PendingLookup* lookup(char const* name, bool direct, bool, Status::DomainJob::Handler* handler) override {
        if (refuse) throw std::runtime_error("no resolver");
        auto& job = jobs.emplace_back(std::make_unique<Job>());
        job->name = name;
        job->direct = direct;
        job->handler = handler;
        return job.get();
    }

    Status::MemberGroup* get(Tavolen::Dns::Hostname const&, Identifier::MX const& mx, Identifier::Ips const& ips) override {
        std::string key = "dns";
        for (auto const& server : mx.mxs.servers) key += std::string(" ") + server.name.ascii();
        for (auto const& entry : ips.entries) key += std::string(" ") + DNS::Printable(entry.ip).data();
        return group(key);
    }
    Status::MemberGroup* get(Tavolen::Dns::Hostname const&, Local::RemoteIps const& addresses) override {
        std::string key = "override";
        for (auto const& ip : addresses) key += std::string(" ") + DNS::Printable(ip).data();
        return group(key);
    }
    Status::MemberGroup* get(Tavolen::Dns::Hostname const& name, Tavolen::Dns::Error error) override {
        auto* made = group(std::string("error ") + name.ascii() + " " + std::to_string(int(error)));
        made->hasAddresses = false;
        return made;
    }

    Group* group(std::string const& key) {
        auto& slot = groupsByKey[key];
        if (!slot) slot = std::make_unique<Group>(key);
        return slot.get();
    }
    // the answer of the last job: one server with one address that lives ttl seconds
    void answer(char const* server, char const* ip, uint32_t ttl) {
        Identifier::MX mx;
        mx.mxs.hasRecords = true;
        mx.mxs.servers.emplace_back(Tavolen::Dns::Hostname(server, false), 0);
        Identifier::Ips ips;
        ips.update(Tavolen::Dns::Hostname(server, false), Tavolen::Dns::IpAddress(ip), 10, 0, ttl, clock_.now());
        auto* handler = jobs.back()->handler;
        ASSERT_NE(handler, nullptr);
        handler->onResolved(std::move(mx), std::move(ips));
    }
    void fail(std::vector<int> const& values) {
        std::vector<Status::DomainJob::Error> errors;
        for (int value : values) errors.emplace_back("mx.example", Tavolen::Dns::Error(value), "failed");
        jobs.back()->handler->onError(std::move(errors));
    }

    Status::Clock clock_{nullptr};
    std::shared_ptr<Capacity::Settings const> capacitySettings;
    std::shared_ptr<Local::DNS const> dnsOverrides;
    double minttl = 0;
    std::optional<Tavolen::Dns::IpAddress> sinkAddress;
    bool refuse = false;
    std::map<std::string, Parking*> places;
    std::vector<std::unique_ptr<Job>> jobs;
    std::map<std::string, std::unique_ptr<Group>> groupsByKey;
    // the messages given their final result at their deadline, by "n"
    std::vector<long long> expired;
};

struct Fixture {
    std::shared_ptr<Email::Message> make(int n, char const* tag = "t") {
        std::string json = R"({"recipient": "x@example.com", "n": )" + std::to_string(n) + R"(, "tags": [")" + tag +
                           R"("]})";
        return std::make_shared<Email::Message>(&handler, settings.rabbit(), settings.email(), start,
                                                Tavolen::JSON::Parsed(json.c_str()).value(), n, 0);
    }
    static Tavolen::Dns::Hostname name(char const* text) { return Tavolen::Dns::Hostname(text, false); }

    EmailTest::Settings settings;
    EmailTest::RecordingHandler handler;
    Context context;
    Status::Domains domains{&context, false};
};

TEST(Domains, CaselessKeyAndSmarthostFlag) {
    Fixture f;
    auto& lower = f.domains.get(Fixture::name("example.org"), false);
    EXPECT_EQ(&f.domains.get(Fixture::name("EXAMPLE.org"), false), &lower);
    auto& relay = f.domains.get(Fixture::name("example.org"), true);
    EXPECT_NE(&relay, &lower);
    EXPECT_EQ(f.domains.size(), 2u);
    // a recipient domain asks for its mail exchangers, a smarthost for its addresses
    ASSERT_EQ(f.context.jobs.size(), 2u);
    EXPECT_FALSE(f.context.jobs[0]->direct);
    EXPECT_TRUE(f.context.jobs[1]->direct);
    EXPECT_EQ(f.context.places.count("to:example.org"), 1u);
    // a lookup that cannot start leaves the registry as it was
    f.context.refuse = true;
    EXPECT_THROW(f.domains.get(Fixture::name("other.org"), false), std::runtime_error);
    EXPECT_EQ(f.domains.size(), 2u);
}

// Messages that wait for the lookup end at their own deadline (a second after it) even
// while the lookup goes on; the others wait on and go to the group with its answer.
TEST(Domains, WaitingMessagesEndAtTheirDeadlineWhileTheLookupRuns) {
    Fixture f;
    auto& domain = f.domains.get(Fixture::name("example.com"), false);
    auto due = [&](int n, double seconds) {
        std::string json = R"({"recipient": "x@example.com", "n": )" + std::to_string(n) + R"(, "maxdelivertime": ")" +
                           Tavolen::Toolbox::DateTime(start + seconds).sql() + R"("})";
        return std::make_shared<Email::Message>(&f.handler, f.settings.rabbit(), f.settings.email(), start,
                                                Tavolen::JSON::Parsed(json.c_str()).value(), n, 0);
    };
    domain.add(due(1, 20), true);
    domain.add(due(2, 10), true);
    domain.requeue(due(3, 30), false);
    EXPECT_EQ(domain.expires(), start + 11);
    struct Step {
        double at;
        std::vector<long long> expired;
        std::size_t waiting;
        double next;
    } const steps[] = {
        {11, {2}, 2, start + 21},
        {21, {2, 1}, 1, start + 31},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.at);
        f.context.clock_.set(start + step.at);
        domain.expireWaiting();
        EXPECT_EQ(f.context.expired, step.expired);
        EXPECT_EQ(domain.waiting(), step.waiting);
        EXPECT_EQ(domain.expires(), step.next);
    }
    f.context.answer("mx.example.com", "192.0.2.1", 5000);
    EXPECT_EQ(f.context.groupsByKey["dns mx.example.com 192.0.2.1"]->calls,
              (std::vector<std::string>{"join example.com", "message 3 root"}));
}

TEST(Domains, WaitingListParksTheExcessUntilTheAnswer) {
    Fixture f;
    auto& domain = f.domains.get(Fixture::name("example.com"), false);
    for (int n = 1; n <= 51; ++n) domain.add(f.make(n), true);
    auto* parking = f.context.places["to:example.com"];
    EXPECT_EQ(domain.waiting(), 50u);
    EXPECT_EQ(parking->parked, (std::vector<long long>{51}));
    EXPECT_EQ(domain.queue(Status::Tag(Tavolen::JSON::Value("t"))), 50u);
    Waiter waiter;
    domain.wait(&waiter);

    f.context.answer("mx.example.com", "192.0.2.1", 5000);
    auto* group = f.context.groupsByKey["dns mx.example.com 192.0.2.1"].get();
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->calls.size(), 51u);
    EXPECT_EQ(group->calls[0], "join example.com");
    EXPECT_EQ(group->calls[1], "message 1 root");
    EXPECT_EQ(group->calls[50], "message 50 root");
    EXPECT_EQ(parking->flushes, 1);
    EXPECT_EQ(waiter.calls, (std::vector<std::string>{"resolved example.com"}));
    EXPECT_EQ(domain.waiting(), 0u);
    EXPECT_EQ(domain.ipname(Tavolen::Dns::IpAddress("192.0.2.1")), "mx.example.com");
    EXPECT_EQ(domain.ipname(Tavolen::Dns::IpAddress("192.0.2.9")), "example.com");
    // from now on straight to the group, after the root or queued
    domain.add(f.make(52), false);
    domain.requeue(f.make(53), true);
    EXPECT_EQ(group->calls.back(), "requeue 53");
    EXPECT_EQ(group->calls[group->calls.size() - 2], "message 52 queue");
}

TEST(Domains, CapacityLimitAndRetryOfBindErrors) {
    StatusTest::ConfigDb db;
    db.capacity(1, "small.example", 10, 0x80, 0x80);
    db.capacity(2, "open.example", 0);
    Fixture f;
    f.context.capacitySettings = db.capacities();
    struct Case {
        char const* name;
        uint64_t maxqueue;
        bool retrybind;
    } const cases[] = {{"SMALL.example", 10, true}, {"open.example", 0, false}, {"other.example", 1000, false}};
    for (auto const& c : cases) {
        auto& domain = f.domains.get(Fixture::name(c.name), false);
        EXPECT_EQ(domain.maxqueue(), c.maxqueue) << c.name;
        EXPECT_EQ(domain.retrybind(), c.retrybind) << c.name;
    }
    // no limit: nothing is parked
    auto& open = f.domains.get(Fixture::name("open.example"), false);
    for (int n = 1; n <= 60; ++n) open.add(f.make(n), true);
    EXPECT_EQ(open.waiting(), 60u);
    // a lowered limit parks the newest
    auto& other = f.domains.get(Fixture::name("other.example"), false);
    for (int n = 1; n <= 50; ++n) other.add(f.make(n), true);
    db.capacity(3, "other.example", 10);
    other.refresh(*db.capacities());
    EXPECT_EQ(other.waiting(), 10u);
    auto const& parked = f.context.places["to:other.example"]->parked;
    ASSERT_EQ(parked.size(), 40u);
    EXPECT_EQ(parked.front(), 50);
    EXPECT_EQ(parked.back(), 11);
}

TEST(Domains, ReResolutionTimeOfAnAnswer) {
    struct Case {
        uint32_t ttl;
        double minttl;
        double armed;
    } const cases[] = {{10, 0, 60}, {10, 300, 300}, {5000, 0, 3600}, {3600, 0, 3600}, {600, 60, 600}};
    for (auto const& c : cases) {
        Fixture f;
        f.context.minttl = c.minttl;
        auto& domain = f.domains.get(Fixture::name("example.com"), false);
        f.context.answer("mx.example.com", "192.0.2.1", c.ttl);
        EXPECT_EQ(domain.armed(), c.armed) << c.ttl << " " << c.minttl;
        EXPECT_FALSE(domain.resolving());
    }
}

TEST(Domains, FailuresChooseAGroupAndARetry) {
    struct Case {
        std::vector<int> errors;
        char const* group;
        double retry;
    } const cases[] = {
        {{1}, "error example.com 1", 30},     {{2}, "error example.com 3", 120},
        {{1, 3}, "error example.com 1", 30},  {{2, 3}, "error example.com 3", 120},
        {{}, "error example.com 1", 30},      {{7, 4}, "error example.com 4", 120},
    };
    for (auto const& c : cases) {
        Fixture f;
        auto& domain = f.domains.get(Fixture::name("example.com"), false);
        domain.add(f.make(1), true);
        f.context.fail(c.errors);
        auto* group = f.context.groupsByKey[c.group].get();
        ASSERT_NE(group, nullptr) << c.group;
        EXPECT_EQ(group->calls, (std::vector<std::string>{"join example.com", "message 1 root"}));
        EXPECT_EQ(domain.armed(), c.retry) << c.group;
    }
    // the failing MX lookup itself: its one error
    Fixture f;
    auto& domain = f.domains.get(Fixture::name("example.com"), false);
    f.context.jobs.back()->handler->onError("example.com", Tavolen::Dns::NxDomain, "null MX");
    EXPECT_EQ(domain.armed(), 120);
    EXPECT_EQ(f.context.groupsByKey.count("error example.com 2"), 1u);
}

// A name whose lookup failed for now is not held failed until the re-resolution timer: a
// message taken in a second or more after the failure asks the name again and waits for
// that answer, and the messages that come meanwhile wait with it; so each attempt meets
// what the name server answers at its own time. Within the second, and for a lasting
// failure, messages meet the failure at once.
TEST(Domains, TemporaryFailureIsAskedAgainForTheNextMessage) {
    Fixture f;
    auto& domain = f.domains.get(Fixture::name("example.com"), false);
    f.context.fail({1});
    auto* failing = f.context.groupsByKey["error example.com 1"].get();
    ASSERT_EQ(domain.group(), failing);
    EXPECT_EQ(domain.armed(), 30);
    // at once after the failure: the failure
    domain.add(f.make(1), true);
    EXPECT_EQ(f.context.jobs.size(), 1u);
    EXPECT_EQ(failing->calls.back(), "message 1 root");
    // two seconds on (a retry): the name is asked again, the messages wait for it
    f.context.clock_.set(start + 2);
    domain.add(f.make(2), true);
    domain.add(f.make(3), true);
    ASSERT_EQ(f.context.jobs.size(), 2u);
    EXPECT_TRUE(domain.resolving());
    EXPECT_EQ(domain.waiting(), 2u);
    EXPECT_EQ(failing->calls.back(), "message 1 root");
    // still failing: they meet this failure, and the next message a second later asks again
    f.context.fail({1});
    EXPECT_EQ(domain.group(), failing);
    EXPECT_EQ(domain.waiting(), 0u);
    EXPECT_EQ(failing->calls, (std::vector<std::string>{"join example.com", "message 1 root", "message 2 root",
                                                         "message 3 root"}));
    domain.add(f.make(4), true);
    EXPECT_EQ(f.context.jobs.size(), 2u);
    f.context.clock_.set(start + 3);
    domain.add(f.make(5), true);
    ASSERT_EQ(f.context.jobs.size(), 3u);
    // the name server answers again: the waiting message goes to the answer's group
    f.context.answer("mx.example.com", "192.0.2.1", 5000);
    auto* good = f.context.groupsByKey["dns mx.example.com 192.0.2.1"].get();
    EXPECT_EQ(domain.group(), good);
    EXPECT_EQ(good->calls, (std::vector<std::string>{"join example.com", "message 5 root"}));
    f.context.clock_.set(start + 10);
    domain.add(f.make(6), true);
    EXPECT_EQ(f.context.jobs.size(), 3u);
    EXPECT_EQ(good->calls.back(), "message 6 root");
    // a lasting failure (no such domain) is not asked again per message
    Fixture g;
    auto& missing = g.domains.get(Fixture::name("example.com"), false);
    g.context.fail({2});
    g.context.clock_.set(start + 5);
    missing.add(g.make(1), true);
    EXPECT_EQ(g.context.jobs.size(), 1u);
    EXPECT_EQ(g.context.groupsByKey["error example.com 3"]->calls.back(), "message 1 root");
}

TEST(Domains, ReResolutionKeepsAGroupWithAddresses) {
    Fixture f;
    auto& domain = f.domains.get(Fixture::name("example.com"), false);
    f.context.answer("mx.example.com", "192.0.2.1", 5000);
    auto* good = f.context.groupsByKey["dns mx.example.com 192.0.2.1"].get();
    // the timer: a new lookup, the domain stays meanwhile
    domain.onExpired();
    EXPECT_TRUE(domain.resolving());
    ASSERT_EQ(f.context.jobs.size(), 2u);
    domain.onExpired();
    EXPECT_EQ(f.context.jobs.size(), 2u);
    f.context.fail({1});
    EXPECT_EQ(domain.group(), good);
    EXPECT_EQ(domain.armed(), 30);
    // a group without addresses is left for the error group
    good->hasAddresses = false;
    domain.onExpired();
    f.context.fail({2});
    EXPECT_EQ(domain.group(), f.context.groupsByKey["error example.com 3"].get());
    EXPECT_EQ(good->calls.back(), "leave example.com");
    // an answer with other servers moves it on
    domain.onExpired();
    f.context.answer("mx2.example.com", "192.0.2.2", 5000);
    EXPECT_EQ(domain.group(), f.context.groupsByKey["dns mx2.example.com 192.0.2.2"].get());
    // a lookup that cannot start is retried by the timer's repeat
    f.context.refuse = true;
    domain.onExpired();
    EXPECT_FALSE(domain.resolving());
}

TEST(Domains, OverridesAndALateAnswer) {
    StatusTest::ConfigDb db;
    db.override("fixed.example", "192.0.2.7");
    db.override("fixed.example", "192.0.2.8");
    Fixture f;
    f.context.dnsOverrides = db.dns();
    // made from overrides: no lookup
    auto& fixed = f.domains.get(Fixture::name("FIXED.example"), false);
    EXPECT_TRUE(f.context.jobs.empty());
    EXPECT_TRUE(fixed.overridden());
    EXPECT_EQ(fixed.group(), f.context.groupsByKey["override 192.0.2.7 192.0.2.8"].get());
    fixed.onExpired();
    EXPECT_TRUE(f.context.jobs.empty());

    // overrides arrive while a lookup runs: its answer is ignored
    auto& late = f.domains.get(Fixture::name("late.example"), false);
    auto& relay = f.domains.get(Fixture::name("late.example"), true);
    db.override("late.example", "192.0.2.9");
    f.domains.refresh(*db.dns());
    auto* overrideGroup = f.context.groupsByKey["override 192.0.2.9"].get();
    EXPECT_EQ(late.group(), overrideGroup);
    // a smarthost is not changed by overrides
    EXPECT_EQ(relay.group(), nullptr);
    EXPECT_FALSE(relay.overridden());
    f.context.jobs[0]->handler->onResolved(Identifier::MX(), Identifier::Ips());
    EXPECT_EQ(late.group(), overrideGroup);
    EXPECT_FALSE(late.resolving());

    // the last override goes: a lookup at once, the override group stays until its answer
    db.clear("dns");
    f.domains.refresh(*db.dns());
    EXPECT_FALSE(late.overridden());
    EXPECT_TRUE(late.resolving());
    EXPECT_EQ(late.group(), overrideGroup);
    f.context.answer("mx.late.example", "192.0.2.10", 5000);
    EXPECT_EQ(late.group(), f.context.groupsByKey["dns mx.late.example 192.0.2.10"].get());
}

// With a sink every message goes to the sink's address: whatever served the domain (an
// answer, overrides at the start or later), its servers are that one address, so the
// sending address is chosen for it; the answer's name and lifetime stay.
TEST(Domains, WithASinkTheServersAreTheSinksAddress) {
    StatusTest::ConfigDb db;
    db.override("fixed.example", "192.0.2.7");
    Fixture f;
    f.context.sinkAddress = Tavolen::Dns::IpAddress("fd00::10");
    f.context.dnsOverrides = db.dns();

    auto& looked = f.domains.get(Fixture::name("example.com"), false);
    f.context.answer("mx.example.com", "192.0.2.1", 600);
    EXPECT_EQ(looked.group(), f.context.groupsByKey["dns mx.example.com fd00::10"].get());
    ASSERT_EQ(looked.ips().entries.size(), 1u);
    EXPECT_STREQ(looked.ips().entries[0].name.ascii(), "mx.example.com");
    EXPECT_EQ(looked.armed(), 600);

    auto& fixed = f.domains.get(Fixture::name("fixed.example"), false);
    EXPECT_EQ(fixed.group(), f.context.groupsByKey["override fd00::10"].get());

    auto& late = f.domains.get(Fixture::name("late.example"), false);
    db.override("late.example", "192.0.2.9");
    f.domains.refresh(*db.dns());
    EXPECT_EQ(late.group(), f.context.groupsByKey["override fd00::10"].get());
    EXPECT_EQ(f.context.groupsByKey.count("override 192.0.2.7"), 0u);
    EXPECT_EQ(f.context.groupsByKey.count("override 192.0.2.9"), 0u);
}

TEST(Domains, CleanupKeepsADomainFor90Seconds) {
    Fixture f;
    auto& kept = f.domains.get(Fixture::name("a.example"), false);
    f.context.answer("mx.a.example", "192.0.2.1", 5000);
    f.domains.get(Fixture::name("b.example"), false);
    f.context.answer("mx.b.example", "192.0.2.2", 5000);
    kept.add(f.make(1), true);
    f.context.clock_.advance(89);
    EXPECT_EQ(f.domains.cleanup(10), 0u);
    f.context.clock_.advance(1);
    // b is unused; a is configured, then its group's queue holds messages, then nothing
    kept.configured(true);
    EXPECT_EQ(f.domains.cleanup(10), 1u);
    EXPECT_EQ(f.domains.size(), 1u);
    kept.configured(false);
    f.context.groupsByKey["dns mx.a.example 192.0.2.1"]->queue = 3;
    EXPECT_EQ(f.domains.cleanup(10), 0u);
    f.context.groupsByKey["dns mx.a.example 192.0.2.1"]->queue = 0;
    {
        // a deliverable of the domain alive anywhere keeps it
        Email::Deliverable held(f.make(1), &kept);
        EXPECT_EQ(kept.inflight(), 1u);
        EXPECT_EQ(f.domains.cleanup(10), 0u);
    }
    EXPECT_EQ(f.domains.cleanup(10), 1u);
    EXPECT_EQ(f.domains.size(), 0u);
    EXPECT_EQ(f.context.groupsByKey["dns mx.a.example 192.0.2.1"]->calls.back(), "leave a.example keep");
}

TEST(Domains, DestroyedDomainDetachesAndTellsItsWaiters) {
    Fixture f;
    Waiter waiter;
    {
        Status::Domains domains(&f.context, false);
        auto& domain = domains.get(Fixture::name("gone.example"), false);
        domain.wait(&waiter);
        domain.add(f.make(1), true);
        // a running lookup keeps the domain; so do waiting messages
        f.context.clock_.advance(100);
        EXPECT_EQ(domains.cleanup(5), 0u);
    }
    EXPECT_EQ(f.context.jobs[0]->handler, nullptr);
    EXPECT_EQ(waiter.calls, (std::vector<std::string>{"abandoned gone.example"}));
}

TEST(Domains, ReleaseOfAllOrOneTag) {
    Fixture f;
    auto& domain = f.domains.get(Fixture::name("example.com"), false);
    domain.add(f.make(1, "a"), true);
    domain.add(f.make(2, "b"), true);
    domain.add(f.make(3, "a"), true);
    std::map<std::string, unsigned long> perTag;
    EXPECT_EQ(domain.queue([&](Status::Tag const& tag, unsigned long n) { perTag[tag.text()] += n; }), 3u);
    EXPECT_EQ(perTag, (std::map<std::string, unsigned long>{{"a", 2}, {"b", 1}}));
    f.domains.release(Status::Tag(Tavolen::JSON::Value("a")));
    EXPECT_EQ(domain.waiting(), 1u);
    f.domains.release(false);
    EXPECT_EQ(domain.waiting(), 0u);
}

} // namespace

// The cleanup never holds the loop for a whole registry: one sweep of 150 000 unused
// domains visits 100 000 of them (the cap of a sweep), from its cursor in key order, and
// the next sweep goes on from there.
TEST(Domains, ASweepVisitsAtMostItsCapAndTheNextGoesOn) {
    Fixture f;
    std::size_t const count = 150000, cap = 100000;
    char name[32];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "d%06zu.example", i);
        f.domains.get(Fixture::name(name), false);
        f.context.answer("mx.example", "192.0.2.1", 5000);
    }
    ASSERT_EQ(f.domains.size(), count);
    f.context.clock_.advance(90);
    EXPECT_EQ(f.domains.cleanup(cap), cap);
    // the first 100 000 in key order went
    std::snprintf(name, sizeof name, "d%06zu.example", cap - 1);
    EXPECT_EQ(f.domains.find(Fixture::name(name), false), nullptr);
    std::snprintf(name, sizeof name, "d%06zu.example", cap);
    EXPECT_NE(f.domains.find(Fixture::name(name), false), nullptr);
    EXPECT_EQ(f.domains.cleanup(cap), count - cap);
    EXPECT_EQ(f.domains.size(), 0u);
}
