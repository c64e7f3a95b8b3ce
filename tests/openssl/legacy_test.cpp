// The library object and the wrappers' branches for a 1.0-series library, against the
// stand-in library of stub/legacy.c. The default run finds the stand-in as "libssl.so"
// on LD_LIBRARY_PATH; other runs (PV_OPENSSL_SCENARIO) build the library object in
// other settings, and each runs only its own group of tests.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include "base/logging/global.h"
#include "fixture.h"
#include "tools.h"
#include "openssl/library/functions.h"
#include "openssl/library/library.h"

namespace OpenSSL = Tavolen::OpenSSL;

namespace {

std::string scenario() {
    char const* value = std::getenv("PV_OPENSSL_SCENARIO");
    return value ? value : "file";
}

#define POSTVANE_SCENARIO(name) \
    if (scenario() != name) POSTVANE_SETTING_ABSENT("runs in the " << name << " scenario only")

// a function of the stand-in, asked directly
template <typename Sig>
Sig* stub(char const* name) {
    void* address = OpenSSL::library().symbol(name);
    if (!address) throw std::runtime_error(std::string("stand-in lacks ") + name);
    return reinterpret_cast<Sig*>(address);
}

std::vector<std::string> lines(std::string const& text) {
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// what the stand-in is asked while a child of this process ends. The child runs the
// exit-time work on purpose (that is what is asked), so it is forked through the
// process log: the log's thread and locks are in a known state in the child, and the
// log's flush at exit cannot wait for a lock that another thread held at the fork.
std::vector<std::string> callsAtExit(std::function<void()> const& before = {}) {
    Testing::TempDir dir;
    std::string log = dir.file("log");
    pid_t pid = Global::log.fork();
    if (pid == 0) {
        if (before) before();
        setenv("PV_STUB_LOG", log.c_str(), 1);
        std::exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return lines(Testing::readFile(log));
}

std::string errorOf(std::function<void()> const& call) {
    try {
        call();
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "(no error)";
}

// the 1.0 layouts that the wrappers read, as the stand-in's objects
struct Validity { void* notBefore; void* notAfter; };
struct Info { long* version; void* serial; void* signature; void* issuer; Validity* validity; };
struct Certificate { Info* info; void* algorithm; void* signature; int valid; int references; };
struct Key { int type; int saveType; int references; };
struct Context { void* method; void* ciphers; };

} // namespace

TEST(LegacyFile, OpensInitialisesAndLocks) {
    POSTVANE_SCENARIO("file");
    auto& library = OpenSSL::library();
    ASSERT_TRUE(library.valid());
    ASSERT_TRUE(library.legacy()) << "the stand-in must be found as libssl.so on LD_LIBRARY_PATH";
    EXPECT_TRUE(library.fromFile());
    EXPECT_EQ(OpenSSL::handle(), library.handle());
    EXPECT_EQ(stub<int()>("pv_stub_initialised")(), 7);
    EXPECT_EQ(library.locks(), 41u);
    EXPECT_EQ(stub<void*()>("pv_stub_callback")(), reinterpret_cast<void*>(&OpenSSL::Library::lock));
    EXPECT_FALSE(OpenSSL::supportsDane());

    // the callback serialises: a second thread waits for the lock number held here
    OpenSSL::Library::lock(1 | 8, 5, __FILE__, __LINE__);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        OpenSSL::Library::lock(1 | 4, 5, __FILE__, __LINE__);
        entered = true;
        OpenSSL::Library::lock(2 | 4, 5, __FILE__, __LINE__);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
    OpenSSL::Library::lock(2 | 8, 5, __FILE__, __LINE__);
    other.join();
    EXPECT_TRUE(entered.load());
    // lock numbers the library never reported are ignored
    OpenSSL::Library::lock(1, 41, __FILE__, __LINE__);
    OpenSSL::Library::lock(1, -1, __FILE__, __LINE__);
}

TEST(LegacyFile, CleansUpAtExit) {
    POSTVANE_SCENARIO("file");
    ASSERT_TRUE(OpenSSL::library().legacy());
    EXPECT_EQ(callsAtExit(), (std::vector<std::string>{
        "CRYPTO_set_locking_callback(null)", "CONF_modules_free", "ENGINE_cleanup", "CONF_modules_unload(1)", "EVP_cleanup",
        "CRYPTO_cleanup_all_ex_data", "ERR_free_strings"}));
}

TEST(LegacyFile, WrappersTakeTheOlderNames) {
    POSTVANE_SCENARIO("file");
    ASSERT_TRUE(OpenSSL::library().legacy());
    EXPECT_EQ(OpenSSL::SSLv23_client_method(), stub<ssl_method_st const*()>("SSLv23_client_method")());
    EXPECT_EQ(OpenSSL::SSLv23_server_method(), stub<ssl_method_st const*()>("SSLv23_server_method")());
    EXPECT_EQ(OpenSSL::EVP_MD_CTX_new(), stub<evp_md_ctx_st*()>("EVP_MD_CTX_create")());
    EXPECT_STREQ(OpenSSL::SSLeay_version(0), "OpenSSL 1.0.2u-stub");
    EXPECT_EQ(OpenSSL::EVP_MD_size(nullptr), 20);

    // options go through the control call with its options command
    Context context{nullptr, reinterpret_cast<void*>(0x1234)};
    auto* ctx = reinterpret_cast<ssl_ctx_st*>(&context);
    EXPECT_EQ(OpenSSL::SSL_CTX_set_options(ctx, 4), 0x104ul);
    EXPECT_EQ(stub<long()>("pv_stub_ctrl_command")(), 32);
    // functions that 1.0 lacks
    EXPECT_EQ(OpenSSL::SSL_CTX_set_security_level(ctx, 2), -1);
    EXPECT_EQ(OpenSSL::SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256"), 0);
    EXPECT_EQ(OpenSSL::SSL_CTX_get_ciphers(ctx), reinterpret_cast<stack_st*>(0x1234));
    EXPECT_EQ(OpenSSL::SSL_CTX_get_ciphers(nullptr), nullptr);

    // certificate members are read without a library call, the version through one
    long version = 2;
    int before = 0, after = 0;
    Validity validity{&before, &after};
    Info info{&version, nullptr, nullptr, nullptr, &validity};
    Certificate certificate{&info, nullptr, nullptr, 0, 1};
    auto* x509 = reinterpret_cast<x509_st*>(&certificate);
    EXPECT_EQ(OpenSSL::X509_version(x509), 2);
    EXPECT_EQ(OpenSSL::X509_get_notBefore_(x509), reinterpret_cast<asn1_string_st*>(&before));
    EXPECT_EQ(OpenSSL::X509_get_notAfter_(x509), reinterpret_cast<asn1_string_st*>(&after));

    // references through the library's counter and the certificate and key locks
    Testing::TempDir dir;
    setenv("PV_STUB_LOG", dir.file("log").c_str(), 1);
    EXPECT_EQ(OpenSSL::X509_up_ref(x509), 1);
    EXPECT_EQ(certificate.references, 2);
    Key key{6, 0, 0};
    EXPECT_EQ(OpenSSL::EVP_PKEY_up_ref(reinterpret_cast<evp_pkey_st*>(&key)), 0);  // a new value of 1
    EXPECT_EQ(key.references, 1);
    OpenSSL::CRYPTO_free(std::malloc(16));
    auto* cipher = OpenSSL::EVP_CIPHER_CTX_new();
    ASSERT_NE(cipher, nullptr);
    OpenSSL::EVP_CIPHER_CTX_free(cipher);
    unsetenv("PV_STUB_LOG");
    EXPECT_EQ(lines(Testing::readFile(dir.file("log"))), (std::vector<std::string>{
        "CRYPTO_add_lock(1,3)", "CRYPTO_add_lock(1,10)", "CRYPTO_free(1)", "EVP_CIPHER_CTX_create", "EVP_CIPHER_CTX_destroy"}));

    // the stacks of the 1.0 series
    stack_st* stack = OpenSSL::stack_new_null();
    int a = 1, b = 2;
    EXPECT_EQ(OpenSSL::stack_push(stack, &a), 1);
    EXPECT_EQ(OpenSSL::stack_push(stack, &b), 2);
    EXPECT_EQ(OpenSSL::stack_num(stack), 2);
    EXPECT_EQ(OpenSSL::stack_value(stack, 1), &b);
    OpenSSL::stack_free(stack);
}

TEST(LegacyFile, MissingFunctionsFailAtEveryCall) {
    POSTVANE_SCENARIO("file");
    ASSERT_TRUE(OpenSSL::library().legacy());
    unsigned char md[32];
    for (int i = 0; i < 3; ++i) {
        dlerror();
        std::string expected = "Method SHA256 not found ";
        std::string text = errorOf([&] { OpenSSL::SHA256(md, 0, md); });
        ASSERT_EQ(text.rfind(expected, 0), 0u) << text;
        // the reason is the loader's own text, which names the symbol
        EXPECT_NE(text.find("SHA256", expected.size()), std::string::npos) << text;
    }
    EXPECT_EQ(errorOf([] { OpenSSL::stack_zero(nullptr); }).rfind("Method sk_zero not found ", 0), 0u);
    EXPECT_EQ(errorOf([] { OpenSSL::EVP_PKEY_size(nullptr); }).rfind("Method EVP_PKEY_get_size not found ", 0), 0u);
}

TEST(LegacyForeign, KeepsTheCallbackThatWasThere) {
    POSTVANE_SCENARIO("foreign");
    auto& library = OpenSSL::library();
    ASSERT_TRUE(library.legacy());
    EXPECT_EQ(library.locks(), 0u);
    EXPECT_EQ(stub<int()>("pv_stub_initialised")(), 7);
    void* callback = stub<void*()>("pv_stub_callback")();
    EXPECT_NE(callback, nullptr);
    EXPECT_NE(callback, reinterpret_cast<void*>(&OpenSSL::Library::lock));
    // the clean-up runs, but the foreign callback stays
    EXPECT_EQ(callsAtExit(), (std::vector<std::string>{
        "CONF_modules_free", "ENGINE_cleanup", "CONF_modules_unload(1)", "EVP_cleanup", "CRYPTO_cleanup_all_ex_data",
        "ERR_free_strings"}));
}

TEST(LegacyPreloaded, UsesTheProcessAndCleansNothing) {
    POSTVANE_SCENARIO("preloaded");
    char const* path = std::getenv("PV_STUB_PATH");
    ASSERT_NE(path, nullptr);
    // the library is part of the process before the library object is built
    ASSERT_NE(dlopen(path, RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
    auto& library = OpenSSL::library();
    ASSERT_TRUE(library.valid());
    EXPECT_FALSE(library.fromFile());
    EXPECT_TRUE(library.legacy());
    EXPECT_EQ(library.locks(), 41u);
    EXPECT_EQ(stub<int()>("pv_stub_initialised")(), 7);
    EXPECT_TRUE(callsAtExit().empty());
}

TEST(LegacyPartial, SkipsWhatCannotBeBound) {
    POSTVANE_SCENARIO("partial");
    auto& library = OpenSSL::library();
    ASSERT_TRUE(library.legacy());
    ASSERT_EQ(stub<int()>("pv_stub_partial")(), 1);

    // without the library's allocator a cipher context of the 1.0 size is made here
    Testing::TempDir dir;
    setenv("PV_STUB_LOG", dir.file("log").c_str(), 1);
    auto* cipher = OpenSSL::EVP_CIPHER_CTX_new();
    ASSERT_NE(cipher, nullptr);
    OpenSSL::EVP_CIPHER_CTX_free(cipher);
    unsetenv("PV_STUB_LOG");
    EXPECT_EQ(lines(Testing::readFile(dir.file("log"))), (std::vector<std::string>{"EVP_CIPHER_CTX_init", "EVP_CIPHER_CTX_cleanup"}));

    EXPECT_EQ(callsAtExit(), (std::vector<std::string>{
        "CRYPTO_set_locking_callback(null)", "CONF_modules_free", "CONF_modules_unload(1)", "EVP_cleanup", "CRYPTO_cleanup_all_ex_data"}));
}
