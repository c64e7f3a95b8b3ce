// Matching remote replies against flood responses: the list's match next to the same
// expression, shell-pattern and substring calls in a bare loop, from 1 and 8 threads.
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <cstdlib>
#include <stdlib.h>
#include <string.h>
#include <boost/regex.hpp>
#include <memory>
#include <string>
#include <vector>
#include "capacity/reduced.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "sql/core/rows.h"

namespace {

struct Pattern {
    char const* type;
    std::string text;
};

// 50 flood responses of mixed types, none of which matches the usual replies early
std::vector<Pattern> patterns() {
    std::vector<Pattern> list;
    char const* words[] = {"rate limit", "too many", "slow down", "try again later", "throttl", "exceeded", "deferred",
                           "temporarily", "busy",     "quota",    "reputation", "blocked",         "spam"};
    for (int i = 0; i < 50; ++i) {
        std::string word = std::string(words[i % 13]) + (i >= 13 ? " " + std::to_string(i) : "");
        switch (i % 3) {
        case 0: list.push_back({"regex", ".*" + word + ".*"}); break;
        case 1: list.push_back({"fnmatch", "*" + word + "*"}); break;
        default: list.push_back({"substr", word}); break;
        }
    }
    return list;
}

std::vector<std::string> const replies = {
    "2.0.0 Ok: queued as 4F2A31C0B2",
    "4.7.0 Try again later, closing connection. (EHLO) s7si123456qkj.1 - gsmtp",
    "4.2.1 The user you are trying to contact is receiving mail at a rate that prevents additional messages from being delivered",
    "5.1.1 <someone@example.org>: Recipient address rejected: User unknown in virtual mailbox table",
    "4.5.3 Too many recipients",
    "4.7.1 Greylisted, see http://postmaster.example.net/greylisting.html",
    "5.7.1 Service unavailable; client host [192.0.2.1] blocked using a block list",
    "4.4.2 Connection dropped due to timeout",
};

class List {
public:
    List() {
        char dir[] = "/tmp/capacity-bench-XXXXXX";
        if (!mkdtemp(dir)) abort();
        path_ = dir;
        Tavolen::Sql::Connection db{Tavolen::Sql::Dsn("sqlite://" + path_ + "/bench.db")};
        int id = 0;
        for (auto const& p : patterns()) {
            std::string text = "select '" + std::to_string(++id) + "' as id, '" + p.type + "' as type, '" + p.text + "' as pattern, 'n' as name";
            Tavolen::Sql::Rows rows(&db, text.data(), text.size());
            flood.append(*rows.begin());
        }
        for (auto const& p : patterns()) {
            if (std::string(p.type) == "regex") regexes.emplace_back(p.text, boost::regex::normal | boost::regex::icase);
            else regexes.emplace_back();
        }
    }
    ~List() {
        if (std::system(("rm -rf " + path_).c_str()) != 0) {}
    }

    Capacity::ReducedSettings flood;
    std::vector<boost::regex> regexes;  // same order as patterns(); empty for other types

private:
    std::string path_;
};

List& list() {
    static List instance;
    return instance;
}

void BM_ReducedSettingsMatch(benchmark::State& state) {
    auto const& flood = list().flood;
    std::size_t i = state.thread_index();
    std::size_t found = 0;
    for (auto _ : state) {
        found += flood.match(replies[i++ % replies.size()]) != nullptr;
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReducedSettingsMatch)->Threads(1)->Threads(8)->UseRealTime();

void BM_BareLoop(benchmark::State& state) {
    auto const all = patterns();
    auto const& regexes = list().regexes;
    std::size_t i = state.thread_index();
    std::size_t found = 0;
    for (auto _ : state) {
        std::string const& reply = replies[i++ % replies.size()];
        for (std::size_t p = 0; p < all.size(); ++p) {
            bool hit;
            switch (all[p].type[0]) {
            case 'r': hit = boost::regex_match(reply, regexes[p]); break;
            case 'f': hit = fnmatch(all[p].text.c_str(), reply.c_str(), FNM_CASEFOLD) == 0; break;
            default: hit = strcasestr(reply.c_str(), all[p].text.c_str()) != nullptr; break;
            }
            if (hit) {
                ++found;
                break;
            }
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareLoop)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
