/*
 * Checks the log's output targets: the line format, the option string that names targets, and the
 * stream, syslog and file writers. Most tests send a message with say(), which returns after the
 * flush, and then read back the result. A file writer notices a moved or removed file in its own
 * time, so those tests poll with followed() before they check the new file. The last test runs its
 * log in a separate thread under a system-call filter, since such a filter cannot be taken off
 * again.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include "base/logging/file.h"
#include "base/logging/line.h"
#include "base/logging/listeners.h"
#include "base/logging/log.h"
#include "base/logging/options.h"
#include "base/logging/stream.h"
#include "base/logging/syslog.h"
#include "fixture.h"

using namespace Tavolen::Logging;

namespace {

// 2021-03-04 05:06:07.9 UTC
constexpr double march4 = 1614834367.9;

// The temporary proxy sends its text when the statement ends, so no line end is needed; after the
// flush the writers have handled it.
void say(Log& log, priority prio, std::string const& text) {
    Proxy(log, prio) << text;
    log.flush();
}

// Gives the permission bits without the file type, and 0 when the path cannot be read, which
// matches none of the expected modes.
mode_t modeOf(std::string const& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Logs probe lines until one shows up in the file at the path (the writer has
// followed the rotation), for at most five seconds.
bool followed(Log& log, std::string const& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Logs a new probe on each round, because a line written before the writer has switched goes
    // to the old file. The probes stay in the files, so callers search for their own text instead
    // of comparing whole contents.
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        say(log, info, "probe");
        if (Testing::readFile(path).find("probe") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Used with regex_match, which must cover the whole text: exactly one line, with any time of the
// right shape.
std::regex const lineFormat(R"(\[Warning\]  \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] abc\n)");

} // namespace

// Tags are padded to a common width of 11: "[Critical]" gets one space, "[Warning]" two and
// "[Info]" five. An unknown priority such as 7 counts as info, line breaks inside the text stay as
// they are, and the .9 of the time is cut, not rounded up to :08.
TEST(LogLine, TagTimeAndText) {
    struct Case {
        int prio;
        std::string text;
        std::string line;
    } cases[] = {
        {1, "abc", "[Warning]  [2021-03-04 05:06:07] abc\n"},
        {2, "x", "[Critical] [2021-03-04 05:06:07] x\n"},
        {0, "two\nlines", "[Info]     [2021-03-04 05:06:07] two\nlines\n"},
        {7, "", "[Info]     [2021-03-04 05:06:07] \n"},
    };
    for (auto const& c : cases) EXPECT_EQ(line(static_cast<priority>(c.prio), c.text, march4), c.line);
}

// Entries are split at commas and trimmed, and names are matched with their case, so "STDOUT" is a
// file. An empty entry between commas is a file with an empty name, but a comma at the end adds
// nothing: "stdout,,x" gives "" and "x", "stderr," gives no file.
TEST(LogOptions, ParsesTheTargetList) {
    struct Case {
        std::string text;
        bool out, err, sys;
        std::vector<std::string> files;
    } cases[] = {
        {" stdout , syslog ,  /var/log/x.log ", true, false, true, {"/var/log/x.log"}},
        {"stdout,,x", true, false, false, {"", "x"}},
        {"STDOUT,stderr,stderr,", false, true, false, {"STDOUT"}},
        {"", false, false, false, {}},
    };
    for (auto const& c : cases) {
        Options options(c.text);
        EXPECT_EQ(options.useStdout, c.out) << c.text;
        EXPECT_EQ(options.useStderr, c.err) << c.text;
        EXPECT_EQ(options.useSyslog, c.sys) << c.text;
        EXPECT_EQ(options.files, c.files) << c.text;
    }
}

TEST(LogWriters, StreamWritesOneFlushedLinePerMessage) {
    Log log;
    // Declared outside the block so that it outlives the writer, which refers to it and is gone
    // before the text is read.
    std::ostringstream out;
    {
        Stream stream(log, out);
        say(log, warning, "abc");
    }
    EXPECT_TRUE(std::regex_match(out.str(), lineFormat)) << out.str();
}

TEST(LogWriters, SyslogMapsPrioritiesAndSendsTheTextAlone) {
    EXPECT_EQ(Syslog::level(warning), LOG_WARNING);
    EXPECT_EQ(Syslog::level(critical), LOG_CRIT);
    EXPECT_EQ(Syslog::level(info), LOG_INFO);
    // A priority outside the known three falls back to info.
    EXPECT_EQ(Syslog::level(static_cast<priority>(7)), LOG_INFO);

    // the real path: a datagram socket bound where syslog sends, when nobody has it
    if (::access("/dev/log", F_OK) == 0 || ::geteuid() != 0) GTEST_SKIP() << "/dev/log is taken or not ours to bind";
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        GTEST_SKIP() << "cannot bind /dev/log";
    }
    // Removes the socket on each way out of the test, including a failed assertion. It is created
    // after bind has succeeded, so it does not delete a socket that belongs to someone else.
    struct Unbind {
        int fd;
        ~Unbind() {
            ::unlink("/dev/log");
            ::close(fd);
        }
    } unbind{fd};
    // Limits each recv to two seconds, so a datagram that does not come fails the test instead of
    // blocking it.
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    Log log;
    std::vector<std::string> received;
    {
        // LOG_PID puts the process id in brackets after the ident, and LOG_NDELAY opens the
        // connection at once instead of at the first message.
        Syslog writer(log, "pvtest", LOG_PID | LOG_NDELAY, LOG_USER);
        say(log, warning, "abc");
        say(log, critical, "two words");
        say(log, static_cast<priority>(7), "seven");
    }
    char buffer[1024];
    for (int i = 0; i < 3; ++i) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << "no datagram " << i;
        received.emplace_back(buffer, static_cast<size_t>(n));
    }
    std::string pid = std::to_string(::getpid());
    // facility user (8) plus level; the message alone after the ident
    std::vector<std::pair<std::string, std::string>> expected = {
        {"<12>", "pvtest[" + pid + "]: abc"}, {"<10>", "pvtest[" + pid + "]: two words"},
        {"<14>", "pvtest[" + pid + "]: seven"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        // Compares the beginning and the end and leaves out the time stamp between them, which
        // differs from run to run.
        EXPECT_EQ(received[i].rfind(expected[i].first, 0), 0u) << received[i];
        std::string const& tail = expected[i].second;
        ASSERT_GE(received[i].size(), tail.size());
        EXPECT_EQ(received[i].substr(received[i].size() - tail.size()), tail) << received[i];
    }
}

TEST(LogWriters, FileFollowsRotationByMoveAndByRemoval) {
    ::umask(022);
    Testing::TempDir dir;
    std::string path = dir.file("app.log");
    Log log;
    File file(log, path.c_str());
    // The file exists as soon as the writer is made, before the first message. The umask set above
    // takes nothing from 0640, so the mode can be compared exactly.
    EXPECT_EQ(modeOf(path), 0640u);
    say(log, warning, "abc");
    EXPECT_TRUE(std::regex_match(Testing::readFile(path), lineFormat)) << Testing::readFile(path);

    // moved away: a new file at the path, the moved one keeps what it had
    ASSERT_EQ(::rename(path.c_str(), dir.file("app.log.1").c_str()), 0);
    // The rename and the writer's reaction to it are not synchronised; a message logged right away
    // could still go to the moved file.
    ASSERT_TRUE(followed(log, path));
    say(log, info, "after move");
    std::string moved = Testing::readFile(dir.file("app.log.1"));
    EXPECT_EQ(moved.find("after move"), std::string::npos);
    EXPECT_NE(moved.find("] abc\n"), std::string::npos);
    EXPECT_NE(Testing::readFile(path).find("] after move\n"), std::string::npos);
    EXPECT_EQ(modeOf(path), 0640u);

    // removed: made anew at the path
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_TRUE(followed(log, path));
    say(log, info, "after removal");
    EXPECT_NE(Testing::readFile(path).find("] after removal\n"), std::string::npos);
    EXPECT_EQ(modeOf(path), 0640u);

    // only the permissions changed: the same file goes on
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // Leaves the writer time to react to the changed attributes, so that a mistaken reopening
    // would show in the checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    say(log, info, "after chmod");
    EXPECT_NE(Testing::readFile(path).find("] after chmod\n"), std::string::npos);
    // A file made anew would have 0640 again; 0600 shows that the old one is still in use.
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST(LogWriters, FileRemovedAndMadeAgainAtOnceIsFollowed) {
    ::umask(022);
    Testing::TempDir dir;
    std::string path = dir.file("app.log");
    Log log;
    File file(log, path.c_str());
    say(log, info, "first");
    // a rotation that removes the file and makes a new one before the writer notices
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // The path is occupied again at once, so checking that some file exists there is not enough:
    // the writer has to notice that it is a different one.
    std::ofstream(path).close();
    EXPECT_TRUE(followed(log, path));
}

TEST(LogListeners, CreatesTheWritersAndGivesNewFilesToTheUser) {
    ::umask(022);
    Testing::TempDir dir;
    std::string created = dir.file("new.log"), existing = dir.file("old.log");
    std::ofstream(existing).close();
    ASSERT_EQ(::chmod(existing.c_str(), 0600), 0);
    // Changing the owner needs root, so the user is passed on when the test runs as root and the
    // account exists; otherwise the owner checks are skipped.
    passwd const* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;

    Log log;
    {
        Listeners listeners(log, Options("stderr, " + created + "," + existing), nobody ? "nobody" : nullptr);
        // stderr and the two files make three writers; a terminal on standard output adds one
        // more.
        EXPECT_EQ(listeners.size(), ::isatty(1) ? 4u : 3u);
        say(log, warning, "abc");
    }
    EXPECT_TRUE(std::regex_match(Testing::readFile(created), lineFormat));
    EXPECT_TRUE(std::regex_match(Testing::readFile(existing), lineFormat));
    EXPECT_EQ(modeOf(created), 0640u);
    // A file that was there before keeps its mode and owner; the user and the mode 0640 apply to
    // newly created files.
    EXPECT_EQ(modeOf(existing), 0600u);
    struct stat info;
    ASSERT_EQ(::stat(existing.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    if (nobody) {
        ASSERT_EQ(::stat(created.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, nobody->pw_uid);
        EXPECT_EQ(info.st_gid, nobody->pw_gid);
    }
}

// The constructor throws in the caller for a path in a directory that does not exist, for the
// empty name that "stderr,," yields, and for a path that is itself a directory.
TEST(LogListeners, AFileThatCannotBeOpenedStopsTheStart) {
    Testing::TempDir dir;
    Log log;
    struct Case {
        std::string option, message;
    } cases[] = {
        {"stderr," + dir.file("missing/app.log"), "Cannot access file/directory for reading: " + dir.file("missing/app.log")},
        {"stderr,,", "Cannot access file/directory for reading: "},
        {dir.path(), "Path does not point to a valid file!"},
    };
    for (auto const& c : cases) {
        try {
            Listeners listeners(log, Options(c.option), nullptr);
            ADD_FAILURE() << c.option;
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// Without an inotify instance to be had (here: the system refuses it to the threads of
// one log, as it does at the instance limit) a file target cannot follow its file:
// making one fails in the caller instead of hanging.
TEST(LogWriters, FileWithoutInotifyFailsInsteadOfHanging) {
    Testing::TempDir dir;
    std::string path = dir.file("app.log");
    std::promise<std::string> outcome;
    std::future<std::string> made = outcome.get_future();
    // the refusal is a filter of this thread, inherited by the log thread it starts
    std::thread owner([&] {
        // Lets other architectures through, since system-call numbers differ between them, then
        // answers the two inotify calls with EMFILE and allows the rest. The last two numbers of a
        // jump say how many instructions to skip on a match and on a mismatch: a match on
        // inotify_init1 skips one and lands on the error, a mismatch on inotify_init skips the
        // error and lands on the final allow.
        sock_filter const filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_inotify_init1, 1, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_inotify_init, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                           const_cast<sock_filter*>(filter)};
        // The kernel accepts a filter from an unprivileged thread once it has given up gaining new
        // privileges, so this order is needed.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            outcome.set_value("(no filter)");
            return;
        }
        // Made after the filter is in place, because a thread inherits the filters its creator has
        // at that moment.
        Log log;
        try {
            File file(log, path.c_str());
            outcome.set_value("made");
        } catch (std::runtime_error const& e) {
            outcome.set_value(e.what());
        }
        // the log goes on without the failed target
        Proxy(log, info) << "after" << std::endl;
        log.flush();
    });
    if (made.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "making the file target hangs";
        // _exit does not flush stdio, so the failure message is written out first. Returning is no
        // choice here: destroying a thread that was not joined ends the program.
        std::fflush(stdout);
        _exit(1);
    }
    // The result is set before the thread has finished its last message, and the thread still uses
    // locals of this test.
    owner.join();
    std::string result = made.get();
    if (result == "(no filter)") GTEST_SKIP() << "no system-call filter here";
    EXPECT_EQ(result, "Could not create inotify file descriptor!");
}
