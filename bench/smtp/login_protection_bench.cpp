// The login protection's `add` from eight threads over 10 000 addresses (every thread
// walks all of them, so each address is looked up by every thread and made by one),
// next to a std::map under a std::shared_mutex doing the same in the same run: the
// look-up under the shared lock with atomic counters, the insertion under the
// exclusive one, the same clock.
#include <benchmark/benchmark.h>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "dns/core/ip.h"
#include "smtp/login/suspectedips.h"

namespace {

// Compares two ways of counting login attempts per address when several threads share one table.
// Setup hooks build a fresh object in a global pointer before a run's threads start, and teardown
// hooks drop it after they end, so the pointers themselves need no lock. In between, each thread
// walks the shared address list in a circle from its own starting point and calls add.
constexpr int addressCount = 10000;

std::vector<DNS::Ip> const& addresses() {
    static std::vector<DNS::Ip> const list = [] {
        std::vector<DNS::Ip> out;
        for (int i = 0; i < addressCount; ++i) {
            // every fifth one IPv6
            std::string text = i % 5 == 0 ? "2001:db8::" + std::to_string(i)
                                           : "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                                                 "." + std::to_string(i % 256);
            out.emplace_back(text.c_str());
        }
        return out;
    }();
    return list;
}

double current() { return Tavolen::Event::MainLoop::time(); }

// the plain alternative
class Guarded {
public:
    // The fields are atomic because threads change them while holding only the shared lock.
    // Atomics can't be copied or moved, so the map has to construct a record in place.
    struct Record {
        Record(double last, std::uint64_t failures) : failures(failures), last(last) {}
        std::atomic<std::uint64_t> attempts{0};
        std::atomic<std::uint64_t> failures;
        std::atomic<double> last;
        // add creates records with 0 failures and nothing raises that, so this benchmark sees a
        // delay of 0.
        double delay() const { return failures.load() == 0 ? 0 : 2; }
    };

    // Known addresses need just the shared lock; a miss goes on to the exclusive one. The time is
    // read before locking, so it doesn't include the wait.
    double add(DNS::Ip const& address) {
        double const now = current();
        {
            std::shared_lock lock(mutex_);
            auto found = records_.find(address);
            if (found != records_.end()) {
                found->second.attempts.fetch_add(1);
                found->second.last.store(now);
                return now + found->second.delay();
            }
        }
        // The inner block has released the shared lock by now; a std::shared_mutex can't be
        // upgraded, and asking for exclusive access while still holding it would deadlock.
        std::unique_lock lock(mutex_);
        // Another thread may have inserted the address between the two locks. try_emplace then
        // returns that record, so two threads missing together leave one record with 2 attempts.
        Record& record = records_.try_emplace(address, now, 0).first->second;
        record.attempts.fetch_add(1);
        record.last.store(now);
        return now + record.delay();
    }

private:
    std::shared_mutex mutex_;
    std::map<DNS::Ip, Record> records_;
};

// Lives until the program exits, so it outlasts every protection that dropProtection resets after
// a run.
Tavolen::Event::ThreadLoop* loop() {
    static Tavolen::Event::ThreadLoop instance;
    return &instance;
}

std::unique_ptr<Smtp::SuspectedIps> protection;
std::unique_ptr<Guarded> guarded;

void makeProtection(benchmark::State const&) {
    addresses();
    protection = std::make_unique<Smtp::SuspectedIps>(loop(), true, &current);
}
void dropProtection(benchmark::State const&) { protection.reset(); }
void makeGuarded(benchmark::State const&) {
    addresses();
    guarded = std::make_unique<Guarded>();
}
void dropGuarded(benchmark::State const&) { guarded.reset(); }

void ProtectionAdd(benchmark::State& state) {
    auto const& list = addresses();
    // Spreads the threads evenly: with eight of them, thread 3 starts at 3 * 10000 / 8 = 3750.
    // Multiplying first keeps the division from rounding the offset to 0.
    std::size_t at = std::size_t(state.thread_index()) * addressCount / std::size_t(state.threads());
    for (auto _ : state) {
        benchmark::DoNotOptimize(protection->add(list[at]));
        if (++at == list.size()) at = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void SharedMutexMapAdd(benchmark::State& state) {
    auto const& list = addresses();
    std::size_t at = std::size_t(state.thread_index()) * addressCount / std::size_t(state.threads());
    for (auto _ : state) {
        benchmark::DoNotOptimize(guarded->add(list[at]));
        if (++at == list.size()) at = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// One thread shows the cost without contention, eight the cost with it. Real time is used so that
// waiting for a lock counts.
BENCHMARK(ProtectionAdd)->Setup(makeProtection)->Teardown(dropProtection)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(SharedMutexMapAdd)->Setup(makeGuarded)->Teardown(dropGuarded)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
