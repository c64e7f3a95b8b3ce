// Encrypted and signed web-push requests per second: ours (a VAPID token and the
// aes128gcm body with a fresh ephemeral key and salt, as every push makes them) next to
// web-push's generateRequestDetails in Node for the same subscription and payload
// (tests/webpush/nodepeer.js; its packages in build/checks/webpush, see scripts/test.sh,
// or wherever NODE_PATH points).
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include "base/json/value.h"
#include "openssl/crypto/base64.h"
#include "openssl/crypto/ecdh.h"
#include "webpush/webpush.h"

namespace {

namespace WebPush = Tavolen::WebPush;

// a subscriber of our own making, in the browser's JSON form
std::string const& subscriptionJson() {
    static std::string const json = [] {
        Tavolen::OpenSSL::Ecdh receiver;
        std::string auth(16, '\x5a');
        return "{\"endpoint\":\"https://push.example.test/send/abcdef\",\"keys\":{\"p256dh\":\"" +
               Tavolen::OpenSSL::UrlSafeBase64::encode(receiver.publicKey()) + "\",\"auth\":\"" +
               Tavolen::OpenSSL::UrlSafeBase64::encode(auth) + "\"}}";
    }();
    return json;
}

std::string payload(std::size_t size) { return std::string(size, 'n'); }

void OursEncryptedAndSigned(benchmark::State& state) {
    std::string const& json = subscriptionJson();
    WebPush::Subscription subscription(Tavolen::JSON::parse(json.data(), json.size()));
    WebPush::Vapid key;
    std::string message = payload(std::size_t(state.range(0)));
    std::string body;
    for (auto _ : state) {
        WebPush::Authorization authorization(subscription.endpoint(), int64_t(std::time(nullptr)) + 86400, key);
        std::string head = WebPush::Call::request(subscription, message, authorization.str(), std::time(nullptr), &body);
        benchmark::DoNotOptimize(head.data());
        benchmark::DoNotOptimize(body.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void WebPushGenerateRequestDetails(benchmark::State& state) {
    char const* path = std::getenv("NODE_PATH");
    std::string modules = path ? path : POSTVANE_SOURCE_DIR "/build/checks/webpush/node_modules";
    std::string command = "NODE_PATH='" + modules + "' node " POSTVANE_SOURCE_DIR "/tests/webpush/nodepeer.js bench 2 '" +
                          subscriptionJson() + "' " + payload(std::size_t(state.range(0))) + " 2>/dev/null";
    double requests = 0, seconds = 0;
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        char line[256] = {0};
        bool ok = pipe && std::fgets(line, sizeof line, pipe);
        if (pipe) pclose(pipe);
        Tavolen::JSON::Value result = ok ? Tavolen::JSON::parse(line, 0) : Tavolen::JSON::Value();
        if (!result.contains("requests")) {
            state.SkipWithError("web-push not found (scripts/test.sh installs it, or set NODE_PATH)");
            return;
        }
        requests += double(result.get("requests").numeric());
        seconds += result.get("seconds").floating();
        state.SetIterationTime(result.get("seconds").floating());
    }
    state.counters["items_per_second"] = benchmark::Counter(seconds > 0 ? requests / seconds : 0);
}

} // namespace

BENCHMARK(OursEncryptedAndSigned)->Arg(100)->Arg(3993);
BENCHMARK(WebPushGenerateRequestDetails)->Arg(100)->Arg(3993)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
