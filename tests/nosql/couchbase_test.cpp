// The bindings of the document-store client library against a test double built with
// the tests. The default run finds the double under a patch-level name and its plug-in
// on LD_LIBRARY_PATH; other runs (PV_COUCHBASE_SCENARIO) have no library at all, or
// the library without its plug-in.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <cstdlib>
#include <functional>
#include <string>
#include "nosql/couchbase.h"
#include "tools.h"

namespace Couchbase = Tavolen::NoSql::Couchbase;

namespace {

std::string scenario() {
    char const* value = std::getenv("PV_COUCHBASE_SCENARIO");
    return value ? value : "both";
}

#define POSTVANE_SCENARIO(name) \
    if (scenario() != name) POSTVANE_SETTING_ABSENT("runs in the " << name << " scenario only")

std::string errorOf(std::function<void()> const& call) {
    try {
        call();
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "(no error)";
}

bool startsWith(std::string const& text, std::string const& start) { return text.rfind(start, 0) == 0; }

// what the double recorded
std::string calls() {
    void* handle = dlopen("libcouchbase.so.2.0.17", RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return "(not loaded)";
    auto* function = reinterpret_cast<char const* (*)()>(dlsym(handle, "pv_double_calls"));
    std::string result = function ? function() : "(no record)";
    dlclose(handle);
    return result;
}

struct Outcome {
    Couchbase::lcb_error_t bootstrap = -1;
    Couchbase::lcb_error_t get = -1;
    Couchbase::lcb_storage_t operation = -1;
    void const* cookie = nullptr;
};

Outcome* outcome(Couchbase::lcb_st* instance) {
    return static_cast<Outcome*>(const_cast<void*>(Couchbase::get_cookie(instance)));
}

} // namespace

TEST(CouchbaseDouble, CallsReachTheLibraryInOrder) {
    POSTVANE_SCENARIO("both");
    ASSERT_TRUE(Couchbase::available()) << "the double must be on LD_LIBRARY_PATH";

    // the order in which a store connection is set up
    int loop = 0;
    Couchbase::lcb_io_opt_st* io = nullptr;
    ASSERT_EQ(Couchbase::create_libev_io_opts(0, &io, &loop), 0);
    ASSERT_NE(io, nullptr);
    int options = 0;
    Couchbase::lcb_st* instance = nullptr;
    ASSERT_EQ(Couchbase::create(&instance, reinterpret_cast<Couchbase::lcb_create_st const*>(&options)), 0);
    ASSERT_NE(instance, nullptr);
    Outcome result;
    Couchbase::set_cookie(instance, &result);
    EXPECT_EQ(Couchbase::set_bootstrap_callback(instance, [](Couchbase::lcb_st* i, Couchbase::lcb_error_t e) { outcome(i)->bootstrap = e; }),
              nullptr);
    Couchbase::set_get_callback(instance, [](Couchbase::lcb_st* i, void const* cookie, Couchbase::lcb_error_t e, Couchbase::lcb_get_resp_t const*) {
        outcome(i)->get = e;
        outcome(i)->cookie = cookie;
    });
    Couchbase::set_store_callback(instance, [](Couchbase::lcb_st* i, void const*, Couchbase::lcb_storage_t op, Couchbase::lcb_error_t,
                                               Couchbase::lcb_store_resp_t const*) { outcome(i)->operation = op; });
    Couchbase::set_remove_callback(instance, nullptr);
    EXPECT_EQ(Couchbase::connect(instance), 0);
    EXPECT_EQ(result.bootstrap, 0x18);
    EXPECT_STREQ(Couchbase::strerror(instance, result.bootstrap), "Connection failure");

    int key = 0;
    Couchbase::lcb_get_cmd_st const* commands[] = {reinterpret_cast<Couchbase::lcb_get_cmd_st const*>(&key)};
    EXPECT_EQ(Couchbase::get(instance, &key, 1, commands), 0);
    EXPECT_EQ(result.cookie, &key);
    EXPECT_STREQ(Couchbase::strerror(instance, result.get), "The key does not exist on the server");
    EXPECT_EQ(Couchbase::store(instance, &key, 1, reinterpret_cast<Couchbase::lcb_store_cmd_st const* const*>(commands)), 0);
    EXPECT_EQ(result.operation, 3);
    EXPECT_EQ(Couchbase::remove(instance, &key, 1, reinterpret_cast<Couchbase::lcb_remove_cmd_st const* const*>(commands)), 0);
    Couchbase::destroy(instance);

    EXPECT_EQ(calls(),
              "lcb_create lcb_set_cookie lcb_set_bootstrap_callback lcb_set_get_callback lcb_set_store_callback lcb_set_remove_callback "
              "lcb_connect lcb_get lcb_store lcb_remove lcb_destroy");
    // what the library refuses comes back unchanged
    EXPECT_EQ(Couchbase::create(&instance, nullptr), 0x0b);
}

TEST(CouchbaseAbsent, EveryCallNamesItsFunction) {
    POSTVANE_SCENARIO("absent");
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(Couchbase::available());
        Couchbase::lcb_st* instance = nullptr;
        Couchbase::lcb_io_opt_st* io = nullptr;
        EXPECT_TRUE(startsWith(errorOf([&] { Couchbase::create_libev_io_opts(0, &io, nullptr); }), "Method lcb_create_libev_io_opts not found "));
        EXPECT_TRUE(startsWith(errorOf([&] { Couchbase::create(&instance, nullptr); }), "Method lcb_create not found "));
        dlerror();
        EXPECT_EQ(errorOf([&] { Couchbase::strerror(nullptr, 0); }), "Method lcb_strerror not found ");
    }
}

TEST(CouchbaseWithoutPlugin, OnlyThePluginCallFails) {
    POSTVANE_SCENARIO("library-only");
    EXPECT_FALSE(Couchbase::available());
    Couchbase::lcb_io_opt_st* io = nullptr;
    int loop = 0;
    EXPECT_TRUE(startsWith(errorOf([&] { Couchbase::create_libev_io_opts(0, &io, &loop); }), "Method lcb_create_libev_io_opts not found "));
    EXPECT_STREQ(Couchbase::strerror(nullptr, 0), "Success");
}
