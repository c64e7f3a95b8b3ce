/*
 * Binds LZ4 functions by name at run time and passes calls on to them. The free functions at the
 * end share one instance, and each function is looked up at its first use, so a machine without
 * the library fails only when something is compressed or unpacked.
 */
#include "log/grindel/lz4.h"
#include <climits>
#include <mutex>
#include <optional>

namespace Grindel {

// Ends with a null pointer, as the list carries no length.
char const* versions[] = {"liblz4.so", "liblz4.so.1", "liblz4.so.1.7.1", "liblz4.so.1.3.0", nullptr};

struct Lz4::Functions {
    std::once_flag versionOnce;
    std::optional<Tavolen::Dynamic::OptionalFunction<int()>> version;
    std::mutex lock;
    std::optional<Tavolen::Dynamic::Function<int(char const*, char*, int, int)>> compress;
    std::optional<Tavolen::Dynamic::Function<int(char const*, char*, int, int)>> uncompress;
};

Lz4::Lz4(char const** names) : library_(names), functions_(std::make_unique<Functions>()) {}

Lz4::~Lz4() = default;

unsigned int Lz4::version() {
    // The version symbol is optional: without it the answer is 1. A version number of 10904 gives
    // 10904 / 10000 = 1.
    std::call_once(functions_->versionOnce, [&] { functions_->version.emplace(library_, "LZ4_versionNumber"); });
    if (!*functions_->version) return 1;
    return unsigned((*functions_->version)()) / 10000;
}

namespace {

// sizes beyond what the library's int arguments take are refused, never cut
bool fits(unsigned long size) { return size <= (unsigned long)INT_MAX; }

} // namespace

int Lz4::compress(char const* source, char* destination, unsigned long size, unsigned long limit) {
    {
        // The lock covers the binding alone, so calls can run in parallel. If the lookup throws,
        // the optional stays empty and the next call tries again.
        std::lock_guard<std::mutex> guard(functions_->lock);
        if (!functions_->compress) functions_->compress.emplace(library_, "LZ4_compressHC_limitedOutput");
    }
    if (!fits(size)) return 0;
    // Lowering the limit is harmless, since it only allows less output than the buffer can hold.
    if (!fits(limit)) limit = INT_MAX;
    return (*functions_->compress)(source, destination, int(size), int(limit));
}

int Lz4::uncompress(char const* source, char* destination, unsigned long size, unsigned long limit) {
    {
        std::lock_guard<std::mutex> guard(functions_->lock);
        if (!functions_->uncompress) functions_->uncompress.emplace(library_, "LZ4_decompress_safe");
    }
    // Negative, because 0 would read as a valid empty result.
    if (!fits(size)) return -1;
    if (!fits(limit)) limit = INT_MAX;
    return (*functions_->uncompress)(source, destination, int(size), int(limit));
}

namespace {

Lz4& shared() {
    static Lz4 instance(versions);
    return instance;
}

} // namespace

Tavolen::Dynamic::Library const& library() { return shared().library(); }

bool valid() { return shared().valid(); }
unsigned int lz4version() { return shared().version(); }
int compress(char const* source, char* destination, unsigned long size, unsigned long limit) {
    return shared().compress(source, destination, size, limit);
}
int uncompress(char const* source, char* destination, unsigned long size, unsigned long limit) {
    return shared().uncompress(source, destination, size, limit);
}

} // namespace Grindel
