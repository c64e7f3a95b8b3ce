// Route decisions per second on the wired delivery tree: a message that names 8 sending
// addresses (relays 203.0.113.1-8, named in the configuration, so no lookups) for a domain
// with 4 remote addresses (DNS overrides), so every decision walks 8 nodes and scores
// 32 routes; with 0, 2 and 8 tags. No connection may be opened (the process-wide
// outgoing limit is used up), so each decision scores everything and leaves the message
// where it is, and the same message is decided again.
#include <benchmark/benchmark.h>
#include <fstream>
#include <memory>
#include <string>
#include "../../tests/email/emailsettings.h"
#include "../../tests/status/configdb.h"
#include "network/localips/localips.h"
#include "base/event/loop.h"
#include "email/message/deliverable.h"
#include "email/message/message.h"
#include "smtp/shared/connections.h"
#include "status/wiring/decisionsides.h"
#include "status/root/domain.h"
#include "status/decision/processor.h"
#include "status/root/root.h"
#include "status/mtas/mta.h"
#include "status/decision/routechooser.h"
#include "status/wiring/treesenders.h"
#include "status/wiring/wiredregistries.h"

namespace {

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

struct Limits : Smtp::Handler {
    void onOutOfConnections(Smtp::Connections*, bool, bool) override {}
    void onConnectionsAvailable(Smtp::Connections*, bool, bool) override {}
};

void RouteDecision(benchmark::State& state) {
    int tags = int(state.range(0));
    Source source;
    EmailTest::Settings settings;
    Testing::TempDir dir;
    std::ofstream(dir.file("resolv.conf")) << "";
    std::ofstream(dir.file("hosts")) << "";
    StatusTest::ConfigDb db;
    std::string ips;
    for (int i = 1; i <= 8; ++i) {
        std::string ip = "203.0.113." + std::to_string(i);
        db.run("insert into external_mtas (server, ip, bind_ip, connect_ip, connect_port, protocol) values (1, '" + ip +
               "', '" + ip + "', '', 25, 'nat')");
        db.run("insert into mtanames (ip, name) values ('" + ip + "', 'out" + std::to_string(i) + ".test')");
        ips += (i == 1 ? "\"" : ",\"") + ip + "\"";
    }
    for (int i = 1; i <= 4; ++i) db.override("bench.test", "198.51.100." + std::to_string(i));
    // no queue limit: without a broker nothing is parked
    db.capacity(1, "bench.test", 0);
    std::string tagged = "[";
    for (int i = 0; i < tags; ++i) tagged += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
    tagged += "]";

    Tavolen::Event::ThreadLoop loop;
    Limits limits;
    Smtp::Connections connections(&loop, 0, 1, 0, &limits);
    connections.outgoing(1);
    Status::WiredRegistries::Settings wiring;
    wiring.connections = &connections;
    Status::WiredRegistries registries(LocalIps(LocalIps(), false), wiring);
    Status::Root::Settings paths;
    paths.resolvconf = dir.file("resolv.conf");
    paths.hosts = dir.file("hosts");
    Status::Root root(&loop, nullptr, paths, db.snapshot(), nullptr, &registries);

    std::string document = R"({"envelope":"from@example.com","recipient":"to@bench.test","mime":"x","ips":[)" + ips +
                           R"(],"tags":)" + tagged + "}";
    auto make = [&] {
        return std::make_shared<Email::Message>(&source, settings.rabbit(), settings.email(), loop.now(),
                                                Tavolen::JSON::Parsed(document).value(), 1, 0);
    };
    // the first message makes the domain, its group, the nodes and the routes
    auto first = make();
    root.add(first);
    Status::Domain* domain = root.domains().find(Tavolen::Dns::Hostname("bench.test", false), false);
    if (!domain || !domain->domaingroup()) {
        state.SkipWithError("the domain found no group");
        return;
    }
    auto message = make();
    Email::Deliverable deliverable(message, domain);
    {
        Status::DecisionSides sides(&registries);
        Status::Processor check(&sides, deliverable, Status::Greylisted());
        if (check.nodes() != 8 || check.candidates() != 32 || check.successful()) {
            // per relay: usable (u), not usable (n), not a sending address (-)
            std::string known;
            for (int i = 1; i <= 8; ++i) {
                Tavolen::Dns::IpAddress address(("203.0.113." + std::to_string(i)).c_str());
                auto* mta = registries.senderstree()->mtas().get(address);
                known += mta ? (mta->usable(*message, false) ? "u" : "n") : "-";
            }
            state.SkipWithError(("senders " + known + "; the decision saw " + std::to_string(check.nodes()) + " nodes and " +
                                 std::to_string(check.candidates()) + " routes")
                                    .c_str());
            return;
        }
    }
    Status::RouteChooser* chooser = registries.chooser();
    for (auto _ : state) benchmark::DoNotOptimize(chooser->decide(deliverable, nullptr, nullptr));
    state.SetItemsProcessed(state.iterations());
    root.release(true);
}
BENCHMARK(RouteDecision)->Arg(0)->Arg(2)->Arg(8);

} // namespace

BENCHMARK_MAIN();
