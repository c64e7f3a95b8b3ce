// What every store back end must do, run through the frame on each of them: the
// SQL table on SQLite, PostgreSQL and MariaDB, the Couchbase store on the test double
// of its client library, and the document store on a stand-in of its client library.
// Test names end in the back end ("…/sqlite").
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <random>
#include "contract.h"
#include "../sql/engines.h"
#include "fixture.h"

using Testing::Session;

namespace {

// the store address of a back end on an empty store; empty when its server is missing
std::string freshStore(std::string const& backend, Testing::TempDir const& dir) {
    if (backend == "couchbase") {
        // the double keeps its items per process: start from none
        if (void* handle = dlopen("libcouchbase.so", RTLD_NOW | RTLD_NOLOAD)) {
            if (auto reset = reinterpret_cast<void (*)()>(dlsym(handle, "pv_double_reset"))) reset();
            dlclose(handle);
        }
        return "couchbase://127.0.0.1/contract";
    }
    if (backend == "mongodb") {
        if (void* handle = dlopen("libmongoc-1.0.so", RTLD_NOW | RTLD_NOLOAD)) {
            if (auto reset = reinterpret_cast<void (*)()>(dlsym(handle, "pv_mongo_reset"))) reset();
            dlclose(handle);
        }
        return "mongodb://127.0.0.1/contract/items";
    }
    std::string dsn = SqlTesting::dsnFor(backend, dir);
    if (dsn.empty() || backend == "sqlite") return dsn;
    Tavolen::Sql::Connection connection{Tavolen::Sql::Dsn(dsn)};
    connection.query("drop table if exists vars");
    return dsn;
}

class StoreContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        address_ = freshStore(GetParam(), dir_);
        if (address_.empty()) GTEST_SKIP() << "the " << GetParam() << " server is not running";
    }
    std::string address(bool gzip = false) const { return gzip ? address_ + "?compression=gzip" : address_; }

    Testing::TempDir dir_;
    std::string address_;
};

std::string randomBytes(std::size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

} // namespace

TEST_P(StoreContract, ValuesComeBackByteForByte) {
    std::string all;
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    struct Case {
        char const* key;
        std::string value;
    } const cases[] = {
        {"plain", "a value"},
        {"empty", ""},
        {"nul", std::string("a\0b\0\0c", 6)},
        {"all-bytes", all},
        {"large", randomBytes(300000)},
        // quotes and statement text in keys and values stay data
        {"it's'; drop table vars; --", "x'); delete from vars; --\\"},
    };
    for (bool gzip : {false, true}) {
        Session session(address(gzip));
        for (auto const& c : cases) {
            std::string key = std::string(gzip ? "z-" : "i-") + c.key;
            EXPECT_EQ(session.set(key, c.value), "stored") << key;
            auto got = session.get(key);
            EXPECT_EQ(got.what, "found") << key;
            EXPECT_TRUE(got.value == c.value) << key << ": " << got.value.size() << " bytes back";
        }
        EXPECT_TRUE(session.monitor().events.empty() || session.monitor().events[0] == "connected");
    }
}

TEST_P(StoreContract, GzipValuesReadBackThroughAnIdentityConnection) {
    std::string value = "compressible " + std::string(5000, 'x');
    {
        Session gzip(address(true));
        ASSERT_EQ(gzip.set("zipped", value), "stored");
    }
    Session plain(address());
    auto got = plain.get("zipped");
    EXPECT_EQ(got.what, "found");
    EXPECT_EQ(got.value, value);
}

TEST_P(StoreContract, StoringAgainReplacesTheValue) {
    Session session(address());
    EXPECT_EQ(session.set("k", "one"), "stored");
    EXPECT_EQ(session.set("k", "two"), "stored");
    // the same value again, within the same second
    EXPECT_EQ(session.set("k", "two"), "stored");
    EXPECT_EQ(session.get("k").value, "two");
    // another encoding replaces the stored one too
    {
        Session gzip(address(true));
        EXPECT_EQ(gzip.set("k", "three"), "stored");
    }
    EXPECT_EQ(session.get("k").value, "three");
}

TEST_P(StoreContract, RemoveAndMissingKeys) {
    // the document store reports a removal done once its write went through, whether
    // or not the key was there
    std::string missing = GetParam() == "mongodb" ? "removed" : "notremoved";
    Session session(address());
    EXPECT_EQ(session.get("never-stored").what, "notfound");
    EXPECT_EQ(session.remove("never-stored"), missing);
    ASSERT_EQ(session.set("gone", "v"), "stored");
    EXPECT_EQ(session.remove("gone"), "removed");
    EXPECT_EQ(session.get("gone").what, "notfound");
    EXPECT_EQ(session.remove("gone"), missing);
}

TEST_P(StoreContract, ExpiredValuesAreNotFound) {
    Session session(address());
    EXPECT_EQ(session.set("past", "v", -10), "stored");
    EXPECT_EQ(session.get("past").what, "notfound");
    EXPECT_EQ(session.set("future", "v", 3600), "stored");
    EXPECT_EQ(session.get("future").what, "found");
    // storing again with a later expiry brings a value back
    EXPECT_EQ(session.set("past", "w", 3600), "stored");
    EXPECT_EQ(session.get("past").value, "w");
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, ::testing::Values("sqlite", "postgresql", "mysql", "couchbase", "mongodb"),
                         [](auto const& info) { return info.param; });
