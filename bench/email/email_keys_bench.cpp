// Reading one "dkim" entry of a message with a 2048-bit key, as every delivery attempt
// does (PEM parse, consistency check, trial signature, and the entry's other members),
// next to the same three steps called on the crypto library directly.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <string>
#include "base/json/value.h"
#include "email/message/dkimkeys.h"
#include "openssl/crypto/keys.h"

namespace {

// Generated on the first call and kept for the rest of the process, so both benchmarks work on the
// same key. Each calls it before its timed loop, which leaves the key generation out of the
// figures.
std::string const& pem() {
    static std::string const text = Tavolen::OpenSSL::PrivateKey(2048).pem();
    return text;
}

void DkimEntry(benchmark::State& state) {
    Tavolen::JSON::Value entry(fjson_type_object);
    entry.set("domain", Tavolen::JSON::Value("example.com"));
    entry.set("selector", Tavolen::JSON::Value("s2048"));
    entry.set("key", Tavolen::JSON::Value(pem()));
    entry.set("headers", Tavolen::JSON::Parsed(R"(["List-Id"])").value());
    entry.set("protocols", Tavolen::JSON::Parsed(R"(["dkim", "arc"])").value());
    for (auto _ : state) {
        // Constructed and destroyed within each iteration, so the time covers giving the object up
        // as well as reading the entry.
        DKIM::FromJson key(entry);
        benchmark::DoNotOptimize(key.dkim());
    }
    state.SetItemsProcessed(state.iterations());
}

void CryptoLibrary(benchmark::State& state) {
    std::string const& text = pem();
    for (auto _ : state) {
        // The BIO reads the text in place without copying it, so the text must outlive it; the
        // static string does.
        BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key, nullptr);
        // SkipWithError marks the run as failed but does not leave the loop body, so the frees
        // further down still run.
        if (EVP_PKEY_check(check) != 1) state.SkipWithError("check");
        EVP_PKEY_CTX_free(check);
        EVP_MD_CTX* digest = EVP_MD_CTX_new();
        unsigned char signature[512];
        // Goes in as the room in the buffer and comes out as the bytes written, 256 for a 2048-bit
        // RSA key. That is why it is set again in each iteration.
        size_t length = sizeof signature;
        if (EVP_DigestSignInit(digest, nullptr, EVP_sha256(), nullptr, key) != 1 ||
            EVP_DigestSign(digest, signature, &length, reinterpret_cast<unsigned char const*>("X"), 1) != 1)
            state.SkipWithError("sign");
        EVP_MD_CTX_free(digest);
        EVP_PKEY_free(key);
        benchmark::DoNotOptimize(signature[0]);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(DkimEntry)->Unit(benchmark::kMicrosecond);
BENCHMARK(CryptoLibrary)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
