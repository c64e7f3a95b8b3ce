// The directory store: addresses, the files it writes, expiry, the sweeper, and the
// store opened by address from two connections and with other owners.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include "nosql/address.h"
#include "nosql/dir.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace Tavolen::NoSql;
using Testing::runUntil;

namespace {
// the files and directories synced while a test listens, by their paths
std::mutex syncLock;
std::vector<std::string>* synced = nullptr;
} // namespace

// every fsync of this program passes here (the store is linked in statically)
extern "C" int fsync(int fd) {
    {
        std::lock_guard<std::mutex> guard(syncLock);
        if (synced) {
            char link[64], target[4096];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            ssize_t size = readlink(link, target, sizeof target);
            synced->push_back(size > 0 ? std::string(target, std::size_t(size)) : "?");
        }
    }
    return int(syscall(SYS_fsync, fd));
}

namespace {

struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/pv-dirstore-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string path;
};

std::string slurp(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

void spit(std::string const& path, std::string const& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Owner : Engine::Owner {
    void onError(char const* message) override { errors.push_back(message); }
    void onReady() override { ++ready; }
    void onOperationError(char const* message) override { errors.push_back(message); }
    std::vector<std::string> errors;
    int ready = 0;
};

struct Answer : Engine::Handler {
    void onStored() override { what = "stored"; }
    void onNotStored() override { what = "notstored"; }
    void onRemoved() override { what = "removed"; }
    void onNotRemoved() override { what = "notremoved"; }
    void onFound(Encoding const& e, std::string&& v) override {
        what = "found";
        encoding = e;
        value = std::move(v);
    }
    void onNotFound() override { what = "notfound"; }
    std::string what, value;
    Encoding encoding;
};

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

} // namespace

TEST(DirAddress, PathAndDepth) {
    struct Case {
        char const* address;
        char const* path;
        unsigned depth;
    } const cases[] = {
        {"dir:///var/store", "/var/store/", 2},
        {"directory:///var/store/", "/var/store/", 2},
        {"dir:///var/store?depth=9", "/var/store/", 4},
        {"dir:///var/store?depth=3", "/var/store/", 3},
        {"dir:///var/store?depth=0", "/var/store/", 1},
        {"dir:///var/store?depth=-3", "/var/store/", 1},
        {"dir:///var/store?depth=x", "/var/store/", 1},
        {"dir:///var/store?depth=99999999999", "/var/store/", 4},
        {"dir:///var/store?compression=gzip&depth=3", "/var/store/", 2},
        {"dir://", "/", 2},
        {"dir://relative/dir?depth=1&compression=gzip", "relative/dir/", 1},
    };
    for (auto const& c : cases) {
        Dir::Address address(c.address);
        EXPECT_EQ(address.path(), c.path) << c.address;
        EXPECT_EQ(address.depth(), c.depth) << c.address;
    }
}

TEST(DirAddress, Compression) {
    struct Case {
        char const* address;
        Encoding::Mode mode;
    } const cases[] = {
        {"dir:///s?compression=gzip", Encoding::gzip},
        {"directory:///s?depth=3&compression=gzip", Encoding::gzip},
        {"dir:///s?depth=3", Encoding::identity},
        {"dir:///s/compression=gzip", Encoding::identity},
        {"mongodb://h/db?compression=gzip&x=1", Encoding::identity},
        {"s3://k:s@r/b?compression=identity", Encoding::identity},
        {"s3://k:s@r/b?compression=gzipx", Encoding::identity},
        {"s3://k:s@r/b?compression=GZIP", Encoding::identity},
    };
    for (auto const& c : cases) EXPECT_EQ(addressEncoding(c.address).mode(), c.mode) << c.address;
}

TEST(DirAddress, RefusedAddressesNameThemselvesWithCredentialsMasked) {
    struct Case {
        char const* address;
        char const* message;
    } const cases[] = {
        {"", "invalid nosql address: "},
        {"DIR:///tmp/x", "invalid nosql address: DIR:///tmp/x"},
        {" dir:///tmp/x", "invalid nosql address:  dir:///tmp/x"},
        {"redis://h:1", "invalid nosql address: redis://h:1"},
        {"ftp://user:secret@host/x", "invalid nosql address: ftp://user:***@host/x"},
        {"S3://AKID:se/cr/et@eu-west-1/bucket", "invalid nosql address: S3://AKID:***@eu-west-1/bucket"},
    };
    for (auto const& c : cases) {
        try {
            Connection connection(c.address);
            ADD_FAILURE() << c.address << " was accepted";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(DirAddress, KeyPathsFollowTheChecksumBytes) {
    EXPECT_EQ(Dir::KeyPath("/s/", "abc", 2).full(), "/s/56/2F/abc");
    EXPECT_EQ(Dir::KeyPath("/s/", "abc", 4).full(), "/s/56/2F/9C/CD/abc");
    EXPECT_EQ(Dir::KeyPath("/s/", "123456789", 4).levels(), "58/E3/FA/20/");
    EXPECT_EQ(Dir::KeyPath("/s/", "abc", 1).levels(), "56/");
}

class DirEngine : public ::testing::Test {
protected:
    TempDir temp;
    Owner owner;
    std::string store() const { return temp.path + "/store"; }
    std::unique_ptr<Dir::Connection> open(std::string const& query = "") {
        return std::make_unique<Dir::Connection>(&owner, "dir://" + store() + query);
    }
};

TEST_F(DirEngine, FilesHoldHeaderAndExactBytes) {
    auto engine = open();
    EXPECT_EQ(owner.ready, 1);
    EXPECT_TRUE(fs::is_directory(store()));
    Answer answer;
    std::string value("he\0llo\n", 7);
    engine->set("abc", Encoding::identity, value.data(), value.size(), 0, &answer);
    EXPECT_EQ(answer.what, "stored");
    std::string file = store() + "/56/2F/abc";
    EXPECT_EQ(slurp(file), std::string("0:identity\n") + value);
    // no other file is left behind, and nobody else can read the value
    EXPECT_EQ(std::distance(fs::directory_iterator(store() + "/56/2F"), fs::directory_iterator()), 1);
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0007, 0u);
    ASSERT_EQ(stat((store() + "/56").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0007, 0u);

    engine->get("abc", &answer);
    EXPECT_EQ(answer.what, "found");
    EXPECT_EQ(answer.value, value);

    std::int64_t later = now() + 1000;
    engine->set("abc", Encoding::gzip, "", 0, later, &answer);
    EXPECT_EQ(slurp(file), std::to_string(later) + ":gzip\n");
    engine->get("abc", &answer);
    EXPECT_EQ(answer.what, "found");
    EXPECT_EQ(answer.encoding, Encoding(Encoding::gzip));
    EXPECT_EQ(answer.value, "");
}

// A value is on disk before its name points at it, and the name (and each level made
// for it) before "stored" is told: a power loss cannot take a stored value.
TEST_F(DirEngine, StoredValuesAreSyncedBeforeAndAfterTheRename) {
    auto engine = open();
    std::string root = fs::canonical(store()).string();
    std::vector<std::string> calls;
    auto listen = [&](std::vector<std::string>* list) {
        std::lock_guard<std::mutex> guard(syncLock);
        synced = list;
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        calls.clear();
        Answer answer;
        listen(&calls);
        engine->set("abc", Encoding::identity, "value", 5, 0, &answer);
        listen(nullptr);
        EXPECT_EQ(answer.what, "stored");
        // the levels exist after the first round
        std::vector<std::string> levels = round == 0 ? std::vector<std::string>{root, root + "/56"}
                                                     : std::vector<std::string>{};
        ASSERT_EQ(calls.size(), levels.size() + 2) << ::testing::PrintToString(calls);
        for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(calls[i], levels[i]);
        std::string file = calls[levels.size()];
        EXPECT_EQ(file.rfind(root + "/56/2F/", 0), 0u) << file;
        EXPECT_TRUE(file.ends_with(".tmp")) << file;
        EXPECT_EQ(calls.back(), root + "/56/2F");
        EXPECT_EQ(slurp(store() + "/56/2F/abc"), "0:identity\nvalue");
    }
}

TEST_F(DirEngine, ReadsHeadersAsWritten) {
    auto engine = open();
    struct Case {
        char const* contents;
        char const* what;
        Encoding::Mode mode;
        char const* value;
    } const cases[] = {
        {"0\nplain", "found", Encoding::identity, "plain"},
        {"0:GZIP\nzz", "found", Encoding::gzip, "zz"},
        {"  0:\nx", "found", Encoding::identity, "x"},
        {"0:brotli\nx", "notfound", Encoding::identity, ""},
        {"no header line at all", "notfound", Encoding::identity, ""},
    };
    for (auto const& c : cases) {
        spit(store() + "/56/2F/abc", c.contents);
        Answer answer;
        engine->get("abc", &answer);
        EXPECT_EQ(answer.what, c.what) << c.contents;
        if (answer.what == "found") {
            EXPECT_EQ(answer.encoding.mode(), c.mode) << c.contents;
            EXPECT_EQ(answer.value, c.value) << c.contents;
        }
        // what cannot be read is left alone
        EXPECT_TRUE(fs::exists(store() + "/56/2F/abc"));
    }
}

TEST_F(DirEngine, ExpiredValuesAreGoneNeverExpiringOnesStay) {
    auto engine = open();
    Answer answer;
    engine->set("old", Encoding::identity, "v", 1, now(), &answer);
    engine->set("forever", Encoding::identity, "v", 1, 0, &answer);
    std::string old = Dir::KeyPath(store() + "/", "old", 2).full();
    ASSERT_TRUE(fs::exists(old));
    engine->get("old", &answer);
    EXPECT_EQ(answer.what, "notfound");
    EXPECT_FALSE(fs::exists(old));
    engine->get("forever", &answer);
    EXPECT_EQ(answer.what, "found");
}

TEST_F(DirEngine, ExpiredFileReplacedMeanwhileIsKept) {
    // a get that read an expired value must not delete a newer file of the same name
    std::string path = Dir::KeyPath(store() + "/", "k", 2).full();
    spit(path, "1:identity\nold");
    Dir::File file(path.c_str());
    spit(path + ".new", "0:identity\nnew");
    fs::rename(path + ".new", path);
    Dir::removeIfSame(path, file.device(), file.inode());
    EXPECT_EQ(slurp(path), "0:identity\nnew");
    Dir::File again(path.c_str());
    Dir::removeIfSame(path, again.device(), again.inode());
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(DirEngine, DeeperFilesAreFoundButNotRemoved) {
    auto engine = open();
    spit(Dir::KeyPath(store() + "/", "abc", 4).full(), "0:identity\ndeep");
    Answer answer;
    engine->get("abc", &answer);
    EXPECT_EQ(answer.what, "found");
    EXPECT_EQ(answer.value, "deep");
    engine->remove("abc", &answer);
    EXPECT_EQ(answer.what, "notremoved");
    engine->set("abc", Encoding::identity, "x", 1, 0, &answer);
    engine->remove("abc", &answer);
    EXPECT_EQ(answer.what, "removed");
    engine->remove("abc", &answer);
    EXPECT_EQ(answer.what, "notremoved");
}

TEST_F(DirEngine, UnsafeKeysTouchNothing) {
    auto engine = open();
    spit(temp.path + "/outside", "0:identity\nsecret");
    for (std::string key : std::vector<std::string>{"", ".", "..", "../outside", "a/b", std::string("a\0b", 3)}) {
        Answer answer;
        engine->set(key, Encoding::identity, "x", 1, 0, &answer);
        EXPECT_EQ(answer.what, "notstored") << key;
        engine->get(key, &answer);
        EXPECT_EQ(answer.what, "notfound") << key;
        engine->remove(key, &answer);
        EXPECT_EQ(answer.what, "notremoved") << key;
    }
    EXPECT_TRUE(fs::is_empty(store()));
    EXPECT_TRUE(fs::exists(temp.path + "/outside"));
}

TEST_F(DirEngine, FailedSetLeavesNoTemporaryFile) {
    auto engine = open();
    // the key's name is taken by a directory: the rename fails
    fs::create_directories(Dir::KeyPath(store() + "/", "abc", 2).full() + "/x");
    Answer answer;
    engine->set("abc", Encoding::identity, "x", 1, 0, &answer);
    EXPECT_EQ(answer.what, "notstored");
    EXPECT_EQ(std::distance(fs::directory_iterator(store() + "/56/2F"), fs::directory_iterator()), 1);
    // a level that is a file
    spit(store() + "/58", "");
    engine->set("123456789", Encoding::identity, "x", 1, 0, &answer);
    EXPECT_EQ(answer.what, "notstored");
}

TEST_F(DirEngine, StoreDirectoryThatIsAFile) {
    spit(store(), "");
    try {
        open();
        ADD_FAILURE() << "a file was taken for a store directory";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), store() + "/ is not a directory");
    }
    try {
        std::make_unique<Dir::Connection>(&owner, "dir://" + temp.path + "/no/such/dir");
        ADD_FAILURE() << "a missing parent was created";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "failed to create directory " + temp.path + "/no/such/dir/");
    }
}

class DirSweeper : public DirEngine {
protected:
    void SetUp() override { Dir::GarbageCollector::setTiming(0.05, 60); }
    void TearDown() override { Dir::GarbageCollector::setTiming(300, 60); }
    void sweepOnce(Dir::GarbageCollector& collector) {
        auto start = collector.sweeps();
        for (int i = 0; i < 400 && collector.sweeps() < start + 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(collector.sweeps(), start + 2);
    }
};

TEST_F(DirSweeper, DeletesOnlyExpiredValueFiles) {
    auto engine = open();
    std::string s = store() + "/";
    std::string past = std::to_string(now() - 10);
    spit(s + "AA/BB/old", past + ":identity\nx");
    spit(s + "AA/BB/forever", "0:identity\nx");
    spit(s + "AA/BB/future", std::to_string(now() + 1000) + ":gzip\nx");
    spit(s + "AA/BB/write.TMP", past + ":identity\nx");
    spit(s + "AA/BB/odd", past + ":brotli\nx");
    spit(s + "AA/BB/noheader", past);
    spit(s + "AA/x.tmp/walked", past + ":identity\nx");
    fs::create_directories(s + "CC/DD");
    // links: one to a directory inside the store, one back up (a loop), one outside
    spit(temp.path + "/outside/victim", past + ":identity\nx");
    spit(s + "EE/FF/target", past + ":identity\nx");
    fs::create_directory_symlink(s + "EE/FF", s + "AA/link");
    fs::create_directory_symlink(s, s + "AA/BB/loop");
    fs::create_directory_symlink(temp.path + "/outside", s + "AA/out");
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sockpath = s + "AA/sock";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockpath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    auto collector = Dir::GarbageCollector::get(Dir::Address("dir://" + store()));
    sweepOnce(*collector);
    close(sock);
    EXPECT_FALSE(fs::exists(s + "AA/BB/old"));
    EXPECT_FALSE(fs::exists(s + "AA/x.tmp/walked"));
    EXPECT_FALSE(fs::exists(s + "EE/FF/target"));
    for (char const* kept : {"AA/BB/forever", "AA/BB/future", "AA/BB/write.TMP", "AA/BB/odd", "AA/BB/noheader",
                             "CC/DD", "AA/sock"})
        EXPECT_TRUE(fs::exists(s + kept)) << kept;
    EXPECT_TRUE(fs::exists(temp.path + "/outside/victim"));
}

TEST_F(DirSweeper, OneSweeperPerDirectoryWhileConnectionsLast) {
    std::string path = store() + "/";
    auto first = open();
    auto second = open();
    EXPECT_TRUE(Dir::GarbageCollector::running(path));
    auto shared = Dir::GarbageCollector::get(Dir::Address("dir://" + store()));
    EXPECT_EQ(shared.use_count(), 3);
    shared.reset();
    first.reset();
    EXPECT_TRUE(Dir::GarbageCollector::running(path));
    second.reset();
    EXPECT_FALSE(Dir::GarbageCollector::running(path));
    auto again = open();
    EXPECT_TRUE(Dir::GarbageCollector::running(path));
}

TEST_F(DirSweeper, VanishedStoreDirectoryMakesSweepsNoOps) {
    auto engine = open();
    auto collector = Dir::GarbageCollector::get(Dir::Address("dir://" + store()));
    fs::remove_all(store());
    sweepOnce(*collector);
    EXPECT_FALSE(fs::exists(store()));
    spit(store() + "/AA/BB/old", "1:identity\nx");
    sweepOnce(*collector);
    EXPECT_FALSE(fs::exists(store() + "/AA/BB/old"));
}

// the store opened by its address, through the worker-thread connection
class DirStore : public ::testing::Test {
protected:
    TempDir temp;
    Tavolen::Event::ThreadLoop loop;
    Testing::MonitorRecorder monitor;
};

TEST_F(DirStore, TwoConnectionsWriteOneTreeAtOnce) {
    std::string address = "dir://" + temp.path + "/s?depth=1&compression=gzip";
    Connection one(&loop, address.c_str(), &monitor);
    Connection two(&loop, address.c_str(), &monitor);
    Testing::Recorder recorder;
    std::vector<std::string> values;
    {
        Reference a(&one, &loop), b(&two, &loop);
        for (int i = 0; i < 200; ++i) values.push_back(std::string(1000 + i, char('a' + i % 26)));
        for (int i = 0; i < 200; ++i) {
            (i % 2 ? a : b).set("k" + std::to_string(i % 50), values[i].data(), values[i].size(), 60, &recorder);
        }
        ASSERT_TRUE(runUntil(loop, [&] { return recorder.results.size() == 200; }));
        for (auto const& r : recorder.results) EXPECT_EQ(r.what, "stored") << r.key;
        recorder.results.clear();
        for (int i = 0; i < 50; ++i) a.get("k" + std::to_string(i), &recorder);
        ASSERT_TRUE(runUntil(loop, [&] { return recorder.results.size() == 50; }));
    }
    for (auto const& r : recorder.results) {
        EXPECT_EQ(r.what, "found") << r.key;
        int i = std::stoi(r.key.substr(1));
        // one of the values written under that key, whole
        EXPECT_TRUE(r.value == values[i] || r.value == values[i + 50] || r.value == values[i + 100] ||
                    r.value == values[i + 150])
            << r.key;
    }
    // compressed on disk, no temporary files left
    for (auto const& entry : fs::recursive_directory_iterator(temp.path + "/s")) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(entry.path().extension(), "") << entry.path();
        EXPECT_EQ(slurp(entry.path()).find(":gzip\n") != std::string::npos, true) << entry.path();
    }
    EXPECT_EQ(monitor.events, (std::vector<std::string>{"connected", "connected"}));
}

TEST_F(DirStore, OpeningFailureReachesTheMonitor) {
    spit(temp.path + "/file", "");
    std::string address = "directory://" + temp.path + "/file";
    Connection connection(&loop, address.c_str(), &monitor);
    ASSERT_TRUE(runUntil(loop, [&] { return !monitor.events.empty(); }));
    EXPECT_EQ(monitor.events[0], "error: " + temp.path + "/file/ is not a directory");
}

TEST_F(DirStore, FilesBelongToTheGivenIds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to write files for another user";
    fs::permissions(temp.path, fs::perms::all);
    std::uint32_t const user = 4242, group = 4343;
    std::string address = "dir://" + temp.path + "/owned";
    Testing::Recorder recorder;
    {
        Connection connection(&loop, address.c_str(), user, group, &monitor);
        Reference reference(&connection, &loop);
        reference.set("abc", "v", 1, 0, &recorder);
        ASSERT_TRUE(runUntil(loop, [&] { return recorder.results.size() == 1; }));
    }
    EXPECT_EQ(recorder.results[0].what, "stored");
    for (std::string path : {"/owned", "/owned/56", "/owned/56/2F", "/owned/56/2F/abc"}) {
        struct stat info;
        ASSERT_EQ(stat((temp.path + path).c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_uid, user) << path;
        EXPECT_EQ(info.st_gid, group) << path;
    }
}

TEST_F(DirStore, BackEndsNotInThisBuildFailClearly) {
    {
        Connection connection(&loop, "mongodb://localhost/db", &monitor);
        ASSERT_TRUE(runUntil(loop, [&] { return !monitor.events.empty(); }));
        EXPECT_EQ(monitor.events[0], "error: invalid mongodb address: no collection specified");
    }
    EXPECT_THROW(Connection(&loop, "couchbases://h/b", &monitor), std::runtime_error);
}
