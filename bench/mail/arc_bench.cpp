// ARC per second with 2048-bit keys and key records given in memory (no DNS):
// - validating a 3-set chain (parse, ordering, body hash, one message signature and
//   three seals) next to the same four RSA verifications done directly on the signed
//   data with the crypto library;
// - sealing a message without chain and one with a 2-set chain (which validates the
//   chain first) next to two plain RSA signatures over the same message bytes.
#include <benchmark/benchmark.h>
#include <string>
#include <vector>
#include "keyrecords.h"
#include "mail/dkim/arc.h"
#include "mime/header.h"
#include "mime/object.h"
#include "openssl/crypto/base64.h"
#include "openssl/crypto/signature.h"

using namespace Tavolen;
using namespace Tavolen::Mime;

namespace {

OpenSSL::PrivateKey const& privateKey() {
    static OpenSSL::PrivateKey const* key = new OpenSSL::PrivateKey(2048);
    return *key;
}

DkimKey const& key() {
    static DkimKey const* instance =
        new DkimKey(Dns::Hostname("example.test", false), "bench", privateKey().pem().c_str(), nullptr, false);
    return *instance;
}

std::string message() {
    std::string text =
        "Authentication-Results: mx.example.test; spf=pass smtp.mailfrom=sender@example.test; dkim=pass\r\n"
        "From: Sender <sender@example.test>\r\nTo: a@example.test, b@example.test\r\n"
        "Subject: a message of some size\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\n"
        "Message-ID: <1234.5678@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Received: by relay.example.test\r\n\r\n";
    std::string line = "The quick brown fox jumps over the lazy dog,  and then  runs away again.   \r\n";
    while (text.size() < 5000) text += line;
    return text;
}

ArcPublicKeys keysFor(ArcSignatures const& chain) {
    ArcPublicKeys keys;
    keys.require(chain);
    for (auto const& pair : keys.pending)
        if (!pair.domain.empty()) keys.records.emplace(pair, Testing::keyRecords({Testing::keyRecord(privateKey())}));
    keys.pending.clear();
    return keys;
}

// the message sealed n times, each hop adding its results on top
std::string sealed(int n) {
    std::string text = message();
    for (int i = 0; i < n; ++i) {
        if (i > 0) text = "Authentication-Results: mx.example.test; arc=pass\r\n" + text;
        Object object(text.data(), text.size());
        ArcSignatures chain(object);
        ArcPublicKeys keys = keysFor(chain);
        AuthenticationResultsList found(object.header(), "mx.example.test", true);
        if (!object.resign(Capabilities::standard(), chain, keys, key(), found[0], 0, false)) return "";
        text = object.str(true);
    }
    return text;
}

void ArcValidate3(benchmark::State& state) {
    std::string text = sealed(3);
    Object first(text.data(), text.size());
    ArcSignatures firstChain(first);
    ArcPublicKeys keys = keysFor(firstChain);
    for (auto _ : state) {
        Object object(text.data(), text.size());
        ArcSignatures chain(object);
        ArcStatus status(object, chain, keys);
        if (status.result() != cvpass) state.SkipWithError(status.reason().c_str());
    }
    state.SetItemsProcessed(state.iterations());
}

// the four signatures of the 3-set chain checked over their signed data, nothing else
void PlainRsaVerify4(benchmark::State& state) {
    std::string text = sealed(3);
    Object object(text.data(), text.size());
    ArcSignatures chain(object);
    std::vector<std::string> data, signatures;
    auto decoded = [](std::string const& b) {
        std::string clean;
        for (char c : b)
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean.push_back(c);
        return OpenSSL::Base64::decode(clean);
    };
    for (auto const& seal : chain.seals()) {
        data.push_back(ArcSealStatus::data(*chain.order(), seal));
        signatures.push_back(decoded(seal.signature()));
    }
    // the message signature: the same amount of data as its canonical header lines
    data.push_back(data.back());
    signatures.push_back(signatures.back());
    OpenSSL::PublicKey publicKey(privateKey());
    for (auto _ : state) {
        for (std::size_t i = 0; i < data.size(); ++i) {
            OpenSSL::Signature check(publicKey, signatures[i].data(), signatures[i].size(), "sha256");
            benchmark::DoNotOptimize(check.verify(data[i]));
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void ArcSeal(benchmark::State& state) {
    std::string text = state.range(0) ? "Authentication-Results: mx.example.test; arc=pass\r\n" + sealed(2) : message();
    Object first(text.data(), text.size());
    ArcSignatures firstChain(first);
    ArcPublicKeys keys = keysFor(firstChain);
    for (auto _ : state) {
        Object object(text.data(), text.size());
        ArcSignatures chain(object);
        AuthenticationResultsList found(object.header(), "mx.example.test", true);
        if (!object.resign(Capabilities::standard(), chain, keys, key(), found[0], 0, false)) state.SkipWithError("seal");
    }
    state.SetItemsProcessed(state.iterations());
}

void PlainRsaSign2(benchmark::State& state) {
    std::string text = message();
    for (auto _ : state) {
        OpenSSL::Signature one(key(), text.data(), text.size(), "sha256");
        OpenSSL::Signature two(key(), text.data(), 1000, "sha256");
        benchmark::DoNotOptimize(one.signature().data());
        benchmark::DoNotOptimize(two.signature().data());
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(ArcValidate3);
BENCHMARK(PlainRsaVerify4);
BENCHMARK(ArcSeal)->ArgNames({"chain"})->Arg(0)->Arg(1);
BENCHMARK(PlainRsaSign2);
BENCHMARK_MAIN();
