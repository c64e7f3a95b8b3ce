// The intake road of the delivery tree's root: messages per second from Root::add through
// the recipient domain to its group, for one and for 1000 recipient domains whose
// addresses come from DNS overrides (no lookups); and the suppression check for 10^3 to
// 10^6 entries, the walk over the list in order next to the per-domain index, both
// giving the same first match.
#include <benchmark/benchmark.h>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include "../../tests/email/emailsettings.h"
#include "../../tests/status/configdb.h"
#include "../../tests/status/recordingtree.h"
#include "base/event/loop.h"
#include "base/json/value.h"
#include "local/suppression.h"
#include "status/root/root.h"

namespace {

// the group side: takes the message and lets it go at once
class Sink : public Status::MemberGroup {
public:
    void add(Status::Domain*) override {}
    void remove(Status::Domain*, bool) override {}
    void add(Status::Domain*, std::shared_ptr<Email::Message> const&, bool) override { ++taken; }
    void requeue(Status::Domain*, std::shared_ptr<Email::Message> const&, bool) override {}
    bool addresses() const override { return true; }
    uint64_t queued() const override { return 0; }
    std::set<Tavolen::Dns::Hostname> const& servers() const override { return names; }
    // Only the three-argument add counts here; RootAdd compares the total with its iterations to
    // show that each message came this far.
    uint64_t taken = 0;
    std::set<Tavolen::Dns::Hostname> names;
};

class SinkRegistries : public StatusTest::RecordingRegistries {
public:
    class Groups : public RecordingRegistries::Groups {
    public:
        Groups(RecordingRegistries* owner, Sink* sink) : RecordingRegistries::Groups(owner), sink_(sink) {}
        // Name and addresses are ignored: each domain gets the same sink, so a run over 1000
        // domains still ends in one counter.
        Status::MemberGroup* get(Tavolen::Dns::Hostname const&, Local::RemoteIps const&) override { return sink_; }

    private:
        Sink* sink_;
    };
    // The registry gets a bare pointer to the member below, so this object has to outlive the root
    // that uses it. RootAdd declares it before the root, which destroys it after the root.
    std::unique_ptr<Status::GroupRegistry> groups(Status::Root*) override { return std::make_unique<Groups>(this, &sink); }
    Sink sink;
};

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

void RootAdd(benchmark::State& state) {
    int domains = int(state.range(0));
    // The messages are made with a bare pointer to this handler. It is declared before them and so
    // destroyed after them.
    Source source;
    EmailTest::Settings settings;
    Testing::TempDir dir;
    // The root is given these two empty files through `paths` below, in place of the machine's own
    // resolver configuration and host table.
    std::ofstream(dir.file("resolv.conf")) << "";
    std::ofstream(dir.file("hosts")) << "";
    StatusTest::ConfigDb db;
    // One transaction holds all the override rows instead of one per row, and it is committed
    // before the snapshot for the root is taken.
    db.run("begin");
    for (int i = 0; i < domains; ++i) db.override("d" + std::to_string(i) + ".example", "192.0.2.1");
    db.run("commit");
    Tavolen::Event::ThreadLoop loop;
    SinkRegistries registries;
    Status::Root::Settings paths;
    paths.resolvconf = dir.file("resolv.conf");
    paths.hosts = dir.file("hosts");
    Status::Root root(&loop, nullptr, paths, db.snapshot(), nullptr, &registries);
    std::vector<std::shared_ptr<Email::Message>> messages;
    // There are 1000 messages whatever the number of domains, built ahead of the timed loop so
    // that JSON parsing is not measured. The remainder spreads them: message 7 goes to d0.example
    // when there is one domain and to d7.example when there are 1000.
    for (int i = 0; i < 1000; ++i) {
        std::string json = R"({"recipient": "user@d)" + std::to_string(i % domains) + R"(.example", "tags": ["t"]})";
        messages.push_back(std::make_shared<Email::Message>(&source, settings.rabbit(), settings.email(), loop.now(),
                                                            Tavolen::JSON::Parsed(json.c_str()).value(), 1, 0));
    }
    // No warm-up pass comes first, so the first add for each domain is part of the measured time.
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(root.add(messages[next]));
        // After message 999 the index returns to 0 and the same objects are added again; the sink
        // keeps none of them.
        if (++next == messages.size()) next = 0;
    }
    // The registries are new on each call, so the count starts at 0 and must equal the iterations.
    // Otherwise the rate would include messages that never reached a group.
    if (registries.sink.taken != uint64_t(state.iterations())) throw std::runtime_error("messages lost");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RootAdd)->Arg(1)->Arg(1000);

// entries for one address each, spread over 1000 domains; the recipient looked up is
// the last entry's, so the walk crosses the whole list
std::unique_ptr<Local::Suppressions> suppressions(int64_t count) {
    std::vector<Local::Suppression> entries;
    entries.reserve(size_t(count));
    for (int64_t i = 0; i < count; ++i)
        entries.emplace_back("u" + std::to_string(i) + "@s" + std::to_string(i % 1000) + ".example", 550, "5.7.1",
                             "suppressed");
    return std::make_unique<Local::Suppressions>(std::move(entries));
}

template <bool Indexed>
void Suppression(benchmark::State& state) {
    int64_t count = state.range(0);
    auto list = suppressions(count);
    // With 10 000 entries the recipient is u9999 at s999.example, built by the same rule as the
    // list.
    std::string local = "u" + std::to_string(count - 1);
    Tavolen::Dns::Hostname domain(("s" + std::to_string((count - 1) % 1000) + ".example").c_str(), false);
    // Checked once before timing. The second test is needed because two lookups that both find
    // nothing would agree as well.
    if (list->find(local, domain) != list->scan(local, domain) || !list->find(local, domain))
        throw std::runtime_error("the index and the walk disagree");
    for (auto _ : state) benchmark::DoNotOptimize(Indexed ? list->find(local, domain) : list->scan(local, domain));
    state.SetItemsProcessed(state.iterations());
}
// The sizes run are 1000, 10 000, 100 000 and 1 000 000 entries.
BENCHMARK_TEMPLATE(Suppression, false)->Name("SuppressionWalk")->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK_TEMPLATE(Suppression, true)->Name("SuppressionIndex")->RangeMultiplier(10)->Range(1000, 1000000);

} // namespace

BENCHMARK_MAIN();
