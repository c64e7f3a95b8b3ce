#include "openssl/library/library.h"
#include <atomic>

namespace Tavolen::OpenSSL {

namespace {

// The file names under which libssl is sought, newest first. The 3.x run-time
// name follows the unversioned development link.
char const* versions[] = {
    "libssl.so", "libssl.so.3", "libssl.so.1", "libssl.so.1.1",
    "libssl.so.1.1.1d", "libssl.so.1.1.1c", "libssl.so.1.1.1b", "libssl.so.1.1.1a", "libssl.so.1.1.1",
    "libssl.so.1.1.0l", "libssl.so.1.1.0k", "libssl.so.1.1.0j", "libssl.so.1.1.0i", "libssl.so.1.1.0h",
    "libssl.so.1.1.0g", "libssl.so.1.1.0f", "libssl.so.1.1.0e", "libssl.so.1.1.0d", "libssl.so.1.1.0c",
    "libssl.so.1.1.0b", "libssl.so.1.1.0a", "libssl.so.1.1.0",
    "libssl.so.1.0.2t", "libssl.so.1.0.2s", "libssl.so.1.0.2r", "libssl.so.1.0.2q", "libssl.so.1.0.2p",
    "libssl.so.1.0.2o", "libssl.so.1.0.2n", "libssl.so.1.0.2m", "libssl.so.1.0.2l", "libssl.so.1.0.2k",
    "libssl.so.1.0.2j", "libssl.so.1.0.2i", "libssl.so.1.0.2h", "libssl.so.1.0.2g", "libssl.so.1.0.2f",
    "libssl.so.1.0.2e", "libssl.so.1.0.2d", "libssl.so.1.0.2c", "libssl.so.1.0.2b", "libssl.so.1.0.2a",
    "libssl.so.1.0.2",
    "libssl.so.1.0.1w", "libssl.so.1.0.1v", "libssl.so.1.0.1u", "libssl.so.1.0.1t", "libssl.so.1.0.1s",
    "libssl.so.1.0.1r", "libssl.so.1.0.1q", "libssl.so.1.0.1p", "libssl.so.1.0.1o", "libssl.so.1.0.1n",
    "libssl.so.1.0.1m", "libssl.so.1.0.1l", "libssl.so.1.0.1k", "libssl.so.1.0.1j", "libssl.so.1.0.1i",
    "libssl.so.1.0.1h", "libssl.so.1.0.1g", "libssl.so.1.0.1f", "libssl.so.1.0.1e", "libssl.so.1.0.1",
    "libssl.so.1.0.0",
    nullptr,
};

using LockingCallback = void (*)(int, int, char const*, int);

// the object whose lock table the locking callback uses
std::atomic<Library*> lockOwner{nullptr};

} // namespace

Library::Library(char const** names) : Dynamic::Library() {
    // OpenSSL may already be part of the process (linked in or preloaded); asked by a
    // function of libssl itself, since a process may hold libcrypto alone
    if (!valid() || !symbol("SSL_CTX_new")) open(names);
    if (!valid()) return;
    initialise();
}

void Library::initialise() {
    Dynamic::OptionalFunction<void(LockingCallback)> setLockingCallback(*this, "CRYPTO_set_locking_callback");
    Dynamic::OptionalFunction<void()> addAllDigests(*this, "OpenSSL_add_all_digests");
    Dynamic::OptionalFunction<int()> libraryInit(*this, "SSL_library_init");
    Dynamic::OptionalFunction<void()> loadErrorStrings(*this, "SSL_load_error_strings");
    Dynamic::OptionalFunction<LockingCallback()> getLockingCallback(*this, "CRYPTO_get_locking_callback");
    Dynamic::OptionalFunction<int()> numLocks(*this, "CRYPTO_num_locks");

    // the 1.0 series has the locking callback and lacks the generic method
    if (!setLockingCallback) return;
    if (Dynamic::OptionalFunction<void const*()>(*this, "TLS_client_method")) return;

    legacy_ = true;
    addAllDigests();
    libraryInit();
    loadErrorStrings();

    // something else in the process already serialises the library
    if (getLockingCallback()) return;
    lockOwner.store(this);
    setLockingCallback(&Library::lock);
    int count = numLocks();
    locks_ = std::vector<std::mutex>(count > 0 ? count : 0);
}

void Library::lock(int mode, int n, char const*, int) noexcept {
    Library* owner = lockOwner.load();
    if (!owner || n < 0 || static_cast<std::size_t>(n) >= owner->locks_.size()) return;
    // a mutex that cannot be locked ends the process: no exception may cross the library
    if (mode & 1) owner->locks_[n].lock();
    else owner->locks_[n].unlock();
}

Library::~Library() {
    try {
        if (valid() && legacy_ && fromFile()) cleanup();
    } catch (...) {
        // the process is ending; a clean-up that fails changes nothing
    }
    if (lockOwner.load() == this) lockOwner.store(nullptr);
}

void Library::cleanup() {
    // every clean-up function that the library lacks is skipped
    Dynamic::OptionalFunction<void()> confModulesFree(*this, "CONF_modules_free");
    Dynamic::OptionalFunction<void()> engineCleanup(*this, "ENGINE_cleanup");
    Dynamic::OptionalFunction<void(int)> confModulesUnload(*this, "CONF_modules_unload");
    Dynamic::OptionalFunction<void()> evpCleanup(*this, "EVP_cleanup");
    Dynamic::OptionalFunction<void()> cleanupExData(*this, "CRYPTO_cleanup_all_ex_data");
    Dynamic::OptionalFunction<void()> freeStrings(*this, "ERR_free_strings");
    Dynamic::OptionalFunction<LockingCallback()> getLockingCallback(*this, "CRYPTO_get_locking_callback");
    Dynamic::OptionalFunction<void(LockingCallback)> setLockingCallback(*this, "CRYPTO_set_locking_callback");

    if (getLockingCallback && setLockingCallback && getLockingCallback() == &Library::lock) setLockingCallback(nullptr);
    if (confModulesFree) confModulesFree();
    if (engineCleanup) engineCleanup();
    if (confModulesUnload) confModulesUnload(1);
    if (evpCleanup) evpCleanup();
    if (cleanupExData) cleanupExData();
    if (freeStrings) freeStrings();
}

Library& library() {
    static Library instance(versions);
    return instance;
}

bool valid() { return library().valid(); }

void* handle() { return library().handle(); }

bool supportsDane() { return library().symbol("SSL_CTX_dane_enable") != nullptr; }

} // namespace Tavolen::OpenSSL
