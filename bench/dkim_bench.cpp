// DKIM signatures per second of a 5 KB and a 100 KB message with a 2048-bit key (header
// and body canonicalization, body hash, RSA signature, folding and prepending), next
// to a plain sign loop of the crypto library with the same key over the same message
// bytes (digest and RSA only): the difference is what canonicalization, the second
// hash and the header work cost on top of RSA.
#include <benchmark/benchmark.h>
#include <string>
#include "mail/dkim/signing.h"
#include "mail/dkim/verify.h"
#include "mime/object.h"
#include "openssl/signature.h"

using namespace Tavolen::Mime;

namespace {

DkimKey const& key() {
    static Tavolen::OpenSSL::PrivateKey const generated(2048);
    static DkimKey const instance(Tavolen::Dns::Hostname("example.test", false), "bench", generated.pem().c_str(),
                                  nullptr, false);
    return instance;
}

std::string message(std::size_t size) {
    std::string text =
        "From: Sender <sender@example.test>\r\nTo: a@example.test, b@example.test\r\nCc: c@example.test\r\n"
        "Subject: a message of some size\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\n"
        "Message-ID: <1234.5678@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Received: by relay.example.test\r\n\r\n";
    std::string line = "The quick brown fox jumps over the lazy dog,  and then  runs away again.   \r\n";
    while (text.size() < size) text += line;
    return text;
}

void DkimSign(benchmark::State& state) {
    std::string text = message(std::size_t(state.range(0)));
    Canonicalization canonicalization(state.range(1) ? "relaxed/relaxed" : "simple/simple");
    for (auto _ : state) {
        Object object(text.data(), text.size());
        if (!object.sign(Capabilities::standard(), key(), 0, false, canonicalization)) state.SkipWithError("sign");
        benchmark::DoNotOptimize(object.header().size());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

void PlainRsaSign(benchmark::State& state) {
    std::string text = message(std::size_t(state.range(0)));
    for (auto _ : state) {
        Tavolen::OpenSSL::Signature signature(key(), text.data(), text.size(), "sha256");
        benchmark::DoNotOptimize(signature.signature().data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

} // namespace

BENCHMARK(DkimSign)->ArgNames({"bytes", "relaxed"})->Args({5000, 0})->Args({5000, 1})->Args({100000, 0})->Args({100000, 1});
BENCHMARK(PlainRsaSign)->ArgNames({"bytes"})->Arg(5000)->Arg(100000);

namespace {

// verifications per second of a 10 KB message with one 2048-bit signature (key given, no
// DNS), next to a plain verify loop of the crypto library over the same bytes
std::string signedMessage() {
    std::string text = message(10000);
    Object object(text.data(), text.size());
    object.sign(Capabilities::standard(), key(), 0, false, Canonicalization("relaxed/relaxed"));
    return object.str(true);
}

void DkimVerify(benchmark::State& state) {
    std::string text = signedMessage();
    Tavolen::OpenSSL::PublicKey publicKey(key());
    for (auto _ : state) {
        Object object(text.data(), text.size());
        DkimSignatures signatures(object);
        DkimStatus status(&signatures[0]);
        if (status.initialize(object, signatures[0], publicKey, false) != Status::pass) state.SkipWithError("verify");
    }
    state.SetItemsProcessed(state.iterations());
}

void PlainRsaVerify(benchmark::State& state) {
    std::string text = message(10000);
    Tavolen::OpenSSL::Signature made(key(), text.data(), text.size(), "sha256");
    Tavolen::OpenSSL::PublicKey publicKey(key());
    for (auto _ : state) {
        Tavolen::OpenSSL::Signature check(publicKey, made.signature().data(), made.signature().size(), "sha256");
        if (!check.verify(text)) state.SkipWithError("verify");
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(DkimVerify);
BENCHMARK(PlainRsaVerify);

BENCHMARK_MAIN();
