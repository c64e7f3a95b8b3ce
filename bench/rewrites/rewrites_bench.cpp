// The first rewrite pass over 100 simple triggers with mixed conditions (property equals,
// contains, wildcard and envelope tests) per message from 8 consumer threads, next to the
// same JSON pointer lookups and string compares in a bare loop.
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <memory>
#include <stdexcept>
#include <string>
#include "../../tests/email/emailsettings.h"
#include "base/json/pointer.h"
#include "database/tables.h"
#include "local/pools.h"
#include "rewrites/settings.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"

namespace {

// Ignores every outcome, so the message needs no broker or queue behind it.
struct Quiet : Email::Handler {
    void ack(unsigned long) override {}
    void reject(unsigned long) override {}
    int type() const override { return 0; }
    void onJob(Threads::Worker*) override {}
    void toOutbox(std::shared_ptr<Email::Message> const&, bool, long) override {}
    void toDeliveryStatusNotifications(Tavolen::JSON::Value const&, Tavolen::JSON::Value const&) override {}
    void toFailures(std::shared_ptr<Email::Message> const&) override {}
    void toSuccess(std::shared_ptr<Email::Message> const&) override {}
};

// The conditions are written against these values: name Ann, plan gold, the tag newsletter and an
// envelope at example.com. Changing one can alter which conditions hold.
char const* const document = R"({"envelope": "bounce@example.com", "recipient": "user@example.org",
    "tags": ["campaign-7", "newsletter"], "ips": ["192.0.2.1"], "data": {"name": "Ann", "plan": "gold"}})";

// condition i of a trigger: every trigger's last condition fails, so no action runs
std::string condition(int i, bool last) {
    // The remainder picks the same kind as in type(), so both must get the same i. For i = 5 the
    // remainder is 1: type() gives json-property-contains and this the tags value, "newsletter"
    // or, for a last condition, "other".
    std::string n = std::to_string(i);
    switch (i % 4) {
    case 0: return R"({"property": "data.name", "value": ")" + std::string(last ? "Bob" : "Ann") + R"("})";
    case 1: return R"({"property": "tags", "value": ")" + std::string(last ? "other" : "newsletter") + R"("})";
    case 2: return R"({"property": "data.plan", "pattern": ")" + std::string(last ? "s*" : "g*") +
                   R"(", "pattern-type": "fnmatch"})";
    default: return R"({"value": ")" + std::string(last ? "nobody" : "@example.com") + R"("})";
    }
}
// The order of the names must follow the cases in condition().
char const* type(int i) {
    static char const* const types[] = {"json-property-equals", "json-property-contains", "json-property-matches",
                                        "envelope-contains"};
    return types[i % 4];
}

// The rules are written to a new SQLite database and loaded once. Initialisation of a local static
// is thread-safe: of the 8 benchmark threads one does the work, the others wait, and all then
// share the same rules.
std::shared_ptr<Rewrites::Settings const> const& settings() {
    static std::shared_ptr<Rewrites::Settings const> loaded = [] {
        char directory[] = "/tmp/pv-rewrites-bench-XXXXXX";
        if (!mkdtemp(directory)) throw std::runtime_error("no temporary directory");
        Tavolen::Sql::Dsn dsn("sqlite://" + std::string(directory) + "/rules.db");
        Database::Tables(dsn).create();
        Tavolen::Sql::Connection db(dsn);
        for (int t = 1; t <= 100; ++t) {
            // The number t serves as id and as precedence, so every trigger has a precedence of
            // its own.
            db.query("insert into rewrite_triggers (id, name, precedence) values (" + std::to_string(t) + ", 't', " +
                     std::to_string(t) + ")");
            db.query("insert into rewrite_actions (trigger_id, action, value) values (" + std::to_string(t) +
                     ", 'addtag', '{\"tag\": \"x\"}')");
            // One to three conditions: trigger 3 gets 1, trigger 1 gets 2 and trigger 2 gets 3.
            // Over 100 triggers that makes 200 conditions.
            int count = 1 + t % 3;
            for (int c = 0; c < count; ++c) {
                // Adding c makes neighbouring conditions of a trigger differ in kind. Trigger 2
                // has kinds 2, 3 and 4: a pattern on the plan, an envelope test and, as its
                // failing last one, the name compared with Bob.
                int kind = t + c;
                db.query("insert into rewrite_conditions (trigger_id, type, value) values (" + std::to_string(t) +
                         ", '" + type(kind) + "', " + db.quote(condition(kind, c == count - 1)) + ")");
            }
        }
        Local::Pools pools(&db);
        return std::make_shared<Rewrites::Settings const>(&db, pools);
    }();
    return loaded;
}

void FirstPass(benchmark::State& state) {
    auto const& rules = settings();
    EmailTest::Settings config;
    Quiet handler;
    // Each thread has its own handler, settings and message; only the rules are shared. The
    // handler is declared first, so it outlives the message that points to it.
    auto message = std::make_shared<Email::Message>(&handler, config.rabbit(), config.email(), 1700000000.0,
                                                    Tavolen::JSON::Parsed(document).value(), 1, 0);
    for (auto _ : state) benchmark::DoNotOptimize(rules->simple(message));
    state.SetItemsProcessed(state.iterations());
}
// With 8 threads working at once, the rate is taken from wall time and not from the CPU time they
// use.
BENCHMARK(FirstPass)->Threads(8)->UseRealTime();

// the same lookups and compares without the rule objects
void BareLoop(benchmark::State& state) {
    Tavolen::JSON::Value doc = Tavolen::JSON::Parsed(document).value();
    // The pointers are parsed once, outside the loop, so only the lookups are timed.
    Tavolen::JSON::Pointer name("/data/name"), tags("/tags"), plan("/data/plan"), envelope("/envelope");
    for (auto _ : state) {
        int hits = 0;
        for (int t = 1; t <= 100; ++t) {
            // The count here and the kind t + c below repeat the formulas in settings(). They have
            // to stay equal for the two benchmarks to test the same conditions.
            int count = 1 + t % 3;
            for (int c = 0; c < count; ++c) {
                bool last = c == count - 1;
                switch ((t + c) % 4) {
                case 0: hits += doc.get(name).str() == (last ? "Bob" : "Ann"); break;
                case 1: {
                    Tavolen::JSON::Value array = doc.get(tags);
                    // Visits both tags even after a match. "newsletter" occurs once in the list,
                    // so a condition that holds adds 1, like the other kinds.
                    for (size_t i = 0; i < array.size(); ++i) hits += array.get(int(i)).str() == (last ? "other" : "newsletter");
                    break;
                }
                // fnmatch() returns 0 for a match, hence the comparison. FNM_CASEFOLD ignores
                // case; g* matches gold and s* does not.
                case 2: hits += fnmatch(last ? "s*" : "g*", doc.get(plan).str().c_str(), FNM_CASEFOLD) == 0; break;
                default: hits += doc.get(envelope).str().find(last ? "nobody" : "@example.com") != std::string::npos;
                }
            }
        }
        // Of the 200 conditions the 100 last ones fail and the other 100 each add 1, so hits is
        // 100 here. Using it keeps the compiler from removing the loop.
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareLoop)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
