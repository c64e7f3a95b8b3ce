/*
 * Drives FileWatcher, DirWatcher and the INotify instance of a loop, mostly against real files in
 * a temporary directory. The handlers note each callback as a text made of the event and the path,
 * and the tests compare these lists after turning the loop. The usual order is to construct a
 * watcher, start it with the loop's instance, change the file and then run the loop until the
 * events are there. Where sharing or release of kernel watches matters, the masks are read from
 * /proc, independently of the classes under test.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "base/event/inotify.h"
#include "base/event/loop.h"
#include "fixture.h"

using namespace Tavolen::Event;

namespace {

// Runs the loop without blocking until the condition holds or two seconds passed.
bool runUntil(Loop& loop, std::function<bool()> const& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The condition is tested before the clock, so events that arrive in the last turn still count
    // as success. If it holds at the start, the loop is not turned at all.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Handles what is ready and returns. A blocking run could wait for an event that never
        // comes, and the time limit would not be looked at.
        ev_run(loop.loop(), EVRUN_NOWAIT);
        if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Lets pending events arrive: a short run of the loop.
void settle(Loop& loop) {
    // Five turns with 2 ms after each, about 10 ms in all. Tests call this after the expected
    // events came, so that a surplus one has time to show up in the lists.
    for (int i = 0; i < 5; ++i) {
        ev_run(loop.loop(), EVRUN_NOWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void append(std::string const& path, std::string const& text) {
    // The temporary stream is closed at the end of the statement, so the text has reached the file
    // when the function returns. A missing file is created.
    std::ofstream(path, std::ios::app) << text;
}

// The kernel's masks of the instance's watches, from /proc.
std::vector<unsigned> kernelMasks(INotify const& inotify) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(inotify.descriptor()));
    std::vector<unsigned> masks;
    std::string line;
    while (std::getline(info, line)) {
        // The leading space matters: the same line also holds "ignored_mask:", which must not
        // match.
        auto at = line.find(" mask:");
        if (line.rfind("inotify wd:", 0) != 0 || at == std::string::npos) continue;
        // The 6 skips " mask:", and the hexadecimal number ends at the next space. A line with "
        // mask:802 " gives 0x802, which is IN_MODIFY | IN_MOVE_SELF.
        masks.push_back(static_cast<unsigned>(std::stoul(line.substr(at + 6), nullptr, 16)));
    }
    return masks;
}

struct FileEvents : FileHandler {
    std::vector<std::string> events;
    std::function<void(std::string const&)> onEvent;
    void record(std::string const& what) {
        // Stored before the test's action runs, so the event is counted even if the action throws
        // or destroys the watcher. The text belongs to the caller's temporary, not to the watcher,
        // and stays valid throughout.
        events.push_back(what);
        if (onEvent) onEvent(what);
    }
    void onModified(std::string const& p) override { record("modified " + p); }
    void onDeleted(std::string const& p) override { record("deleted " + p); }
    void onOpened(std::string const& p) override { record("opened " + p); }
    void onClosed(std::string const& p) override { record("closed " + p); }
    void onMoved(std::string const& p) override { record("moved " + p); }
    void onMetadataChanged(std::string const& p) override { record("metadata " + p); }
};

// The two onClosed overloads leave different texts, "closed" against "closed-written" or
// "closed-read", so a list shows which of them was called. Moves carry their cookie at the end of
// the text.
struct DirEvents : DirHandler {
    std::vector<std::string> events;
    void onAttributesChanged(std::string const& p) override { events.push_back("attributes " + p); }
    void onClosed(std::string const& p) override { events.push_back("closed " + p); }
    void onDeleted(std::string const& p) override { events.push_back("deleted " + p); }
    void onMoved(std::string const& p) override { events.push_back("moved " + p); }
    void onOpened(std::string const& p) override { events.push_back("opened " + p); }
    void onCreated(std::string const& p) override { events.push_back("created " + p); }
    void onMovedFrom(std::string const& p, unsigned c) override {
        events.push_back("from " + p + " " + std::to_string(c));
    }
    void onMovedTo(std::string const& p, unsigned c) override { events.push_back("to " + p + " " + std::to_string(c)); }
    void onAccessed(std::string const& p) override { events.push_back("accessed " + p); }
    void onClosed(std::string const& p, bool written) override {
        events.push_back(std::string(written ? "closed-written " : "closed-read ") + p);
    }
    void onModified(std::string const& p) override { events.push_back("modified " + p); }
};

// Gives the message of a std::runtime_error, or an empty text if nothing was thrown. Exceptions of
// other types pass through and fail the test.
std::string thrown(std::function<void()> const& f) {
    try {
        f();
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(INotify, ConstructorsCheckTheirPathAndMask) {
    Testing::TempDir dir;
    std::string file = dir.file("f");
    append(file, "x");
    FileEvents handler;
    DirEvents dirHandler;

    // The mask keeps only part of what is asked for: 4095 sets the twelve lowest bits, and 3134 =
    // 2048 + 1024 + 32 + 16 + 8 + 4 + 2 leaves five of them out.
    EXPECT_EQ(FileWatcher(file.c_str(), 4095, &handler).mask(), 3134u);
    struct Case {
        // Construction is wrapped in a function so that it happens inside thrown(), not while the
        // table is built.
        std::function<void()> make;
        std::string message;
    } cases[] = {
        {[&] { FileWatcher(dir.path().c_str(), FileWatcher::Modified, &handler); },
         "Path does not point to a valid file!"},
        {[&] { FileWatcher(dir.file("none").c_str(), FileWatcher::Modified, &handler); },
         "Cannot access file/directory for reading: " + dir.file("none")},
        {[&] { DirWatcher(file.c_str(), DirWatcher::Created, &dirHandler, DirWatcher::File); },
         "Path does not point to a valid directory!"},
        {[&] { DirWatcher(dir.file("none").c_str(), DirWatcher::Created, &dirHandler, DirWatcher::File); },
         "Cannot access file/directory for reading: " + dir.file("none")},
    };
    for (auto const& c : cases) EXPECT_EQ(thrown(c.make), c.message);
}

TEST(INotify, OneInstancePerLoopWhileItIsHeld) {
    ThreadLoop loop;
    auto first = loop.inotify();
    EXPECT_EQ(loop.inotify(), first);
    int descriptor = first->descriptor();
    EXPECT_GE(descriptor, 0);
    first.reset();
    // released: the next call makes a new instance
    auto second = loop.inotify();
    // Address and descriptor are not compared with the first instance, because both may be reused
    // after its release.
    EXPECT_NE(second, nullptr);
}

TEST(INotify, TwoWatchersOfOneFileShareTheKernelWatch) {
    Testing::TempDir dir;
    ThreadLoop loop;
    std::string file = dir.file("shared");
    append(file, "x");
    FileEvents modifiedEvents, movedEvents;
    FileWatcher modified(file.c_str(), FileWatcher::Modified, &modifiedEvents);
    FileWatcher moved(file.c_str(), FileWatcher::Moved, &movedEvents);
    auto inotify = loop.inotify();
    ASSERT_TRUE(modified.start(inotify));
    ASSERT_TRUE(moved.start(inotify));
    // Within one inotify instance the kernel keeps a single watch per file, so both watchers get
    // the same number and their masks have to be merged. If the second start replaced the mask,
    // the first watcher would hear nothing more.
    EXPECT_EQ(modified.watch(), moved.watch());
    EXPECT_EQ(kernelMasks(*inotify), std::vector<unsigned>{IN_MODIFY | IN_MOVE_SELF});

    append(file, "more");
    ASSERT_TRUE(runUntil(loop, [&] { return !modifiedEvents.events.empty(); }));
    // moved away and back: the path names the watched file again
    ASSERT_EQ(::rename(file.c_str(), dir.file("renamed").c_str()), 0);
    // The first move has to be read before the file is moved back. The kernel merges an event with
    // an identical unread one before it, and two quick moves could arrive as one.
    ASSERT_TRUE(runUntil(loop, [&] { return !movedEvents.events.empty(); }));
    ASSERT_EQ(::rename(dir.file("renamed").c_str(), file.c_str()), 0);
    ASSERT_TRUE(runUntil(loop, [&] { return movedEvents.events.size() == 2; }));
    settle(loop);
    EXPECT_EQ(modifiedEvents.events, std::vector<std::string>{"modified " + file});
    EXPECT_EQ(movedEvents.events, std::vector<std::string>(2, "moved " + file));

    // Stopping one watcher takes only its own bits from the shared mask. The kernel watch goes
    // with the last one.
    moved.stop();
    EXPECT_EQ(kernelMasks(*inotify), std::vector<unsigned>{IN_MODIFY});
    modified.stop();
    EXPECT_TRUE(kernelMasks(*inotify).empty());
}

TEST(INotify, StoppingAfterThePathNamesAnotherFileLeavesNoStrayWatch) {
    Testing::TempDir dir;
    ThreadLoop loop;
    std::string file = dir.file("f");
    append(file, "x");
    FileEvents one, two;
    FileWatcher first(file.c_str(), FileWatcher::Modified, &one);
    FileWatcher second(file.c_str(), FileWatcher::Moved, &two);
    auto inotify = loop.inotify();
    ASSERT_TRUE(first.start(inotify));
    ASSERT_TRUE(second.start(inotify));
    ASSERT_EQ(::rename(file.c_str(), dir.file("g").c_str()), 0);
    // The path now names a new file while the kernel watch stays with the renamed one. A stop that
    // narrowed the mask by adding the path again would put a second watch on the new file.
    append(file, "another file");
    second.stop();
    EXPECT_EQ(kernelMasks(*inotify).size(), 1u);
    first.stop();
    EXPECT_TRUE(kernelMasks(*inotify).empty());
}

TEST(INotify, DirectoryReportsEntriesAndPairsMovesByCookie) {
    Testing::TempDir dir;
    // with and without the trailing '/', the same paths come out
    for (std::string watched : {dir.path(), dir.path() + "/"}) {
        SCOPED_TRACE(watched);
        // A fresh loop for each pass keeps events of the previous one out. The pass removes "b" at
        // its end, so both begin with the same directory.
        ThreadLoop loop;
        append(dir.file("a"), "x");
        DirEvents events;
        DirWatcher watcher(watched.c_str(), DirWatcher::MovedFrom | DirWatcher::MovedTo, &events, DirWatcher::File);
        ASSERT_TRUE(watcher.start(loop.inotify()));
        ASSERT_EQ(::rename(dir.file("a").c_str(), dir.file("b").c_str()), 0);
        ASSERT_TRUE(runUntil(loop, [&] { return events.events.size() >= 2; }));
        settle(loop);
        ASSERT_EQ(events.events.size(), 2u);
        std::string fromPrefix = "from " + dir.file("a") + " ", toPrefix = "to " + dir.file("b") + " ";
        // The prefix is asserted first, so the rest of the text taken below is exactly the cookie.
        ASSERT_EQ(events.events[0].rfind(fromPrefix, 0), 0u) << events.events[0];
        ASSERT_EQ(events.events[1].rfind(toPrefix, 0), 0u) << events.events[1];
        std::string cookie = events.events[0].substr(fromPrefix.size());
        // The kernel uses 0 for records that belong to no move, so two equal zeros would prove no
        // pairing.
        EXPECT_NE(cookie, "0");
        EXPECT_EQ(events.events[1].substr(toPrefix.size()), cookie);
        ::unlink(dir.file("b").c_str());
    }
}

TEST(INotify, DirectoryTellsWrittenFromReadClosesAndSelectsSubjects) {
    Testing::TempDir dir;
    ThreadLoop loop;
    DirEvents files, subdirs;
    // Both watchers look at the same directory. The last argument separates them: this one hears
    // of files, the other of subdirectories.
    DirWatcher fileWatcher(dir.path().c_str(), DirWatcher::Created | DirWatcher::Closed, &files, DirWatcher::File);
    DirWatcher dirWatcher(dir.path().c_str(), DirWatcher::Created, &subdirs, DirWatcher::Dir);
    auto inotify = loop.inotify();
    ASSERT_TRUE(fileWatcher.start(inotify));
    ASSERT_TRUE(dirWatcher.start(inotify));

    std::string file = dir.file("f");
    // One append creates the file, writes it and closes it, which gives the first two expected
    // events. The read that follows gives the third, a close without writing.
    append(file, "data");
    { std::ifstream(file).get(); }
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
    ASSERT_TRUE(runUntil(loop, [&] { return files.events.size() >= 3 && !subdirs.events.empty(); }));
    settle(loop);
    EXPECT_EQ(files.events, (std::vector<std::string>{"created " + file, "closed-written " + file,
                                                      "closed-read " + file}));
    EXPECT_EQ(subdirs.events, std::vector<std::string>{"created " + dir.file("sub")});
}

TEST(INotify, HandlerThatDestroysItsWatcherGetsNothingMoreForTheRecord) {
    Testing::TempDir dir;
    std::string file = dir.file("f");
    append(file, "x");
    FileEvents events;
    auto watcher = std::make_unique<FileWatcher>(file.c_str(), FileWatcher::Modified | FileWatcher::MetadataChanged,
                                                 &events);
    events.onEvent = [&](std::string const&) { watcher.reset(); };
    // one record with two bits: the second callback must not come
    alignas(inotify_event) char record[sizeof(inotify_event)] = {};
    // The watcher is never started; the record goes to it directly, because only a hand-made one
    // is sure to carry both bits. The other fields stay zero, so no name follows it.
    auto* event = reinterpret_cast<inotify_event*>(record);
    event->mask = IN_MODIFY | IN_ATTRIB;
    // The watcher is destroyed while this call is still running, so onReceived may not touch its
    // members once the first callback returns.
    watcher->onReceived(event);
    EXPECT_EQ(events.events, std::vector<std::string>{"modified " + file});
    EXPECT_EQ(watcher, nullptr);
}

TEST(INotify, WatchersDestroyedDuringDeliveryAreNeitherSkippedNorCalledTwice) {
    Testing::TempDir dir;
    ThreadLoop loop;
    std::string file = dir.file("f");
    append(file, "x");
    constexpr int count = 4;
    FileEvents events[count];
    std::unique_ptr<FileWatcher> watchers[count];
    auto inotify = loop.inotify();
    for (int i = 0; i < count; ++i) {
        watchers[i] = std::make_unique<FileWatcher>(file.c_str(), FileWatcher::Modified, &events[i]);
        // all but the last destroy their own watcher in the callback
        if (i + 1 < count) events[i].onEvent = [&watchers, i](std::string const&) { watchers[i].reset(); };
        ASSERT_TRUE(watchers[i]->start(inotify));
    }
    // The test gives up its own hold. The events must still come, so the started watchers have to
    // keep the instance alive.
    inotify.reset();
    append(file, "y");
    ASSERT_TRUE(runUntil(loop, [&] { return !events[count - 1].events.empty(); }));
    settle(loop);
    // A watcher skipped because the list changed under the delivery would show 0, one called again
    // would show 2.
    for (int i = 0; i < count; ++i) EXPECT_EQ(events[i].events.size(), 1u) << i;
}

// A handler that throws costs only itself: every other watcher still hears of the record.
TEST(INotify, ThrowingHandlersDoNotSilenceTheOthers) {
    Testing::TempDir dir;
    ThreadLoop loop;
    std::string file = dir.file("f");
    append(file, "x");
    constexpr int count = 3;
    FileEvents events[count];
    std::unique_ptr<FileWatcher> watchers[count];
    auto inotify = loop.inotify();
    for (int i = 0; i < count; ++i) {
        watchers[i] = std::make_unique<FileWatcher>(file.c_str(), FileWatcher::Modified, &events[i]);
        // record() has stored the event before this throws, so the lists still tell who was
        // called.
        events[i].onEvent = [](std::string const&) { throw std::runtime_error("handler failed"); };
        ASSERT_TRUE(watchers[i]->start(inotify));
    }
    append(file, "y");
    // Waits for every list, since a delivery broken off by the first exception would leave the
    // later ones empty.
    ASSERT_TRUE(runUntil(loop, [&] {
        for (auto const& e : events)
            if (e.events.empty()) return false;
        return true;
    }));
    for (int i = 0; i < count; ++i) EXPECT_EQ(events[i].events.size(), 1u) << i;
}

TEST(INotify, StartedWatchersKeepTheLoopRunning) {
    Testing::TempDir dir;
    ThreadLoop loop;
    std::string file = dir.file("f");
    append(file, "x");
    FileEvents events;
    FileWatcher watcher(file.c_str(), FileWatcher::Modified, &events);
    // an instance alone does not hold the loop
    auto inotify = loop.inotify();
    // With flags 0 the run ends only when nothing active holds the loop, so returning is itself
    // the check. A failure would show as a hang.
    ev_run(loop.loop(), 0);

    ASSERT_TRUE(watcher.start(inotify));
    inotify.reset();
    // Stopping takes away the last thing that holds the loop, which lets the blocking run below
    // return.
    events.onEvent = [&](std::string const&) { watcher.stop(); };
    // a thread modifies the file a little later; the loop runs until the stop
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        append(file, "y");
    });
    // a deadline that does not hold the loop itself
    struct Deadline : TimerHandler {
        Loop* loop;
        bool expired = false;
        void onExpired() override {
            expired = true;
            // The one-shot timer is already stopped when its callback runs, and that lowered the
            // loop's count once more. This restores what the unref below took.
            loop->ref();
            loop->stop();
        }
    } deadline;
    deadline.loop = &loop;
    TimerWatcher timer(&loop, &deadline, 5.0);
    // Takes back the count of the running timer, so only the file watcher holds the loop.
    // Otherwise the run would last the full five seconds even after the watcher had stopped.
    loop.unref();
    ev_run(loop.loop(), 0);
    writer.join();
    if (timer.active()) {
        // Stopping an active timer lowers the count again, so the reference has to be given back
        // first. If the timer fired, its callback has already done so.
        loop.ref();
        timer.stop();
    }
    EXPECT_FALSE(deadline.expired);
    EXPECT_EQ(events.events, std::vector<std::string>{"modified " + file});
    EXPECT_FALSE(watcher.active());
}
