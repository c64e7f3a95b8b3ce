// One connection failure per iteration: the result built from a reply over a slot and
// classified (fatal, fallback), next to the same JSON object built with the bare JSON
// library calls (time formatting and address texts included, no classification).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <ctime>
#include <string>
#include "base/json/function.h"
#include "result/error.h"
#include "result/slot.h"

namespace {

// A slot with constant answers, so every iteration builds the same result. The addresses are
// members because from() and to() return references, which stay valid as long as the slot.
struct BenchSlot : Result::Slot {
    double now() const override { return 1704164645.75; }
    Tavolen::JSON::Value authentication() const override { return Tavolen::JSON::Value(); }
    uint64_t messages() const override { return 3; }
    uint64_t bytes() const override { return 1200; }
    uint64_t dataBytes() const override { return 0; }
    Tavolen::JSON::Value cipher() const override { return Tavolen::JSON::Value(); }
    Tavolen::JSON::Value certificate() const override { return Tavolen::JSON::Value(); }
    Tavolen::Dns::IpAddress const& from() const override { return local; }
    Tavolen::Dns::IpAddress const& to() const override { return remote; }
    Capacity::Flags flags() const override { return Capacity::Flags(); }
    Tavolen::Dns::IpAddress local{"192.0.2.1"};
    Tavolen::Dns::IpAddress remote{"198.51.100.25"};
};

// The first five characters are the status, then comes one space and the description.
// BareLibraryObject cuts at these fixed positions, so a status of another length needs other
// offsets there.
std::string const reply = "4.2.0 Greylisted, please try again later";

void ResultFailureClassified(benchmark::State& state) {
    BenchSlot slot;
    for (auto _ : state) {
        // The reply is passed as pointer and length, without its code, which is the separate
        // argument 451.
        Result::Failure failure(Result::State::rcptto, Result::Type::error, &slot, "mx.example.org", 451, reply.data(),
                                reply.size());
        // Passing both answers to DoNotOptimize() keeps the compiler from dropping the
        // classification as unused.
        benchmark::DoNotOptimize(failure.fatal());
        benchmark::DoNotOptimize(failure.fallback());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ResultFailureClassified);

void BareLibraryObject(benchmark::State& state) {
    namespace f = Tavolen::JSON::function;
    BenchSlot slot;
    for (auto _ : state) {
        fjson_object* object = f::new_object();
        f::object_add(object, "state", f::new_string("rcptto"));
        f::object_add(object, "result", f::new_string("error"));
        char time[32];
        // The cast drops the fraction .75, as the text has whole seconds only.
        std::time_t seconds = static_cast<std::time_t>(slot.now());
        std::tm parts;
        gmtime_r(&seconds, &parts);
        std::strftime(time, sizeof time, "%Y-%m-%d %H:%M:%S", &parts);
        f::object_add(object, "time", f::new_string(time));
        // Large enough for IPv6 text, so also for IPv4. The buffer is used again for the second
        // address, which relies on new_string() copying its argument.
        char address[INET6_ADDRSTRLEN];
        // AF_INET makes inet_ntop() read four bytes in network order from data(), so both slot
        // addresses have to be IPv4.
        inet_ntop(AF_INET, slot.local.data(), address, sizeof address);
        f::object_add(object, "from", f::new_string(address));
        inet_ntop(AF_INET, slot.remote.data(), address, sizeof address);
        f::object_add(object, "to", f::new_string(address));
        // The 3 here and the 1200 below repeat what BenchSlot returns from messages() and bytes();
        // they must change together.
        f::object_add(object, "messages", f::new_int64(3));
        fjson_object* sent = f::new_object();
        f::object_add(sent, "connection", f::new_int64(1200));
        f::object_add(object, "sent", sent);
        // Gives "4.2.0"; the description starts at index 6, past the space, with "Greylisted".
        f::object_add(object, "status", f::new_string_len(reply.data(), 5));
        f::object_add(object, "description", f::new_string_len(reply.data() + 6, int(reply.size() - 6)));
        f::object_add(object, "mta", f::new_string("mx.example.org"));
        f::object_add(object, "code", f::new_int64(451));
        benchmark::DoNotOptimize(object);
        // The members and the nested sent object were handed to object by object_add(), so this
        // one call releases the whole tree.
        f::put(object);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareLibraryObject);

} // namespace

BENCHMARK_MAIN();
