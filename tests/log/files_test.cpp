// The log files: two writers sharing one text file through rotation by mv, rm and
// logrotate, a removal seen while the path still finds the removed file, an unusable
// record file moved aside, files handed to their owner.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include "log/delivery/files.h"
#include "logs_support.h"

using namespace LogsTest;

namespace {

// A file's watchers are told of its removal before its name is gone: for a moment a
// stat of the path still finds the removed file, with no links left. The kernel keeps
// that moment too short to hit at will; while a Lingering lives, a stat of its path
// answers with the status of the removed file as the kernel does then (a stat of this
// process: the writers' threads included).
class Lingering {
public:
    Lingering(std::string path, int descriptor) : path_(std::move(path)) {
        std::lock_guard<std::mutex> guard(lock());
        armed().push_back({path_, descriptor});
    }
    ~Lingering() {
        std::lock_guard<std::mutex> guard(lock());
        auto& all = armed();
        all.erase(std::remove_if(all.begin(), all.end(), [&](auto const& entry) { return entry.first == path_; }),
                  all.end());
    }
    Lingering(Lingering const&) = delete;
    Lingering& operator=(Lingering const&) = delete;

    // the descriptor whose status a stat of the path answers with, -1 for none
    static int of(char const* path) {
        std::lock_guard<std::mutex> guard(lock());
        for (auto const& [named, descriptor] : armed())
            if (named == path) return descriptor;
        return -1;
    }

private:
    // never destroyed: a stat may come after the end of main
    static std::mutex& lock() {
        static auto* instance = new std::mutex;
        return *instance;
    }
    static std::vector<std::pair<std::string, int>>& armed() {
        static auto* instance = new std::vector<std::pair<std::string, int>>;
        return *instance;
    }

    std::string path_;
};

} // namespace

extern "C" int stat(char const* __restrict path, struct stat* __restrict status) noexcept {
    using Real = int (*)(char const*, struct stat*);
    static Real const real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "stat"));
    int descriptor = Lingering::of(path);
    if (descriptor >= 0) return ::fstat(descriptor, status);
    return real(path, status);
}

namespace {

constexpr char const* numbered = "{$p} {$n}";

bool contains(std::vector<std::string> const& lines, std::string const& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// For a failure: the file the shared text file writes to and the file the path names
// (device, inode, links), and the lines of each.
std::string holding(Log::Files& files, std::string const& path) {
    std::ostringstream out;
    auto describe = [&](char const* what, int result, struct stat const& status, std::string const& named) {
        out << what << ": ";
        if (result != 0) {
            out << "none\n";
            return;
        }
        auto found = lines(named);
        out << status.st_dev << ":" << status.st_ino << " links " << status.st_nlink << ", " << found.size()
            << " lines, 9 0 " << contains(found, "9 0") << ", 9 1 " << contains(found, "9 1") << ", last "
            << (found.empty() ? "-" : found.back()) << "\n";
    };
    auto file = files.get(path.c_str());
    int fd = file ? file->descriptor() : -1;
    struct stat held {}, named {};
    describe("held", fd >= 0 ? ::fstat(fd, &held) : -1, held, "/proc/self/fd/" + std::to_string(fd));
    describe("path", ::stat(path.c_str(), &named), named, path);
    return out.str();
}

// Two logs share the text file "shared.log", each with a record file of its own;
// producers keep writing while the files are rotated.
void rotation(std::string const& method) {
    Testing::TempDir dir;
    std::string shared = dir.file("shared.log");
    Settings settings(dir.path(), {{"send-log", shared}, {"received-log", shared}});
    Log::Files files;
    LogKeeper keeper;
    std::vector<std::string> old = {shared, dir.file("send.bin"), dir.file("received.bin")};
    std::vector<int> kept;
    int counts[2] = {0, 0};
    {
        NumberedLog a(files, settings.log("send", numbered));
        NumberedLog b(files, settings.log("received", numbered));
        NumberedLog* logs[2] = {&a, &b};
        std::atomic<bool> stop{false};
        std::vector<std::thread> producers;
        // at the end of this scope, also when a failed assertion returns early, the
        // producers stop and are joined
        struct Joined {
            std::atomic<bool>& stop;
            std::vector<std::thread>& threads;
            ~Joined() {
                stop = true;
                for (auto& thread : threads)
                    if (thread.joinable()) thread.join();
            }
        } joined{stop, producers};
        for (int p = 0; p < 2; ++p) {
            producers.emplace_back([&, p] {
                for (int n = 0; !stop; ++n) {
                    logs[p]->enqueue(Numbered(p, n));
                    counts[p] = n + 1;
                    // a steady pace: the writers keep up and the files stay small
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        ASSERT_TRUE(eventually([&] { return lines(shared).size() > 200; }));
        if (method == "mv") {
            for (auto& path : old) {
                ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
                path += ".1";
            }
        } else if (method == "rm") {
            // the removed files stay readable through descriptors of our own
            for (auto& path : old) {
                int fd = ::open(path.c_str(), O_RDONLY);
                ASSERT_GE(fd, 0);
                kept.push_back(fd);
                ASSERT_EQ(::unlink(path.c_str()), 0);
                path = "/proc/self/fd/" + std::to_string(fd);
            }
        } else {
            std::ofstream(dir.file("rotate.conf")) << shared << " " << dir.file("send.bin") << " "
                                                   << dir.file("received.bin") << " {\n  rotate 1\n  create\n}\n";
            int status = 0;
            std::string output = Testing::capture("/usr/sbin/logrotate -f -s '" + dir.file("rotate.state") + "' '" +
                                                      dir.file("rotate.conf") + "' 2>&1",
                                                  &status);
            ASSERT_EQ(status, 0) << output;
            for (auto& path : old) path += ".1";
        }
        ASSERT_TRUE(eventually([&] {
            return keeper.count("[Logs] Re-opened log file: " + shared) >= 2 && keeper.count("[Logs] opened ") >= 2;
        })) << ::testing::PrintToString(keeper.lines());
        // lines written after the event land in the file at the path
        a.enqueue(Numbered(9, 0));
        b.enqueue(Numbered(9, 1));
        EXPECT_TRUE(eventually([&] {
            auto now = lines(shared);
            return contains(now, "9 0") && contains(now, "9 1");
        })) << holding(files, shared) << ::testing::PrintToString(keeper.lines());
        size_t before = lines(shared).size();
        ASSERT_TRUE(eventually([&] { return lines(shared).size() > before + 200; }))
            << holding(files, shared) << ::testing::PrintToString(keeper.lines());
        // the producers stop and are joined by `joined` here
    }
    // every line exactly once across the old and the new file
    std::map<std::string, int> seen;
    for (auto const& path : {old[0], shared}) {
        for (auto const& line : lines(path)) ++seen[line];
    }
    for (int p = 0; p < 2; ++p) {
        for (int n = 0; n < counts[p]; ++n) {
            ASSERT_EQ(seen[std::to_string(p) + " " + std::to_string(n)], 1) << p << " " << n;
        }
    }
    EXPECT_EQ(seen["9 0"], 1);
    EXPECT_EQ(seen["9 1"], 1);
    EXPECT_EQ(seen.size(), size_t(counts[0] + counts[1] + 2));
    // every record once, in order, across the finished and the new record file
    std::string now[2] = {dir.file("send.bin"), dir.file("received.bin")};
    for (int p = 0; p < 2; ++p) {
        auto finished = records(old[size_t(p) + 1]);
        auto started = records(now[p]);
        EXPECT_FALSE(finished.empty());
        EXPECT_FALSE(started.empty());
        int next = 0;
        bool marker = false;
        for (auto const* part : {&finished, &started}) {
            for (auto const& record : *part) {
                if (record[0].number() == 9) {
                    marker = true;
                    continue;
                }
                ASSERT_EQ(record[1].number(), next++);
            }
        }
        EXPECT_EQ(next, counts[p]);
        EXPECT_TRUE(marker);
    }
    EXPECT_EQ(keeper.count("warning: "), 0u) << ::testing::PrintToString(keeper.lines());
    for (int fd : kept) ::close(fd);
}

TEST(LogFiles, RotationByMove) { rotation("mv"); }
TEST(LogFiles, RotationByRemoval) { rotation("rm"); }
TEST(LogFiles, RotationByLogrotateCreate) { rotation("logrotate"); }

// A record is in its file within about a second (a killed process loses no more), and a
// record of the second after the file was moved away goes into the new file at the
// path, not into the rotated one.
TEST(LogFiles, RecordsReachTheCurrentFileWithinASecond) {
    Testing::TempDir dir;
    Settings settings(dir.path(), {});
    Log::Files files;
    LogKeeper keeper;
    std::string path = dir.file("send.bin");
    // the numbers of producer 0 in a record file (none while it cannot be read)
    auto numbers = [](std::string const& file) {
        std::vector<int64_t> found;
        try {
            for (auto const& record : records(file)) found.push_back(record[1].number());
        } catch (std::exception const&) {
        }
        return found;
    };
    NumberedLog log(files, settings.log("send", numbered));
    log.enqueue(Numbered(0, 1));
    EXPECT_TRUE(eventually([&] { return numbers(path) == std::vector<int64_t>{1}; }, 3));
    ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
    // the move is heard, and the new file not made yet
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    log.enqueue(Numbered(0, 2));
    EXPECT_TRUE(eventually([&] { return numbers(path) == std::vector<int64_t>{2}; }, 4))
        << ::testing::PrintToString(numbers(path)) << ::testing::PrintToString(keeper.lines());
    EXPECT_EQ(numbers(path + ".1"), std::vector<int64_t>{1});
    // and again once the new file is there
    log.enqueue(Numbered(0, 3));
    EXPECT_TRUE(eventually([&] { return numbers(path) == (std::vector<int64_t>{2, 3}); }, 3));
}

// A removal noticed while the path still finds the removed file: both files are opened
// anew at the path, not again the removed ones, and the lines and records after it go
// there.
TEST(LogFiles, RemovalNoticedWhileThePathStillFindsTheFile) {
    Testing::TempDir dir;
    Settings settings(dir.path());
    Log::Files files;
    LogKeeper keeper;
    std::string const text = dir.file("send.log"), bin = dir.file("send.bin");
    {
        NumberedLog log(files, settings.log("send", numbered));
        log.enqueue(Numbered(0, 0));
        ASSERT_TRUE(eventually([&] { return lines(text).size() == 1; }));
        int kept[2] = {::open(text.c_str(), O_RDONLY | O_CLOEXEC), ::open(bin.c_str(), O_RDONLY | O_CLOEXEC)};
        ASSERT_GE(kept[0], 0);
        ASSERT_GE(kept[1], 0);
        struct Closed {
            int* fds;
            ~Closed() {
                ::close(fds[0]);
                ::close(fds[1]);
            }
        } closed{kept};
        {
            Lingering lingering(text, kept[0]), binary(bin, kept[1]);
            ASSERT_EQ(::unlink(text.c_str()), 0);
            ASSERT_EQ(::unlink(bin.c_str()), 0);
            // the text file's writer has followed (or failed to)
            ASSERT_TRUE(eventually([&] {
                return keeper.count("[Logs] Re-opened log file: " + text) + keeper.count("warning: [Logs] ") > 0;
            })) << ::testing::PrintToString(keeper.lines());
            EXPECT_TRUE(eventually([&] { return keeper.count("[Logs] opened " + bin) == 1; }))
                << ::testing::PrintToString(keeper.lines());
        }
        log.enqueue(Numbered(0, 1));
        EXPECT_TRUE(eventually([&] { return lines(text) == std::vector<std::string>{"0 1"}; }))
            << ::testing::PrintToString(lines(text));
        EXPECT_EQ(lines("/proc/self/fd/" + std::to_string(kept[0])), std::vector<std::string>{"0 0"});
    }
    auto stored = records(bin);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][1].number(), 1);
    EXPECT_EQ(keeper.count("warning: "), 0u) << ::testing::PrintToString(keeper.lines());
}

TEST(LogFiles, SharedPathGivesOneFile) {
    Testing::TempDir dir;
    Log::Files files;
    auto first = files.get(dir.file("a.log").c_str());
    ASSERT_TRUE(first);
    EXPECT_EQ(files.get(dir.file("a.log").c_str()), first);
    EXPECT_NE(files.get(dir.file("b.log").c_str()), first);
    EXPECT_FALSE(files.get(nullptr));
    EXPECT_FALSE(files.get("/proc/no/such.log"));
}

// A record file replaced by something that is no record file: moved aside to ".bad",
// a new one started; a text file changed in place keeps its stream.
TEST(LogFiles, UnusableRecordFileMovedAside) {
    Testing::TempDir dir;
    Settings settings(dir.path());
    Log::Files files;
    LogKeeper keeper;
    std::string bin = dir.file("send.bin");
    {
        NumberedLog log(files, settings.log("send", numbered));
        log.enqueue(Numbered(0, 0));
        ASSERT_TRUE(eventually([&] { return lines(dir.file("send.log")).size() == 1; }));
        std::ofstream(dir.file("garbage")) << std::string(300, 'x');
        ASSERT_EQ(std::rename(dir.file("garbage").c_str(), bin.c_str()), 0);
        ASSERT_TRUE(eventually([&] { return keeper.count("[Logs] opened " + bin) == 1; }))
            << ::testing::PrintToString(keeper.lines());
        ::chmod(dir.file("send.log").c_str(), 0640);
        ASSERT_TRUE(eventually([&] { return keeper.count("[Logs] Re-opened log file: ") == 1; }));
        log.enqueue(Numbered(0, 1));
    }
    auto messages = keeper.lines();
    EXPECT_EQ(keeper.count("warning: [Logs] failed to open log file " + bin + ": "), 1u)
        << ::testing::PrintToString(messages);
    EXPECT_EQ(keeper.count("[Logs] opened "), 1u);
    EXPECT_EQ(Testing::readFile(bin + ".bad"), std::string(300, 'x'));
    auto stored = records(bin);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][1].number(), 1);
    EXPECT_EQ(lines(dir.file("send.log")), (std::vector<std::string>{"0 0", "0 1"}));
}

// A record file that can neither be continued nor moved aside: records stop going to
// the record file, lines go on.
TEST(LogFiles, RecordFileDisabledWhenItCannotBeMovedAside) {
    Testing::TempDir dir;
    Settings settings(dir.path());
    Log::Files files;
    LogKeeper keeper;
    std::string bin = dir.file("send.bin");
    // "<path>.bad" is a directory that is not empty: the rename fails
    ASSERT_EQ(::mkdir((bin + ".bad").c_str(), 0700), 0);
    std::ofstream(bin + ".bad/keep") << "x";
    {
        NumberedLog log(files, settings.log("send", numbered));
        log.enqueue(Numbered(0, 0));
        ASSERT_TRUE(eventually([&] { return lines(dir.file("send.log")).size() == 1; }));
        std::ofstream(dir.file("garbage")) << std::string(300, 'x');
        ASSERT_EQ(std::rename(dir.file("garbage").c_str(), bin.c_str()), 0);
        ASSERT_TRUE(eventually([&] { return keeper.count("warning: [Logs] binary log disabled for " + bin + ": ") == 1; }))
            << ::testing::PrintToString(keeper.lines());
        log.enqueue(Numbered(0, 1));
    }
    EXPECT_EQ(keeper.count("warning: [Logs] failed to open log file " + bin + ": "), 1u);
    EXPECT_EQ(keeper.count("[Logs] opened "), 0u);
    EXPECT_EQ(Testing::readFile(bin), std::string(300, 'x'));
    EXPECT_EQ(lines(dir.file("send.log")), (std::vector<std::string>{"0 0", "0 1"}));
}

TEST(LogFiles, OwnerOfNewFiles) {
    EXPECT_EQ(Log::Owner("").uid(), 0u);
    EXPECT_EQ(Log::Owner("no-such-user-postvane").uid(), 0u);
    EXPECT_EQ(Log::Owner("root").uid(), 0u);
    struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    Log::Owner owner("nobody");
    EXPECT_EQ(owner.uid(), nobody->pw_uid);
    EXPECT_EQ(owner.gid(), nobody->pw_gid);
    if (::geteuid() != 0) GTEST_SKIP() << "handing files over needs root";
    Testing::TempDir dir;
    Settings settings(dir.path(), {{"user", "nobody"}});
    Log::Files files;
    {
        NumberedLog log(files, settings.log("send", numbered));
    }
    for (auto const& name : {"send.log", "send.bin"}) {
        struct stat status;
        ASSERT_EQ(::stat(dir.file(name).c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, nobody->pw_uid) << name;
        EXPECT_EQ(status.st_gid, nobody->pw_gid) << name;
    }
}

// While it lives, files of this process grow to the given size at most (a write beyond
// fails with EFBIG, SIGXFSZ ignored): a disk that fills up and gets space again.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &before_), 0);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = before_;
        limited.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    ~FileSizeLimit() {
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &before_), 0);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit before_{};
    void (*previous_)(int) = nullptr;
};

} // namespace

// A write that fails (a full disk) loses the line, but not silently: the lines are
// counted, the process log gets one critical line however many fail, and once writing
// works again a line says how many were lost; a line cut short is ended first.
TEST(LogFiles, WriteErrorsAreCountedReportedAndOutlived) {
    LogKeeper keeper;
    {
        Log::File full("/dev/full");
        ASSERT_TRUE(full.open());
        for (int i = 0; i < 50; ++i) full.line("record " + std::to_string(i));
        EXPECT_EQ(full.lost(), 50u);
        EXPECT_EQ(keeper.count("[Logs] Failed to write to log file /dev/full: No space left on device"), 1u)
            << ::testing::PrintToString(keeper.lines());
    }

    // a file size limit stands in for a disk that fills up and gets space again
    Testing::TempDir dir;
    std::string path = dir.file("send.log");
    Log::File file(path);
    auto limit = std::make_unique<FileSizeLimit>(30);
    file.line("first line");        // 11 bytes
    file.line("second line cut");   // 16 bytes: 27
    file.line("third line is cut"); // only 3 bytes fit
    file.line("fourth");            // nothing fits
    limit.reset();
    file.line("fifth");
    EXPECT_EQ(file.lost(), 2u);
    EXPECT_EQ(lines(path), (std::vector<std::string>{"first line", "second line cut", "thi", "fifth"}));
    EXPECT_EQ(keeper.count("warning: [Logs] Writing to log file again: " + path + " (2 records lost)"), 1u)
        << ::testing::PrintToString(keeper.lines());
}

// A writer's lines of one wake-up go out in one write; when it fails part of the way,
// the lines that went out whole are written, one that went out in part is cut short,
// and every other line of the batch is lost and counted.
TEST(LogFiles, ABatchThatFailsLosesOnlyTheLinesThatDidNotGoOutWhole) {
    LogKeeper keeper;
    {
        Log::File full("/dev/full");
        full.lines("a\nb\nc\n", {2, 4, 6});
        full.lines("", {});
        EXPECT_EQ(full.lost(), 3u);
    }
    Testing::TempDir dir;
    std::string path = dir.file("send.log");
    Log::File file(path);
    auto limit = std::make_unique<FileSizeLimit>(30);
    // 4 + 5 bytes whole, then 21 of the third line's 24 fit; a line may hold a break
    // of its own (the second)
    file.lines("one\ntw\no\nthree three three three\nfour\n", {4, 9, 33, 38});
    limit.reset();
    EXPECT_EQ(file.lost(), 2u);
    file.lines("five\nsix\n", {5, 9});
    EXPECT_EQ(file.lost(), 2u);
    EXPECT_EQ(lines(path), (std::vector<std::string>{"one", "tw", "o", "three three three thr", "five", "six"}));
    EXPECT_EQ(keeper.count("warning: [Logs] Writing to log file again: " + path + " (2 records lost)"), 1u)
        << ::testing::PrintToString(keeper.lines());
}
