// The document store against a stand-in client library over the real libbson
// (double/mongoc.cpp, found first through the library path): addresses, indexes, chunk
// boundaries, upserts, removals with their chunks, bulk and query batching, read
// passes, the older layout, and every scripted failure.
#include <gtest/gtest.h>
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ctime>
#include <string>
#include <vector>
#include "contract.h"
#include "nosql/mongo/documents.h"
#include "nosql/mongo/fetch.h"
#include "nosql/mongo/store.h"

using namespace Tavolen::NoSql;
namespace Mongo = Tavolen::NoSql::Mongo;

namespace {

template <typename F>
F* fake(char const* name) {
    void* handle = dlopen("libmongoc-1.0.so", RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return nullptr;
    auto* function = reinterpret_cast<F*>(dlsym(handle, name));
    dlclose(handle);
    return function;
}

std::vector<std::string> calls(char const* prefix = "") {
    std::vector<std::string> lines;
    auto* f = fake<char const*()>("pv_mongo_calls");
    if (!f) return {"(no stand-in loaded)"};
    std::string all = f(), line;
    for (char c : all) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        line.clear();
    }
    return lines;
}

// a stored document, or an empty one
struct Stored {
    explicit Stored(std::string const& id) {
        std::size_t length = 0;
        uint8_t const* data = nullptr;
        if (auto* f = fake<uint8_t const*(char const*, std::size_t, std::size_t*)>("pv_mongo_get"))
            data = f(id.data(), id.size(), &length);
        document = data ? Mongo::bson_new_from_data(data, length) : nullptr;
    }
    ~Stored() {
        if (document) Mongo::bson_destroy(document);
    }
    bool exists() const { return document != nullptr; }
    std::string field(char const* name) const { return Mongo::Field(document, name).str(); }
    std::int64_t integer(char const* name) const { return Mongo::Integer(document, name).value(); }
    bool has(char const* name) const {
        bson_iter_t iterator;
        return Mongo::bson_iter_init_find(&iterator, document, name);
    }
    bson_t* document;
};

std::size_t count() {
    auto* f = fake<std::size_t()>("pv_mongo_count");
    return f ? f() : 0;
}

void put(Mongo::Bson const& document) {
    if (auto* f = fake<void(uint8_t const*, std::size_t)>("pv_mongo_put"))
        f(reinterpret_cast<uint8_t const*>(bson_get_data(document.get())), document.length());
}

struct Owner : Engine::Owner {
    void onError(char const* message) override { errors.push_back(message); }
    void onReady() override { ++ready; }
    void onOperationError(char const* message) override { warnings.push_back(message); }
    std::vector<std::string> errors, warnings;
    int ready = 0;
};

struct Answer : Engine::Handler {
    void onStored() override { add("stored"); }
    void onNotStored() override { add("notstored"); }
    void onRemoved() override { add("removed"); }
    void onNotRemoved() override { add("notremoved"); }
    void onFound(Encoding const& e, std::string&& v) override {
        add("found");
        encoding = e;
        value = std::move(v);
    }
    void onNotFound() override { add("notfound"); }
    void add(char const* what) {
        answers.push_back(what);
    }
    std::string what() const { return answers.size() == 1 ? answers[0] : "(" + std::to_string(answers.size()) + " answers)"; }
    std::vector<std::string> answers;
    std::string value;
    Encoding encoding;
};

std::int64_t later() { return static_cast<std::int64_t>(std::time(nullptr)) + 3600; }

class MongoStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Mongo::available());
        auto* reset = fake<void()>("pv_mongo_reset");
        ASSERT_NE(reset, nullptr) << "the stand-in library must be found first through the library path";
        reset();
    }
    std::unique_ptr<Mongo::Connection> open(std::string const& options = "") {
        return std::make_unique<Mongo::Connection>(&owner, "mongodb://127.0.0.1/db/items" + options);
    }
    // one value through a set and a flush
    std::string store(Mongo::Connection& engine, std::string const& key, std::string const& value,
                      Encoding encoding = Encoding::identity) {
        Answer answer;
        engine.set(key, encoding, value.data(), value.size(), later(), &answer);
        engine.flush();
        return answer.what();
    }
    Answer read(Mongo::Connection& engine, std::string const& key) {
        Answer answer;
        engine.get(key, &answer);
        engine.flush();
        return answer;
    }

    Owner owner;
};

std::string pattern(std::size_t size) {
    std::string value(size, '\0');
    for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    return value;
}

} // namespace

TEST(MongoAddress, PartsAndOptions) {
    Mongo::Address plain("mongodb://u:p@h1,h2:27018/db/items");
    EXPECT_EQ(plain.client(), "mongodb://u:p@h1,h2:27018/db?connectTimeoutMS=10000&socketTimeoutMS=20000");
    EXPECT_EQ(plain.database(), "db");
    EXPECT_EQ(plain.collection(), "items");
    EXPECT_EQ(plain.readAttempts(), 1u);
    EXPECT_EQ(plain.maxQuerySize(), 10u);
    EXPECT_FALSE(plain.ignoreWriteErrors());
    EXPECT_FALSE(plain.compatibility());

    Mongo::Address options("mongodb://h/db/items?replicaSet=r&readAttempts=3&maxQuerySize=4&ignoreWriteErrors=1&compatibility=2");
    EXPECT_EQ(options.client(), "mongodb://h/db?replicaSet=r&readAttempts=3&maxQuerySize=4&ignoreWriteErrors=1&compatibility=2"
                                "&connectTimeoutMS=10000&socketTimeoutMS=20000");
    // a bound the address sets itself stays
    EXPECT_EQ(Mongo::Address("mongodb://h/db/items?socketTimeoutMS=5").client(),
              "mongodb://h/db?socketTimeoutMS=5&connectTimeoutMS=10000");
    EXPECT_EQ(options.collection(), "items");
    EXPECT_EQ(options.readAttempts(), 3u);
    EXPECT_EQ(options.maxQuerySize(), 4u);
    EXPECT_TRUE(options.ignoreWriteErrors());
    EXPECT_TRUE(options.compatibility());

    struct Case {
        char const* options;
        std::uint64_t attempts, querySize;
    } const cases[] = {{"?maxQuerySize=0", 1, 1}, {"?maxQuerySize=-5", 1, 1}, {"?readAttempts=-3", 1, 10}, {"?readAttempts=0", 0, 10}};
    for (auto const& c : cases) {
        Mongo::Address address(std::string("mongodb://h/db/c") + c.options);
        EXPECT_EQ(address.readAttempts(), c.attempts) << c.options;
        EXPECT_EQ(address.maxQuerySize(), c.querySize) << c.options;
    }

    struct Bad {
        char const* address;
        char const* message;
    } const bad[] = {
        {"mongodb:/h/db/c", "invalid mongodb address: :// separator missing"},
        {"mongodb://h", "invalid mongodb address: no database specified"},
        {"mongodb://h/db", "invalid mongodb address: no collection specified"},
    };
    for (auto const& b : bad) {
        try {
            Mongo::Address address(b.address);
            ADD_FAILURE() << b.address;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
}

TEST_F(MongoStore, OpeningMakesBothIndexes) {
    auto engine = open();
    EXPECT_EQ(owner.ready, 1);
    EXPECT_EQ(calls("index "), (std::vector<std::string>{
                                   "index expire-index sparse=1 expireAfterSeconds=1 keys=expire:int64 1",
                                   "index parent-index sparse=1 expireAfterSeconds=-1 keys=parent:int64 1"}));
    EXPECT_EQ(calls("collection "), std::vector<std::string>{"collection db items"});

    struct Case {
        char const* options;
        char const* message;
    } const cases[] = {{"?pvNoClient=1", "failed to setup mongodb connection"},
                       {"?pvIndexRefuse=1", "index refused by the test server"}};
    for (auto const& c : cases) {
        try {
            open(c.options);
            ADD_FAILURE() << c.options;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(MongoStore, ChunkBoundaries) {
    auto engine = open();
    std::uint64_t const chunk = Mongo::Connection::chunkSize;
    struct Case {
        std::uint64_t size;
        std::vector<std::uint64_t> chunks;  // empty: one document
    } const cases[] = {
        {chunk, {}},
        {chunk + 1, {chunk, 1}},
        {2 * chunk, {chunk, chunk, 0}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.size);
        std::string key = "v" + std::to_string(c.size);
        std::string value = pattern(c.size);
        ASSERT_EQ(store(*engine, key, value, Encoding::gzip), "stored");
        Stored parent(key);
        ASSERT_TRUE(parent.exists());
        EXPECT_EQ(parent.field("encoding"), "gzip");
        if (c.chunks.empty()) {
            EXPECT_EQ(parent.field("value").size(), c.size);
            EXPECT_FALSE(parent.has("keys"));
        } else {
            EXPECT_FALSE(parent.has("value"));
            EXPECT_EQ(parent.integer("size"), static_cast<std::int64_t>(c.size));
            Mongo::Array keys(parent.document, "keys");
            Mongo::Iterator element(keys.get());
            std::size_t i = 0;
            while (element.next()) {
                ASSERT_LT(i, c.chunks.size());
                EXPECT_STREQ(element.key(), std::to_string(i).c_str());
                auto const* id = element.value();
                ASSERT_EQ(id->value_type, BSON_TYPE_UTF8);
                Stored piece(std::string(id->value.v_utf8.str, id->value.v_utf8.len));
                ASSERT_TRUE(piece.exists());
                EXPECT_EQ(piece.field("parent"), key);
                EXPECT_EQ(piece.integer("start"), static_cast<std::int64_t>(i * chunk));
                EXPECT_EQ(piece.field("value").size(), c.chunks[i]);
                ++i;
            }
            EXPECT_EQ(i, c.chunks.size());
        }
        Answer got = read(*engine, key);
        EXPECT_EQ(got.what(), "found");
        EXPECT_EQ(got.encoding, Encoding::gzip);
        EXPECT_TRUE(got.value == value);
    }
    // each chunk went in a bulk write of its own
    EXPECT_EQ(calls("execute 1 upsert:").size(), 1u + 3u + 4u);
}

TEST_F(MongoStore, StoringAgainReplacesAndRemovalTakesTheChunks) {
    auto engine = open();
    std::string large = pattern(Mongo::Connection::chunkSize + 10);
    ASSERT_EQ(store(*engine, "k", large), "stored");
    EXPECT_EQ(count(), 3u);
    // the parent is replaced by the small value; the old chunks wait for their expiry
    ASSERT_EQ(store(*engine, "k", "small"), "stored");
    EXPECT_EQ(count(), 3u);
    EXPECT_EQ(read(*engine, "k").value, "small");
    ASSERT_EQ(store(*engine, "k", large), "stored");
    EXPECT_EQ(count(), 5u);

    Answer removed, missing;
    engine->remove("k", &removed);
    engine->remove("nothing", &missing);
    engine->flush();
    EXPECT_EQ(removed.what(), "removed");
    // a key without a document is removed as well when the write succeeds
    EXPECT_EQ(missing.what(), "removed");
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(calls("execute 4").back(), "execute 4 remove-id:k remove-parent:k remove-id:nothing remove-parent:nothing");
}

TEST_F(MongoStore, WritesOfABatchComeBeforeItsReads) {
    auto engine = open();
    ASSERT_EQ(store(*engine, "k", "old"), "stored");
    Answer before, set, after;
    engine->get("k", &before);
    engine->set("k", Encoding::identity, "new", 3, later(), &set);
    engine->get("k", &after);
    engine->flush();
    EXPECT_EQ(set.what(), "stored");
    EXPECT_EQ(before.value, "new");
    EXPECT_EQ(after.value, "new");
}

TEST_F(MongoStore, ReadsGoInQueriesOfTheMaximumSize) {
    auto engine = open();
    std::vector<Answer> answers(25);
    for (std::size_t i = 0; i < answers.size(); ++i) engine->get("key" + std::to_string(i), &answers[i]);
    engine->flush();
    for (auto const& answer : answers) EXPECT_EQ(answer.what(), "notfound");
    std::string const flags = "find flags=68 skip=0 limit=0 batch=100 fields=none prefs=none ";
    EXPECT_EQ(calls("find "), (std::vector<std::string>{flags + "ids=10 patterns=0", flags + "ids=10 patterns=0",
                                                       flags + "ids=5 patterns=0"}));

    struct Case {
        char const* options;
        std::size_t queries;
    } const cases[] = {{"?maxQuerySize=0", 3}, {"?readAttempts=0", 0}, {"?readAttempts=3", 3}};
    for (auto const& c : cases) {
        auto* reset = fake<void()>("pv_mongo_reset");
        reset();
        auto other = open(c.options);
        Answer a, b, d;
        other->get("a", &a);
        other->get("b", &b);
        other->get("c", &d);
        other->flush();
        EXPECT_EQ(calls("find ").size(), c.queries) << c.options;
        EXPECT_EQ(a.what() + b.what() + d.what(), "notfoundnotfoundnotfound");
    }
}

TEST_F(MongoStore, TwoReadsOfOneKeyBothHearTheValue) {
    auto engine = open();
    std::string large = pattern(Mongo::Connection::chunkSize + 5);
    ASSERT_EQ(store(*engine, "small", "value"), "stored");
    ASSERT_EQ(store(*engine, "large", large), "stored");
    Answer one, two, three, four;
    engine->get("small", &one);
    engine->get("small", &two);
    engine->get("large", &three);
    engine->get("large", &four);
    engine->flush();
    EXPECT_EQ(one.value, "value");
    EXPECT_EQ(two.value, "value");
    EXPECT_TRUE(three.value == large);
    EXPECT_TRUE(four.value == large);
    EXPECT_EQ(one.what() + two.what() + three.what() + four.what(), "foundfoundfoundfound");
}

TEST_F(MongoStore, DocumentsWrittenByOthers) {
    auto engine = open();
    Mongo::Bson noEncoding, oddEncoding, emptyParent, textValue;
    noEncoding.utf8("_id", "plain").binary("value", "abc", 3);
    oddEncoding.utf8("_id", "odd").utf8("value", "xyz").utf8("encoding", "zstd");
    Mongo::Bson none;
    emptyParent.utf8("_id", "empty").array("keys", none).int64("size", 0).utf8("encoding", "identity");
    textValue.utf8("_id", "gz").utf8("value", "not really").utf8("encoding", "GZIP");
    for (auto const* d : {&noEncoding, &oddEncoding, &emptyParent, &textValue}) put(*d);
    struct Case {
        char const* key;
        char const* value;
        Encoding encoding;
    } const cases[] = {
        {"plain", "abc", Encoding::identity},
        {"odd", "xyz", Encoding::identity},
        {"empty", "", Encoding::identity},
        {"gz", "not really", Encoding::gzip},
    };
    for (auto const& c : cases) {
        Answer got = read(*engine, c.key);
        EXPECT_EQ(got.what(), "found") << c.key;
        EXPECT_EQ(got.value, c.value) << c.key;
        EXPECT_EQ(got.encoding, c.encoding) << c.key;
    }
}

TEST_F(MongoStore, FailedBulkWrites) {
    struct Case {
        char const* options;
        char const* a;
        char const* b;
        char const* c;
        bool warned;
    } const cases[] = {
        // nothing reached the server
        {"?pvBulkFail=1", "notstored", "notremoved", "notstored", true},
        // the option keeps its meaning: everything reported done
        {"?pvBulkFail=1&ignoreWriteErrors=1", "stored", "removed", "stored", false},
        // operation 1 is the removal of b: only b failed
        {"?pvWriteErrors=1", "stored", "notremoved", "stored", true},
        {"?pvWriteErrors=2,3", "stored", "notremoved", "notstored", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.options);
        Owner owner;
        Mongo::Connection engine(&owner, std::string("mongodb://h/db/items") + c.options);
        Answer a, b, d;
        engine.set("a", Encoding::identity, "1", 1, later(), &a);
        engine.remove("b", &b);
        engine.set("c", Encoding::identity, "3", 1, later(), &d);
        engine.flush();
        EXPECT_EQ(a.what(), c.a);
        EXPECT_EQ(b.what(), c.b);
        EXPECT_EQ(d.what(), c.c);
        EXPECT_TRUE(owner.errors.empty());
        EXPECT_EQ(owner.warnings.size(), c.warned ? 1u : 0u);
    }
}

TEST_F(MongoStore, ItemsTooLargeForAnyBulkWrite) {
    auto engine = open();
    std::string key(1100000, 'k');
    std::string value(Mongo::Connection::chunkSize, 'v');
    Answer set, remove;
    engine->set(key, Encoding::identity, value.data(), value.size(), later(), &set);
    engine->remove(std::string(8400000, 'r'), &remove);
    engine->flush();
    EXPECT_EQ(set.what(), "notstored");
    EXPECT_EQ(remove.what(), "notremoved");
    EXPECT_EQ(owner.warnings.size(), 2u);
    // nothing empty was sent
    EXPECT_TRUE(calls("execute 0").empty());
}

TEST_F(MongoStore, ChunksThatArriveWrong) {
    std::string large = pattern(Mongo::Connection::chunkSize + 100);
    struct Case {
        char const* options;
        char const* what;
    } const cases[] = {
        {"?pvChunks=reverse", "found"},
        {"?pvChunks=missing", "notfound"},
        // the first chunk twice, the second never: not a complete value
        {"?pvChunks=repeat&readAttempts=2", "notfound"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.options);
        fake<void()>("pv_mongo_reset")();
        auto engine = open(c.options);
        ASSERT_EQ(store(*engine, "big", large), "stored");
        Answer got = read(*engine, "big");
        EXPECT_EQ(got.what(), c.what);
        if (got.what() == "found") {
            EXPECT_TRUE(got.value == large);
        }
    }
}

TEST_F(MongoStore, FailedQueryFailsItsReadsOnly) {
    // queries are counted per client: the first is that of the first read operation
    auto engine = open("?pvCursorError=1&maxQuerySize=1");
    ASSERT_EQ(store(*engine, "a", "1"), "stored");
    ASSERT_EQ(store(*engine, "b", "2"), "stored");
    Answer a, b;
    engine->get("a", &a);
    engine->get("b", &b);
    engine->flush();
    EXPECT_EQ(a.what(), "notfound");
    EXPECT_EQ(b.what(), "found");
    EXPECT_TRUE(owner.errors.empty());
    ASSERT_EQ(owner.warnings.size(), 1u);
    EXPECT_EQ(owner.warnings[0], "mongodb query failed: cursor failed on the test server");
}

TEST_F(MongoStore, OlderLayout) {
    auto engine = open("?compatibility=1");
    std::string const piece0("old\0" "0/2", 7), piece1("old\0" "1/2", 7);
    Mongo::Bson first, second, plain, odd;
    second.utf8("_id", piece1).utf8("value", "world");
    first.utf8("_id", piece0).binary("value", "hello ", 6).utf8("encoding", "identity");
    plain.utf8("_id", "a.b").utf8("value", "plain old");
    // a key that differs only where the pattern's dot would match anything
    odd.utf8("_id", "axb").utf8("value", "wrong");
    for (auto const* d : {&second, &first, &plain, &odd}) put(*d);
    // ("a.b" is a plain document: the first query finds it)
    Answer joined, single, missing;
    engine->get("old", &joined);
    engine->get("a.b", &single);
    engine->get("gone", &missing);
    engine->flush();
    EXPECT_EQ(joined.what(), "found");
    EXPECT_EQ(joined.value, "hello world");
    EXPECT_EQ(single.value, "plain old");
    EXPECT_EQ(missing.what(), "notfound");
    auto finds = calls("find ");
    ASSERT_EQ(finds.size(), 2u);
    EXPECT_NE(finds[1].find("ids=0 patterns=2"), std::string::npos) << finds[1];
    EXPECT_EQ(Mongo::Compatibility::literalPattern("a.b*(c)"), "^a\\.b\\*\\(c\\)$");
}

TEST_F(MongoStore, DocumentReaders) {
    Mongo::Bson document;
    ::bson_append_double(document.get(), "double", 6, 2.5);
    document.int64("big", 1LL << 40).utf8("text", "abc");
    ::bson_append_int32(document.get(), "small", 5, -7);
    EXPECT_EQ(Mongo::Integer(document.get(), "double").value(), 0);
    EXPECT_EQ(Mongo::Integer(document.get(), "big").value(), 1LL << 40);
    EXPECT_EQ(Mongo::Integer(document.get(), "small").value(), -7);
    EXPECT_EQ(Mongo::Field(document.get(), "small").data(), nullptr);
    EXPECT_EQ(Mongo::Field(document.get(), "text").str(), "abc");
    try {
        Mongo::Field(document.get(), "nothing");
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "field nothing does not exist");
    }
    try {
        Mongo::Array(document.get(), "text");
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "not an array");
    }
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&document) % 128, 0u);
}

// Through the frame, opened by address; the password of the address shows nowhere.
TEST_F(MongoStore, ByAddressThroughTheFrame) {
    Testing::LogKeeper log;
    {
        Testing::Session session("mongodb://127.0.0.1/db/items?compression=gzip");
        std::string value(50000, 'z');
        EXPECT_EQ(session.set("k", value), "stored");
        EXPECT_EQ(session.get("k").value, value);
        EXPECT_EQ(session.remove("k"), "removed");
        EXPECT_EQ(session.get("k").what, "notfound");
    }
    Testing::Session failing("mongodb://user:Secret-Pw-3@127.0.0.1/db/items?pvNoClient=1");
    EXPECT_EQ(failing.set("k", "v"), "notstored");
    EXPECT_EQ(failing.monitor().events, std::vector<std::string>{"error: failed to setup mongodb connection"});
    EXPECT_FALSE(Testing::contains(log.lines(), "Secret-Pw-3"));
}

namespace {

// every file of a directory whose name starts with the prefix, as real paths
std::vector<std::string> libraryFiles(char const* directory, char const* prefix) {
    std::vector<std::string> files;
    if (DIR* dir = opendir(directory)) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            char real[PATH_MAX];
            if (name.rfind(prefix, 0) == 0 && realpath((std::string(directory) + "/" + name).c_str(), real))
                files.push_back(real);
        }
        closedir(dir);
    }
    return files;
}

std::string openStore() {
    try {
        Owner owner;
        Mongo::Connection engine(&owner, "mongodb://127.0.0.1/db/items");
        return "opened";
    } catch (std::runtime_error const& e) {
        return e.what();
    }
}

} // namespace

// In a child process with a private mount namespace, every file of the client library
// (the stand-in included) is hidden behind /dev/null: the store fails with the
// library's message; once the stand-in is back, the next store opens it.
TEST(MongoLibrary, AbsentThenInstalled) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    if (void* loaded = dlopen("libmongoc-1.0.so", RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(loaded);
        GTEST_SKIP() << "the client library is loaded already: run this test in a process of its own";
    }
    char const* path = std::getenv("LD_LIBRARY_PATH");
    ASSERT_NE(path, nullptr);
    std::string standIn = std::string(path) + "/libmongoc-1.0.so";
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        std::string report;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            report = "no namespace";
        } else {
            for (char const* dir : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib", "/usr/local/lib"})
                for (auto const& file : libraryFiles(dir, "libmongoc-1.0.so")) mount("/dev/null", file.c_str(), nullptr, MS_BIND, nullptr);
            mount("/dev/null", standIn.c_str(), nullptr, MS_BIND, nullptr);
            report = openStore() + "\n";
            umount2(standIn.c_str(), 0);
            report += openStore();
        }
        ssize_t written = write(channel[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    close(channel[1]);
    std::string report;
    char buffer[512];
    for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(got));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (report == "no namespace") GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(report, "mongodb library (libmongoc-1.0) could not be loaded\nopened");
}
