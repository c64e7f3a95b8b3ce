// DKIM signatures per second of a 5 KB and a 100 KB message with a 2048-bit key (header
// and body canonicalization, body hash, RSA signature, folding and prepending), next
// to a plain sign loop of the crypto library with the same key over the same message
// bytes (digest and RSA only): the difference is what canonicalization, the second
// hash and the header work cost on top of RSA. Verification of 100 KB with 1 and 10
// signatures next to one SHA-256 pass over the body; body canonicalization next to memcpy.
#include <benchmark/benchmark.h>
#include <cstring>
#include <string>
#include "mail/dkim/signing.h"
#include "mail/dkim/verify.h"
#include "mime/object.h"
#include "openssl/crypto/signature.h"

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

namespace {

// A 100 KB message with 1 or 10 signatures (relaxed, same body, ten selectors of one
// key) verified as the server does: every signature, the body canonicalized and hashed
// once for all; next to one SHA-256 pass over the body bytes.
std::string signedMany(int count) {
    std::string text = message(100000);
    Object object(text.data(), text.size());
    for (int i = 0; i < count; ++i) {
        DkimKey selector(Tavolen::Dns::Hostname("example.test", false), ("s" + std::to_string(i)).c_str(),
                         key().pem().c_str(), nullptr, false);
        object.sign(Capabilities::standard(), selector, 0, false, Canonicalization("relaxed/relaxed"));
    }
    return object.str(true);
}

void DkimVerifyMany(benchmark::State& state) {
    std::string text = signedMany(int(state.range(0)));
    Tavolen::OpenSSL::PublicKey publicKey(key());
    for (auto _ : state) {
        Object object(text.data(), text.size());
        DkimSignatures signatures(object);
        BodyHashes bodies(object.body());
        for (std::size_t i = 0; i < signatures.size(); ++i) {
            DkimStatus status(&signatures[i]);
            status.bodies(&bodies);
            if (status.initialize(object, signatures[i], publicKey, false) != Status::pass)
                state.SkipWithError("verify");
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

void Sha256Body(benchmark::State& state) {
    std::string text = message(100000);
    std::string body = text.substr(text.find("\r\n\r\n") + 4);
    for (auto _ : state) benchmark::DoNotOptimize(digest("sha256", body.data(), body.size()));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(body.size()));
}

// relaxed and simple body canonicalization of a 1 MB body, next to copying it
void CanonicalBody(benchmark::State& state) {
    std::string text = message(1000000);
    Object object(text.data(), text.size());
    std::size_t size = object.body().size();
    for (auto _ : state) {
        CanonicalizedBody body(Capabilities::standard(), object.body(), state.range(0) == 0);
        benchmark::DoNotOptimize(body.size());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

void Memcpy(benchmark::State& state) {
    std::string text = message(1000000);
    std::string copy(text.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), text.data(), text.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

} // namespace

BENCHMARK(DkimVerifyMany)->ArgNames({"signatures"})->Arg(1)->Arg(10);
BENCHMARK(Sha256Body);
BENCHMARK(CanonicalBody)->ArgNames({"simple"})->Arg(0)->Arg(1);
BENCHMARK(Memcpy);

BENCHMARK_MAIN();
