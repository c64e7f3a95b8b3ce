// Every reply matched against 200 response patterns of mixed types (regular expression,
// wildcard, substring, exact) from 8 threads, next to the same regular expression,
// fnmatch and strcasestr calls over the same texts in a bare loop.
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <string.h>
#include <unistd.h>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <boost/regex.hpp>
#include "database/tables.h"
#include "dns/resolver/ipaddress.h"
#include "responses/settings.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"

namespace {

// One response pattern and the name of its type. The same list goes into the database for the one
// benchmark and straight into the bare loop for the other.
struct Rule {
    std::string text;
    std::string type;
};

// The remainder of i by 4 picks the type, giving 50 rules of each. For i = 77 it is 1, so the rule
// is the wildcard "*mailbox 77 full*", which matches the fifth reply when case is ignored.
std::vector<Rule> rules() {
    std::vector<Rule> out;
    for (int i = 0; i < 200; ++i) {
        std::string n = std::to_string(i);
        switch (i % 4) {
        case 0: out.push_back({"user unknown " + n + ".*", "regex"}); break;
        case 1: out.push_back({"*mailbox " + n + " full*", "fnmatch"}); break;
        case 2: out.push_back({"quota " + n, "substr"}); break;
        default: out.push_back({"exact reply " + n, "exact"}); break;
        }
    }
    return out;
}

// Five of the six match none of the patterns, so most lookups go through the whole set without a
// hit.
std::vector<std::string> const replies = {
    "Requested action not taken: mailbox unavailable",
    "Greylisted, please try again in 300 seconds",
    "User unknown in virtual mailbox table",
    "Message rejected due to local policy, see https://postmaster.example.net/",
    "Mailbox 77 full, try again later",
    "Recipient address rejected: Access denied",
};

// the rule set, loaded once from a SQLite file
std::shared_ptr<Responses::Settings const> const& settings() {
    // Initialising a function static is thread-safe: of the 8 threads, one loads the rules while
    // the others wait for it.
    static std::shared_ptr<Responses::Settings const> loaded = [] {
        char directory[] = "/tmp/pv-responses-bench-XXXXXX";
        if (!mkdtemp(directory)) throw std::runtime_error("no temporary directory");
        std::string file = std::string(directory) + "/rules.db";
        Tavolen::Sql::Dsn dsn("sqlite://" + file);
        // The tables have to exist before the inserts below.
        Database::Tables(dsn).create();
        Tavolen::Sql::Connection db(dsn);
        int id = 0;
        for (auto const& rule : rules())
            db.query("insert into response_patterns (id, domain, localip, pattern, name, type, priority) values (" +
                     std::to_string(++id) + ", '', '', " + db.quote(rule.text) + ", '', '" + rule.type + "', 0)");
        // db is gone when this lambda returns, while the settings are used until the program ends.
        // The file and its directory are removed once the settings have been built.
        auto settings = std::make_shared<Responses::Settings const>(&db);
        unlink(file.c_str());
        rmdir(directory);
        return settings;
    }();
    return loaded;
}

// All threads share one constant settings object, so contention inside matches() would show in the
// result. Each thread has its own i and starts with the first reply.
void ResponsePatternsMatch(benchmark::State& state) {
    auto const& rules = settings();
    Tavolen::Dns::IpAddress local("192.0.2.1");
    size_t i = 0;
    for (auto _ : state) {
        auto matched = rules->matches(local, replies[i++ % replies.size()].c_str());
        benchmark::DoNotOptimize(matched);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ResponsePatternsMatch)->Threads(8)->UseRealTime();

// Holds the same rules with their expressions compiled ahead, so the bare loop times matching and
// not compiling.
struct Bare {
    std::vector<std::unique_ptr<boost::regex>> regexes;
    // The member hides the function of the same name, hence the leading colons. It is initialised
    // before the constructor body runs, which loops over it.
    std::vector<Rule> rules = ::rules();
    Bare() {
        // Adds an entry for every rule, null if it is not a regular expression, so that regexes[r]
        // belongs to rules[r].
        for (auto const& rule : rules)
            regexes.push_back(rule.type == "regex"
                                  ? std::make_unique<boost::regex>(rule.text, boost::regex::perl | boost::regex::icase)
                                  : nullptr);
    }
};

void BareMatchCalls(benchmark::State& state) {
    static Bare const bare;
    size_t i = 0;
    for (auto _ : state) {
        char const* reply = replies[i++ % replies.size()].c_str();
        int matched = 0;
        // Tries all 200 rules and does not stop at a match. For "Mailbox 77 full, try again later"
        // the count ends at 1.
        for (size_t r = 0; r < bare.rules.size(); ++r) {
            auto const& rule = bare.rules[r];
            // regex_match has to cover the whole reply, which is why the patterns end in ".*". The
            // first three kinds ignore case; the exact comparison does not.
            if (bare.regexes[r]) matched += boost::regex_match(reply, *bare.regexes[r]);
            else if (rule.type == "fnmatch") matched += fnmatch(rule.text.c_str(), reply, FNM_CASEFOLD) == 0;
            else if (rule.type == "substr") matched += strcasestr(reply, rule.text.c_str()) != nullptr;
            else matched += rule.text == reply;
        }
        benchmark::DoNotOptimize(matched);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareMatchCalls)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
