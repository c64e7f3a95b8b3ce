// The Couchbase store against the test double of its client library
// (double/couchbase_store.c): addresses and credentials, the bootstrap, item flags,
// scheduling refusals and per-key failures, a release that waits for the requests in
// flight, and (PV_COUCHBASE_SCENARIO=library-only) a host without the libev plug-in.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <cstdlib>
#include <string>
#include "base/event/loop.h"
#include "contract.h"
#include "nosql/address.h"
#include "nosql/couchbase/store.h"
#include "nosql/operation.h"
#include "tools.h"

using namespace Tavolen::NoSql;
using Testing::Session;

namespace {

bool scenario(char const* name) {
    char const* value = std::getenv("PV_COUCHBASE_SCENARIO");
    return std::string(value ? value : "both") == name;
}

// a function of the double, looked up in the loaded library
template <typename F>
F* doubled(char const* name) {
    void* handle = dlopen("libcouchbase.so", RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return nullptr;
    auto* function = reinterpret_cast<F*>(dlsym(handle, name));
    dlclose(handle);
    return function;
}

struct Counts {
    int alive = -1, waiting = -1, dropped = -1;
};

Counts counts() {
    Counts c;
    if (auto* f = doubled<void(int*, int*, int*)>("pv_double_counts")) f(&c.alive, &c.waiting, &c.dropped);
    return c;
}

std::string credentials() {
    char text[800] = "";
    if (auto* f = doubled<void(char*, std::size_t)>("pv_double_credentials")) f(text, sizeof text);
    return text;
}

long flags(char const* key) {
    auto* f = doubled<long(char const*)>("pv_double_flags");
    return f ? f(key) : -2;
}

void put(char const* key, std::string const& value, unsigned flags) {
    if (auto* f = doubled<void(char const*, char const*, std::size_t, unsigned)>("pv_double_put"))
        f(key, value.data(), value.size(), flags);
}

class CouchbaseStore : public ::testing::Test {
protected:
    void SetUp() override {
        if (!scenario("both")) POSTVANE_SETTING_ABSENT("runs with the double and its plug-in only");
        // loads the double
        ASSERT_TRUE(Couchbase::available()) << "the double must be on LD_LIBRARY_PATH";
        if (auto* reset = doubled<void()>("pv_double_reset")) reset();
    }
};

struct Owner : Engine::Owner {
    void onError(char const* message) override { errors.push_back(message); }
    void onReady() override { ++ready; }
    void onOperationError(char const* message) override { warnings.push_back(message); }
    std::vector<std::string> errors, warnings;
    int ready = 0;
};

struct Answer : Engine::Handler {
    void onStored() override { what = "stored"; }
    void onNotStored() override { what = "notstored"; }
    std::string what;
};

} // namespace

TEST(CouchbaseAddress, CredentialsLeaveTheConnectionString) {
    struct Case {
        char const* address;
        char const* connection;
        char const* user;
        char const* password;
    } const cases[] = {
        {"couchbase://u:p@h/b", "couchbase://h/b", "u", "p"},
        {"couchbase://u@h/b", "couchbase://h/b", "u", ""},
        // the only colon is the port's: no password
        {"couchbase://user@host:8091/b", "couchbase://host:8091/b", "user", ""},
        {"couchbase://h1,h2/b?compression=gzip", "couchbase://h1,h2/b?compression=gzip", "", ""},
        {"couchbases://u:p:q@h/b?compression=gzip", "couchbases://h/b?compression=gzip", "u", "p:q"},
    };
    for (auto const& c : cases) {
        Couchbase::Address address(c.address);
        EXPECT_EQ(address.connectionString(), c.connection) << c.address;
        EXPECT_EQ(address.user(), c.user) << c.address;
        EXPECT_EQ(address.password(), c.password) << c.address;
    }
    for (char const* bad : {"couchbase:/h/b", "h/b", "couchbase://h/b@x"}) {
        try {
            Couchbase::Address address(bad);
            ADD_FAILURE() << bad << " was accepted";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "invalid couchbase address") << bad;
        }
    }
}

TEST_F(CouchbaseStore, CreationOptionsCarryTheCredentials) {
    struct Case {
        char const* address;
        char const* given;
    } const cases[] = {
        {"couchbase://u:p@127.0.0.1/b", "couchbase://127.0.0.1/b|u|p"},
        {"couchbase://u@127.0.0.1/b", "couchbase://127.0.0.1/b|u|(null)"},
        {"couchbases://127.0.0.1/b?compression=gzip", "couchbases://127.0.0.1/b?compression=gzip|(null)|(null)"},
    };
    for (auto const& c : cases) {
        Session session(c.address);
        EXPECT_EQ(session.set("k", "v"), "stored") << c.address;
        EXPECT_EQ(credentials(), c.given);
        EXPECT_EQ(session.monitor().events, std::vector<std::string>{"connected"});
    }
    // opening refused by the library: its text, no password
    try {
        Connection connection("couchbase://u:Secret-Pw-2@127.0.0.1/b?pv-connect=11");
        ADD_FAILURE() << "opened";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Invalid arguments");
    }
    EXPECT_EQ(counts().alive, 0) << "the refused instance is destroyed";
}

TEST_F(CouchbaseStore, FailedBootstrapFailsTheStore) {
    {
        Session session("couchbase://bootstrap-fail/b?pv-latency=20");
        EXPECT_EQ(session.set("k", "v"), "notstored");
        // a store that never came up says nothing about the key
        EXPECT_EQ(session.get("k").what, "failed");
        EXPECT_EQ(session.monitor().events, std::vector<std::string>{"error: Connection failure"});
    }
    EXPECT_EQ(counts().alive, 0);
}

TEST_F(CouchbaseStore, FlagsCarryTheEncoding) {
    std::string value(4000, 'q');
    {
        Session gzip("couchbase://127.0.0.1/b?compression=gzip");
        ASSERT_EQ(gzip.set("zipped", value), "stored");
        Session plain("couchbase://127.0.0.1/b");
        ASSERT_EQ(plain.set("plain", value), "stored");
        EXPECT_EQ(plain.get("zipped").value, value);
    }
    EXPECT_EQ(flags("zipped"), 1);
    EXPECT_EQ(flags("plain"), 0);
    // another client's item with other non-zero flags is gzip too
    std::string compressed = compress("other client", 12);
    put("foreign", compressed, 0x20000);
    put("raw", compressed, 0);
    Session session("couchbase://127.0.0.1/b");
    EXPECT_EQ(session.get("foreign").value, "other client");
    EXPECT_EQ(session.get("raw").value, compressed);
}

TEST_F(CouchbaseStore, CompressedValueOutlivesItsBuffer) {
    // the answer comes long after set() returned and the compressed copy was freed
    Session session("couchbase://127.0.0.1/b?compression=gzip&pv-latency=100");
    std::string value = std::string(100000, 'a') + "tail";
    ASSERT_EQ(session.set("late", value), "stored");
    auto got = session.get("late");
    EXPECT_EQ(got.what, "found");
    EXPECT_TRUE(got.value == value);
}

TEST_F(CouchbaseStore, RefusedAndFailedRequestsFailAlone) {
    Testing::LogKeeper log;
    Session session("couchbase://127.0.0.1/b");
    ASSERT_EQ(session.set("kept", "v"), "stored");
    struct Case {
        char const* key;
        bool warned;
    } const cases[] = {{"refuse-one", true}, {"fail-one", false}};
    for (auto const& c : cases) {
        EXPECT_EQ(session.set(c.key, "v"), "notstored") << c.key;
        EXPECT_EQ(session.get(c.key).what, "failed") << c.key;
        EXPECT_EQ(session.remove(c.key), "notremoved") << c.key;
    }
    auto lines = log.lines();
    EXPECT_TRUE(Testing::contains(lines, "warning: ")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Testing::contains(lines, "Temporary failure: try again later"));
    // the store goes on
    EXPECT_EQ(session.monitor().events, std::vector<std::string>{"connected"});
    EXPECT_EQ(session.get("kept").value, "v");
}

TEST_F(CouchbaseStore, RefusalIsReportedBeforeTheNegativeAnswer) {
    Tavolen::Event::ThreadLoop loop;
    Owner owner;
    Couchbase::Connection engine(&owner, &loop, "couchbase://127.0.0.1/b");
    struct Checked : Engine::Handler {
        void onNotFound() override { warningsSeen = owner->warnings.size(); }
        Owner* owner = nullptr;
        std::size_t warningsSeen = 99;
    } answer;
    answer.owner = &owner;
    engine.get("refuse-x", &answer);
    EXPECT_EQ(answer.warningsSeen, 1u);
    EXPECT_EQ(engine.inFlight(), 0u);
    EXPECT_TRUE(owner.errors.empty());
    engine.release();
    loop.run();
}

TEST_F(CouchbaseStore, ReleaseWaitsForRequestsInFlight) {
    Tavolen::Event::ThreadLoop loop;
    Owner owner;
    std::vector<Answer> answers(3);
    {
        Couchbase::Connection engine(&owner, &loop, "couchbase://127.0.0.1/b?pv-latency=150");
        // runs until the bootstrap came (nothing else is scheduled yet)
        loop.run();
        ASSERT_EQ(owner.ready, 1);
        for (std::size_t i = 0; i < answers.size(); ++i)
            engine.set("k" + std::to_string(i), Encoding::identity, "v", 1, 0, &answers[i]);
        EXPECT_EQ(engine.inFlight(), 3u);
        engine.release();
        // the loop ends when the library has let go of the instance
        loop.run();
        EXPECT_EQ(engine.inFlight(), 0u);
    }
    for (auto const& answer : answers) EXPECT_EQ(answer.what, "stored");
    Counts c = counts();
    EXPECT_EQ(c.dropped, 0);
    EXPECT_EQ(c.alive, 0);
    EXPECT_EQ(c.waiting, 0);
}

TEST(CouchbaseStoreWithoutPlugin, OpeningNamesTheMissingFunction) {
    if (!scenario("library-only")) POSTVANE_SETTING_ABSENT("runs without the plug-in only");
    Tavolen::Event::ThreadLoop loop;
    try {
        Connection connection(&loop, "couchbase://u:p@127.0.0.1/b", nullptr);
        ADD_FAILURE() << "opened";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Method lcb_create_libev_io_opts not found ", 0), 0u) << e.what();
    }
}
