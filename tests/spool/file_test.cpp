// The file side without a broker: opening and locking (links, other file types, a lock
// held by another process), reading with a size bound, the loader's single report and
// the "spool" member.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include "base/event/loop.h"
#include "fixture.h"
#include "holder.h"
#include "support.h"
#include "spool/file.h"
#include "spool/fileloader.h"
#include "spool/files.h"
#include "spool/metadata.h"

namespace {

using Tavolen::JSON::Value;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on; an existing file is truncated.
void write(std::string const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }

// the text an opening throws, or "" when it succeeds
std::string opening(std::string const& path) {
    try {
        // The descriptor is closed at once, so a successful probe leaves no lock behind for the
        // next opening.
        int fd = Spool::File::open(path.c_str());
        ::close(fd);
        return "";
    } catch (std::runtime_error const& error) {
        return error.what();
    }
}

// Each kind of entry goes through the same opening, and both the exception text and the log are
// checked, since a file that is merely missing must fail without a log line.
TEST(SpoolFile, OpeningRefusesWhatIsNoPlainUnlockedFile) {
    Testing::TempDir dir, outside;
    write(dir.file("plain.eml"), "To: a@example.org\r\n\r\nbody\r\n");
    write(outside.file("secret"), "not for the inbox");
    std::filesystem::create_symlink(outside.file("secret"), dir.file("link.eml"));
    std::filesystem::create_directory(dir.file("sub"));
    // Nobody ever writes to this fifo, so a plain blocking open for reading would hang the test
    // here instead of failing.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // The thrown text is compared whole, the warning only as a part of the single logged line; an
    // empty warning means that nothing may be logged. On Linux 2 is ENOENT and 40 is ELOOP, so the
    // link is refused although its target is a readable regular file.
    struct Case {
        std::string name, thrown, warning;
    } cases[] = {
        {"plain.eml", "", ""},
        {"missing.eml", "could not open file 2", ""},
        {"link.eml", "could not open file 40", "W:Could not open file 40"},
        {"sub", "Could not open " + dir.file("sub") + " (not a regular file)", "(not a regular file)"},
        {"fifo", "Could not open " + dir.file("fifo") + " (not a regular file)", "(not a regular file)"},
    };
    for (auto const& c : cases) {
        // A new recorder for each case keeps the lines of one case out of the count of the next.
        RabbitTest::LogRecorder log;
        EXPECT_EQ(opening(dir.file(c.name)), c.thrown) << c.name;
        auto lines = log.lines();
        if (c.warning.empty()) {
            EXPECT_TRUE(lines.empty()) << c.name << ": " << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
        }
    }
}

TEST(SpoolFile, LockHeldByAnotherProcessRefusesAndOwnLockHoldsOthersOff) {
    Testing::TempDir dir;
    std::string path = dir.file("held.eml");
    write(path, "To: a@example.org\r\n\r\nx\r\n");
    {
        // The holder lives only in this block: its end gives the lock up, which the opening after
        // the block depends on.
        SpoolTest::LockHolder holder(path);
        ASSERT_TRUE(holder.held());
        EXPECT_EQ(opening(path), "Could not open " + path + " (locked by another Postvane instance)");
    }
    // released with the other process; our own open descriptor keeps a second opening off
    int fd = Spool::File::open(path.c_str());
    // The refusal comes within the same process, where a classic per-process fcntl record lock
    // would not conflict with itself.
    EXPECT_EQ(opening(path), "Could not open " + path + " (locked by another Postvane instance)");
    ::close(fd);
    EXPECT_EQ(opening(path), "");
}

// a loader's handler that records the one report and runs the loop until it comes
struct Recorder : Spool::FileLoader::Handler {
    void onFailed(Spool::FileLoader const*) override { ++failed; }
    void onLoaded(Spool::FileLoader const*, std::unique_ptr<Spool::File> loaded) override {
        ++loaded_;
        file = std::move(loaded);
    }
    // Success and failure are added up, so that waiting for a report ends with either outcome.
    int reports() const { return failed + loaded_; }
    int failed = 0, loaded_ = 0;
    std::unique_ptr<Spool::File> file;
};

// Gives up after 300 turns of 0.05 seconds, about 15 seconds, without an error of its own; the
// callers find out from the counters.
void runUntil(Tavolen::Event::ThreadLoop& loop, Recorder& recorder) {
    struct Stop : Tavolen::Event::TimerHandler {
        explicit Stop(Tavolen::Event::Loop& loop) : loop(loop) {}
        void onExpired() override { loop.stop(); }
        Tavolen::Event::Loop& loop;
    } stop(loop);
    // The count is checked before each turn, so a report that came before the loop ran costs no
    // wait. A report does not stop the loop itself: it is noticed at the next expiry.
    for (int i = 0; i < 300 && recorder.reports() == 0; ++i) {
        Tavolen::Event::TimerWatcher timer(&loop, &stop, 0.05);
        loop.run();
    }
}

TEST(SpoolFile, LoaderReadsWholeFileOrStopsPastTheLimit) {
    Testing::TempDir dir;
    std::string big(200000, 'x');
    write(dir.file("big.eml"), big);
    // A limit of 0 means no bound. The file has 200000 bytes: a limit of exactly that is still
    // met, one byte less makes it oversized.
    struct Case {
        uint64_t limit;
        bool oversized;
    } cases[] = {{0, false}, {200000, false}, {199999, true}, {4096, true}};
    for (auto const& c : cases) {
        Tavolen::Event::ThreadLoop loop;
        Recorder recorder;
        auto* loader = new Spool::FileLoader(&loop, &recorder, 0.0, dir.file("big.eml"), c.limit);
        loader->load();
        runUntil(loop, recorder);
        // Stops the test here when no file came, because the lines below dereference it.
        ASSERT_EQ(recorder.loaded_, 1) << c.limit;
        EXPECT_EQ(recorder.failed, 0);
        EXPECT_EQ(recorder.file->oversized(), c.oversized) << c.limit;
        if (c.oversized) {
            // Reading may pass the limit by 1024 bytes at most. With 4096 that is 5120 of 200000
            // bytes, which shows that the rest was not read; with 199999 the bound exceeds the
            // whole file and proves nothing more.
            EXPECT_LE(recorder.file->content().size(), c.limit + 1024) << c.limit;
        } else {
            EXPECT_EQ(recorder.file->content(), big);
        }
    }
}

TEST(SpoolFile, DelayedLoaderFailsOnceWithoutLogForVanishedFile) {
    Testing::TempDir dir;
    write(dir.file("gone.eml"), "x");
    Tavolen::Event::ThreadLoop loop;
    Recorder recorder;
    RabbitTest::LogRecorder log;
    auto* loader = new Spool::FileLoader(&loop, &recorder, 0.2, dir.file("gone.eml"));
    loader->start();
    // The loop has not run yet, so the delay of 0.2 seconds cannot expire before the file is gone.
    std::filesystem::remove(dir.file("gone.eml"));
    runUntil(loop, recorder);
    EXPECT_EQ(recorder.failed, 1);
    EXPECT_EQ(recorder.loaded_, 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST(SpoolFile, MetaDataDescribesPathSizeAndOwner) {
    Testing::TempDir dir;
    std::string path = dir.file("a.eml");
    write(path, std::string(120, 'm'));
    // The order counts, as a changed owner stays for the later cases. The first expects the file
    // to belong to root, so the test has to run as root, which the chown calls need too.
    struct Case {
        std::string path;
        int uid;  // -1: leave the owner
        std::optional<std::string> user;
    } cases[] = {
        {path, -1, std::string("root")},
        {path, 65534, std::string("nobody")},
        {path, 54321, std::nullopt},  // an owner without an entry in the user database
        {dir.file("missing.eml"), -1, std::nullopt},
    };
    for (auto const& c : cases) {
        if (c.uid >= 0) {
            ASSERT_EQ(::chown(c.path.c_str(), uid_t(c.uid), gid_t(-1)), 0);
        }
        // The size is the one handed in, not one read from disk: the missing file reports 120 as
        // well and lacks only the user.
        Spool::MetaData data(c.path, 120);
        EXPECT_EQ(data.get("directory").str(), dir.path());
        EXPECT_EQ(data.get("file").str(), c.path.substr(c.path.rfind('/') + 1));
        EXPECT_EQ(data.get("size").numeric(), 120);
        EXPECT_EQ(data.contains("user"), c.user.has_value()) << c.path << " " << c.uid;
        if (c.user) {
            EXPECT_EQ(data.get("user").str(), *c.user);
        }
    }
    // Without a slash in the path there is no directory to split off, and the object stays empty,
    // even without the size.
    Spool::MetaData bare("a.eml", 5);
    EXPECT_EQ(bare.type(), fjson_type_object);
    EXPECT_EQ(bare.size(), 0u);
}

TEST(SpoolFile, FilesListsEveryEntry) {
    Testing::TempDir dir;
    write(dir.file(".hidden"), "x");
    write(dir.file("b"), "x");
    std::filesystem::create_directory(dir.file("sub"));
    // A multiset ignores the order of the listing but would still show an entry reported twice.
    std::multiset<std::string> names;
    // The dot entries are passed on too, so callers have to skip what is not a file themselves.
    EXPECT_TRUE(Spool::Files(dir.path()).traverse([&](char const* name) { names.insert(name); }));
    EXPECT_EQ(names, (std::multiset<std::string>{".", "..", ".hidden", "b", "sub"}));
    EXPECT_FALSE(Spool::Files(dir.file("none")).traverse([](char const*) {}));
}

} // namespace
