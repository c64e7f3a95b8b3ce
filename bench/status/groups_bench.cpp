// Domain groups: 10k resolved domains grouped by the registry (with and without 100
// configured MX-pattern and 100 IP-range groups to walk first); 10k domains resolved
// against a private dnsmasq and grouped, next to the bare resolver's mxips for the same
// names (set PV_GROUPSDNS to the server's address, e.g. after
// tests/fixtures/groupsdns.sh start DIR); and a group's 100 response patterns matched
// from 8 threads while the list is swapped, next to no swaps.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "database/tables.h"
#include "dns/resolver/ipaddress.h"
#include "dns/core/message.h"
#include "dns/resolver/resolver.h"
#include "dns/resolver/resources.h"
#include "local/iprangegroups.h"
#include "local/mxpatterngroups.h"
#include "responses/matches.h"
#include "responses/settings.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "status/core/clock.h"
#include "status/groups/domaingroups.h"
#include "status/core/errors.h"
#include "status/groups/patterns.h"

namespace {

using Tavolen::Dns::Hostname;

// a configuration database in a temporary SQLite file, removed when done
class Database_ {
public:
    // mkdtemp replaces the X's inside directory_ itself, so the file path can be put together only
    // afterwards. The tables are created through the same DSN before the connection is opened, so
    // db finds the schema in place.
    Database_() {
        if (!mkdtemp(directory_)) throw std::runtime_error("no temporary directory");
        file_ = std::string(directory_) + "/config.db";
        Tavolen::Sql::Dsn dsn("sqlite://" + file_);
        Database::Tables(dsn).create();
        db = std::make_unique<Tavolen::Sql::Connection>(dsn);
    }
    ~Database_() {
        // The connection is closed before its file is unlinked, and the file goes before the
        // directory because rmdir removes only an empty one.
        db.reset();
        unlink(file_.c_str());
        rmdir(directory_);
    }
    std::unique_ptr<Tavolen::Sql::Connection> db;

private:
    char directory_[40] = "/tmp/pv-groups-bench-XXXXXX";
    std::string file_;
};

// a group that keeps what the registry asks of it and nothing more
class Group : public Status::GroupNode {
public:
    Group(Status::Clock const* clock, Identifier::ExpirableDomain domain) : clock_(clock), domain_(std::move(domain)) {}
    Hostname name() const override { return Hostname(); }
    Identifier::ExpirableDomain const& identifier() const override { return domain_; }
    bool holds(Hostname const&) const override { return false; }
    void refresh(Local::Pauses const&) override {}
    void refresh(Capacity::Settings const&) override {}
    void refresh(Local::Errors const&) override {}
    void refresh(Responses::Settings const&) override {}
    void onExpired() override {}
    void release(bool) override {}
    void release(Status::Tag const&) override {}
    void catchup(Status::Watcher*, bool) override {}
    void catchup(Status::Watcher*, Status::Tag const&, bool) override {}
    Status::ExtWatcher const* watchers() const override { return nullptr; }
    Status::Errors const& blocks() const override { return blocks_; }
    void cleanup() override {}
    bool used() const override { return true; }
    // Takes in the other domain's addresses first and then reads the expiry, so the second test
    // sees the merged state. It returns true only if the addresses were accepted and have not run
    // out; an expiry equal to the current time still counts as valid.
    bool update(Identifier::ExpirableDomain const& other) override {
        double now = clock_->now();
        return domain_.ips.update(other.ips, now) && domain_.ips.expire() >= now;
    }
    void split(Status::GroupNode*) override {}
    std::size_t domains(std::function<void(Status::GroupMember const*)> const&) const override { return 0; }

private:
    // Borrowed from the Tree that made the group, so the Tree has to outlive its groups. Both
    // users of Tree declare it ahead of their registry, which is therefore destroyed first.
    Status::Clock const* clock_;
    Identifier::ExpirableDomain domain_;
    Status::Errors blocks_;
};

// Makes the groups the registry asks for and lends them its clock. With a loop the clock is tied
// to that loop; without one it is set to 1000000.0, the same time domains() gives its addresses,
// so those are still fresh when they are grouped.
class Tree : public Status::GroupsTree {
public:
    explicit Tree(Tavolen::Event::Loop* loop = nullptr) : clock_(loop) {
        if (!loop) clock_.set(1000000.0);
    }
    Status::Clock const* clock() const override { return &clock_; }
    std::unique_ptr<Status::GroupNode> group(Hostname const&, Identifier::ExpirableDomain const& domain,
                                             Status::GroupOwner*) override {
        return std::make_unique<Group>(&clock_, domain);
    }
    // A domain whose lookup failed gets a group with an empty identifier; the error itself is not
    // kept.
    std::unique_ptr<Status::GroupNode> group(Hostname const&, Tavolen::Dns::Error) override {
        return std::make_unique<Group>(&clock_, Identifier::ExpirableDomain());
    }

private:
    Status::Clock clock_;
};

// an MX answer in wire form: one record per host
Tavolen::Dns::MxRecords answer(std::vector<std::string> const& hosts) {
    // A 12-byte DNS header: no questions, and as many answers as there are hosts. The count is
    // written into a single byte, so the list must stay below 256 hosts.
    std::vector<unsigned char> out = {0, 1, 0x81, 0x80, 0, 0, 0, static_cast<unsigned char>(hosts.size()), 0, 0, 0, 0};
    // Appends a name to out as length-prefixed labels closed by a zero byte: "example.com" becomes
    // 7 "example" 3 "com" 0. At the last label dot is set to the text's end, so start moves past
    // it and the loop stops.
    auto name = [&](std::string const& text) {
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t dot = text.find('.', start);
            if (dot == std::string::npos) dot = text.size();
            out.push_back(static_cast<unsigned char>(dot - start));
            out.insert(out.end(), text.begin() + long(start), text.begin() + long(dot));
            start = dot + 1;
        }
        out.push_back(0);
    };
    int preference = 10;
    for (auto const& host : hosts) {
        name("example.com");
        // Type 15 (MX), class 1 (IN) and a four-byte TTL, where 1 * 256 + 44 gives 300 seconds,
        // the same lifetime the addresses get in domains().
        out.insert(out.end(), {0, 15, 0, 1, 0, 0, 1, 44});
        std::vector<unsigned char> data = {0, static_cast<unsigned char>(preference)};
        // The lambda can write only to out, so the buffers trade places while the host name is
        // encoded and then trade back. This collects the record data separately, because its
        // length has to be written before it. For mx1.provider0.com that is 2 bytes of preference
        // and 19 of name, so 21.
        std::swap(out, data);
        name(host);
        std::swap(out, data);
        out.push_back(0);
        out.push_back(static_cast<unsigned char>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
        // Hosts are ranked 10, 20, 30 and so on in list order. The preference is written as one
        // byte, which holds for up to 25 hosts (250).
        preference += 10;
    }
    DNS::Response response(out.data(), out.size());
    return Tavolen::Dns::MxRecords(response);
}

struct Resolved {
    Hostname name;
    Identifier::MX mx;
    Identifier::Ips ips;
};

// 10k domains over 1000 server sets of two hosts with two addresses each
std::vector<Resolved> const& domains() {
    // Built on the first call and kept, so both variants of the benchmark group the same data and
    // building it stays outside the timed loop.
    static std::vector<Resolved> const made = [] {
        std::vector<Resolved> out;
        for (int set = 0; set < 1000; ++set) {
            std::string a = "mx1.provider" + std::to_string(set) + ".com";
            std::string b = "mx2.provider" + std::to_string(set) + ".com";
            auto records = answer({a, b});
            Identifier::MX mx(records);
            Tavolen::Dns::IpAddresses first, second;
            first.append(DNS::Ip(("198.18." + std::to_string(set / 250) + "." + std::to_string(set % 250)).c_str()), 300);
            second.append(DNS::Ip(("198.19." + std::to_string(set / 250) + "." + std::to_string(set % 250)).c_str()), 300);
            Identifier::Ips ips;
            ips.add(Hostname(a.c_str(), false), records, mx, first, 1000000.0);
            ips.add(Hostname(b.c_str(), false), records, mx, second, 1000000.0);
            // Ten domains share copies of one set's MX and addresses, which makes 10000 domains
            // with only 1000 distinct server sets.
            for (int d = 0; d < 10; ++d) {
                std::string domain = "d" + std::to_string(d) + "-" + std::to_string(set) + ".com";
                out.push_back({Hostname(domain.c_str(), false), mx, ips});
            }
        }
        return out;
    }();
    return made;
}

void GroupResolvedDomains(benchmark::State& state) {
    auto const& all = domains();
    Database_ config;
    if (state.range(0)) {
        for (int i = 1; i <= 100; ++i) {
            std::string id = std::to_string(i);
            config.db->query("insert into mx_pattern_groups (id, name) values (" + id + ", 'g" + id + "')");
            config.db->query("insert into mx_patterns (group_id, pattern) values (" + id + ", 'mx*.configured" + id +
                             ".net')");
            config.db->query("insert into ip_range_groups (id, name) values (" + id + ", 'r" + id + "')");
            config.db->query("insert into ip_ranges (group_id, iprange) values (" + id + ", '10." + id + ".0.0/16')");
        }
    }
    Local::MxPatternGroups patterns(config.db.get());
    Local::IpRangeGroups ranges(config.db.get());
    for (auto _ : state) {
        // A new tree and registry for each iteration, so grouping starts from nothing each time.
        // Loading the configured groups and destroying the registry are part of the measured time.
        Tree tree;
        Status::DomainGroups groups(&tree);
        groups.refresh(patterns);
        groups.refresh(ranges);
        for (auto const& domain : all) benchmark::DoNotOptimize(groups.get(domain.name, domain.mx, domain.ips));
    }
    state.SetItemsProcessed(state.iterations() * int64_t(all.size()));
}
BENCHMARK(GroupResolvedDomains)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 10k lookups against the private name server, at most 200 in flight
class Lookups : public Tavolen::Dns::Handler, public Tavolen::Event::TimerHandler {
public:
    Lookups(char const* server, bool bare) : bare_(bare) {
        resolver_.nameservers({DNS::Ip(server)});
        resolver_.timeout(2.0);
        resolver_.attempts(2);
    }
    // returns the number of domains grouped (or answered, for the bare lookups)
    std::size_t run(std::size_t count) {
        // A fresh registry for each run, so groups from the previous run are not found again. The
        // resolver and its loop are kept from run to run.
        groups_ = std::make_unique<Status::DomainGroups>(&tree_);
        total_ = count;
        started_ = finished_ = 0;
        while (started_ < total_ && inflight() < 200) start();
        // Ends the run after 60 seconds if answers stay away; run() then returns the smaller
        // number that did finish.
        Tavolen::Event::TimerWatcher guard(&loop_, this, 60.0);
        loop_.run();
        return finished_;
    }
    void onExpired() override { loop_.stop(); }

    void onResolved(char const* name, Tavolen::Dns::MxIpAddresses&&) override { done(name); }
    void onResolved(char const* name, Tavolen::Dns::MxRecords&& records) override {
        auto& job = jobs_.at(name);
        job.records = std::move(records);
        job.mx = Identifier::MX(job.records);
        for (auto const& record : job.records) {
            // A record without a usable target starts no address lookup. If no record has one,
            // pending is still 0 below and the domain is grouped at once without addresses.
            if (!record.target() || !*record.target()) continue;
            ++job.pending;
            hosts_.emplace(record.target(), name);
            resolver_.ips(record.target(), 0, this);
        }
        if (job.pending == 0) group(name);
    }
    void onResolved(char const* host, Tavolen::Dns::IpAddresses&& addresses) override {
        auto it = hosts_.find(host);
        // The domain name is copied because erasing the entry destroys the string it refers to.
        // One entry goes per answer, so a host shared by several domains keeps an entry for each
        // lookup still open.
        std::string name = it->second;
        hosts_.erase(it);
        auto& job = jobs_.at(name);
        job.ips.add(Hostname(host, false), job.records, job.mx, addresses, tree_.clock()->now());
        if (--job.pending == 0) group(name);
    }
    void onError(char const* name, Tavolen::Dns::Error error, char const*) override {
        // MX and address lookups fail through the same callback; a name found in hosts_ is taken
        // as an address lookup. Its failure only lowers the count, and the domain is grouped with
        // the addresses that did arrive once nothing is pending.
        auto host = hosts_.find(name);
        if (host != hosts_.end()) {
            std::string domain = host->second;
            hosts_.erase(host);
            if (--jobs_.at(domain).pending == 0) group(domain);
            return;
        }
        if (bare_ || error != Tavolen::Dns::NoRecords) {
            done(name);
            return;
        }
        // A domain without MX records is its own mail host, so its own address is looked up. The
        // entry maps the name to itself, which lets the answer take the same path as that of an MX
        // host; the job's records and MX stay empty.
        auto& job = jobs_.at(name);
        ++job.pending;
        hosts_.emplace(name, name);
        resolver_.ips(name, 0, this);
    }

private:
    struct Job {
        Tavolen::Dns::MxRecords records;
        Identifier::MX mx;
        Identifier::Ips ips;
        // Address lookups still open for this domain; the one that brings it to 0 triggers the
        // grouping.
        int pending = 0;
    };
    static char const* name(std::size_t i) {
        static char const* const names[] = {"same1.test", "same2.test", "pat1.test", "pat2.test", "nomx.test",
                                            "half.test"};
        return names[i % 6];
    }
    // Names waiting in queued_ count as in flight too, because start() raises started_ before it
    // decides whether to wait.
    std::size_t inflight() const { return started_ - finished_; }
    void start() {
        char const* domain = name(started_++);
        // one job per name at a time: the same name waits for its turn
        if (bare_) {
            resolver_.mxips(domain, this);
            return;
        }
        if (jobs_.count(domain)) {
            queued_.push_back(domain);
            return;
        }
        // The entry has to exist before the lookup starts, since the callbacks fetch it with at(),
        // which throws for a missing name.
        jobs_[domain];
        resolver_.mxrecords(domain, this);
    }
    // Hands the collected result to the registry, drops the job and lets the first waiting request
    // for the same name begin. Callers pass a string of their own rather than the key in jobs_,
    // because the erase would destroy that key while name is still in use.
    void group(std::string const& name) {
        auto& job = jobs_.at(name);
        benchmark::DoNotOptimize(groups_->get(Hostname(name.c_str(), false), job.mx, job.ips));
        jobs_.erase(name);
        done(name.c_str());
        for (auto it = queued_.begin(); it != queued_.end(); ++it) {
            if (name != *it) continue;
            queued_.erase(it);
            jobs_[name];
            resolver_.mxrecords(name.c_str(), this);
            // The erase has invalidated the iterator, so the loop must end here; one waiting
            // request is released per finished job.
            break;
        }
    }
    void done(char const*) {
        // Each finished lookup starts one more, which holds the number in flight at 200 until all
        // have been started. The last one stops the loop and so lets run() return.
        ++finished_;
        if (finished_ == total_) {
            loop_.stop();
            return;
        }
        if (started_ < total_) start();
    }

    bool bare_;
    // Declared ahead of the resolver and the tree, which both take its address, so it is built
    // before them and destroyed after them.
    Tavolen::Event::ThreadLoop loop_;
    Tavolen::Dns::Resolver resolver_{&loop_, false};
    Tree tree_{&loop_};
    std::unique_ptr<Status::DomainGroups> groups_;
    std::map<std::string, Job> jobs_;
    std::multimap<std::string, std::string> hosts_;
    std::list<std::string> queued_;
    std::size_t total_ = 0, started_ = 0, finished_ = 0;
};

void ResolveAndGroup(benchmark::State& state) {
    char const* server = std::getenv("PV_GROUPSDNS");
    if (!server) {
        state.SkipWithError("PV_GROUPSDNS is not set");
        return;
    }
    Lookups lookups(server, state.range(0) == 1);
    std::size_t finished = 0;
    for (auto _ : state) finished += lookups.run(10000);
    // Counts the lookups that finished, not the number requested, so a run cut short by the guard
    // timer does not raise the reported rate.
    state.SetItemsProcessed(int64_t(finished));
}
BENCHMARK(ResolveAndGroup)->Arg(0)->Arg(1)->ArgName("bare")->Unit(benchmark::kMillisecond)->UseRealTime();

// the response rules: 100 substring and wildcard patterns, none matching the reply
std::shared_ptr<Responses::Settings const> const& rules(int variant) {
    // Filled on first use without a lock. The benchmark therefore loads both variants from one
    // thread before the swapping thread starts, which from then on only reads them.
    static std::shared_ptr<Responses::Settings const> loaded[2];
    if (!loaded[variant]) {
        // The temporary database is deleted at the end of this block, while the loaded settings
        // live on. Rule 1 of variant 0 is the wildcard "*full 10*" and rule 2 the substring "quota
        // 20*". The reply has a comma after "full" and no "quota", so no rule fits it.
        Database_ config;
        for (int i = 1; i <= 100; ++i)
            config.db->query("insert into response_patterns (id, domain, localip, pattern, name, type, priority) values (" +
                             std::to_string(i) + ", '', '', '" + (i % 2 ? "*full " : "quota ") + std::to_string(i) +
                             std::to_string(variant) + "*', '', '" + (i % 2 ? "fnmatch" : "substr") + "', 0)");
        loaded[variant] = std::make_shared<Responses::Settings const>(config.db.get());
    }
    return loaded[variant];
}

class NoDomains : public Status::GroupDomains {
public:
    bool holds(Hostname const&) const override { return false; }
};

// Patterns receives a pointer to this object, so it is declared first and outlives them.
NoDomains const members;
std::unique_ptr<Status::Patterns> patterns;
std::atomic<bool> swapping{false};
std::thread swapper;
std::atomic<long> swaps{0};

void MatchGroupPatterns(benchmark::State& state) {
    // Thread 0 alone sets up and tears down. The library holds all threads at the start of the
    // timed loop and again at its end, so the others see the finished patterns and have stopped
    // matching before the cleanup begins.
    if (state.thread_index() == 0) {
        patterns = std::make_unique<Status::Patterns>(rules(0), &members);
        rules(1);
        swaps = 0;
        if (state.range(0)) {
            // Set before the thread is created; otherwise its loop could see false and end without
            // a single swap.
            swapping = true;
            swapper = std::thread([] {
                for (long i = 0; swapping.load(); ++i) {
                    patterns->refresh(*rules(int(i % 2)));
                    ++swaps;
                }
            });
        }
    }
    Tavolen::Dns::IpAddress local("192.0.2.1");
    for (auto _ : state) benchmark::DoNotOptimize(patterns->match(local, "452 4.2.2 Mailbox full, try again later"));
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // Joinable only in the swapping variant. The flag has to be cleared before the join, or
        // the thread would never end, and a thread object still joinable when destroyed or
        // assigned to would terminate the program.
        if (swapper.joinable()) {
            swapping = false;
            swapper.join();
        }
        // The library adds up counters over the threads, so only one of them reports the total;
        // after the join the number no longer changes.
        state.counters["swaps"] = double(swaps.load());
    }
}
BENCHMARK(MatchGroupPatterns)->Arg(0)->Arg(1)->ArgName("swapping")->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
