#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>
#include "base/toolbox/backtrace.h"
#include "base/toolbox/firstof.h"
#include "base/toolbox/linescan.h"
#include "base/toolbox/readwritelock.h"
#include "base/toolbox/threadproperties.h"
#include "base/toolbox/tokenize.h"
#include "base/toolbox/trimmed.h"

using namespace Tavolen::Toolbox;

namespace {
std::string commOf(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}
} // namespace

TEST(ThreadProperties, NamesAreVisibleInProcfs) {
    std::promise<pid_t> tid;
    std::promise<void> done;
    std::thread thread([&] {
        tid.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
        done.get_future().wait();
    });
    pid_t id = tid.get_future().get();
    ThreadProperties properties(thread);
    EXPECT_TRUE(properties.setName("fifteen-chars-x"));
    EXPECT_EQ(commOf(id), "fifteen-chars-x");
    EXPECT_FALSE(properties.setName("sixteen-chars-xx"));
    EXPECT_EQ(commOf(id), "fifteen-chars-x");
    done.set_value();
    thread.join();
}

TEST(Backtrace, ItemParsesTheLineForms) {
    Backtrace::Item full(std::string("/usr/bin/postvane(_ZN7Tavolen5Event4Loop3runEv+0x1c) [0x55d0c0ffee]"));
    EXPECT_EQ(full.module(), "/usr/bin/postvane");
    EXPECT_EQ(full.name(), "Tavolen::Event::Loop::run()");
    EXPECT_EQ(full.offset(), "0x1c");
    EXPECT_EQ(full.address(), "0x55d0c0ffee");

    Backtrace::Item nosymbol(std::string("/lib/libc.so.6(+0x2724a) [0x7f00]"));
    EXPECT_EQ(nosymbol.name(), "");
    EXPECT_EQ(nosymbol.module(), "/lib/libc.so.6");
    EXPECT_EQ(nosymbol.offset(), "0x2724a");
    EXPECT_EQ(nosymbol.address(), "0x7f00");

    Backtrace::Item plain(std::string("[0x1234]"));
    EXPECT_EQ(plain.line(), "[0x1234]");
    EXPECT_EQ(plain.name(), "");
    EXPECT_EQ(plain.module(), "");

    Backtrace::Item cname(std::string("./a.out(main+0x10) [0x1]"));
    EXPECT_EQ(cname.name(), "main");
}

TEST(Backtrace, CapturesTheCallingThread) {
    Backtrace trace;
    ASSERT_GT(trace.size(), 2u);
    EXPECT_LE(trace.size(), 100u);
    EXPECT_FALSE(trace.items()[0].line().empty());
}

TEST(Tokenize, SplitsAndTrims) {
    struct Case {
        std::string text, separators;
        bool trim;
        std::vector<std::string> tokens;
    } cases[] = {
        {",a,,b,", ",", false, {"a", "b"}},
        {" a , b ", ",", true, {"a", "b"}},
        {"a,   ,b", ",", true, {"a", "", "b"}},
        {"", ",", false, {}},
        {",,,", ",", false, {}},
        {"user:pass:x", ":", false, {"user", "pass", "x"}},
        {" a ", ",", false, {" a "}},
    };
    for (auto const& c : cases) {
        Tokenize tokens(c.text, c.separators, c.trim);
        EXPECT_EQ(std::vector<std::string>(tokens), c.tokens) << "text: '" << c.text << "'";
    }
}

// either character at every offset of texts longer and shorter than a word, next to
// bytes with the high bit set (which must not pass for a match)
TEST(FirstOf, FindsTheFirstOfTwoCharactersAtEveryOffset) {
    for (std::size_t length : {0, 1, 7, 8, 9, 16, 23, 40}) {
        std::string text(length, '\xdc');
        for (std::size_t i = 0; i < length; i += 3) text[i] = char('a' + i % 20);
        EXPECT_EQ(firstOf(text.data(), text.data() + length, '"', '\\'), text.data() + length) << length;
        for (std::size_t at = 0; at < length; ++at) {
            for (char wanted : {'"', '\\'}) {
                std::string copy = text;
                copy[at] = wanted;
                if (at + 1 < length) copy[at + 1] = '"';
                EXPECT_EQ(firstOf(copy.data(), copy.data() + length, '"', '\\') - copy.data(), long(at))
                    << length << " " << at;
            }
        }
    }
    // the end bounds the search: a match just past it does not count
    std::string text = "0123456789abcdef\"";
    EXPECT_EQ(firstOf(text.data(), text.data() + 16, '"', '"'), text.data() + 16);
}

// The line scans agree with a byte-by-byte reading on random texts of CR, LF, dots and
// letters, at every start and length around their sixteen-byte steps; the end bounds
// each search (a pair or a CR LF cut by it counts as cut).
TEST(LineScan, AgreesWithAByteByByteReading) {
    std::mt19937 random(17);
    char const alphabet[] = {'\r', '\n', '.', 'a', 'b', ' '};
    for (int round = 0; round < 400; ++round) {
        std::string text(size_t(random() % 70), 'x');
        for (char& c : text) c = alphabet[random() % (round % 2 ? 6 : 3)];
        char const* const begin = text.data();
        char const* const end = begin + text.size();
        for (char const* p = begin; p <= end; ++p) {
            char const* pair = p;
            while (end - pair >= 2 && !(pair[0] == '\n' && pair[1] == '.')) ++pair;
            if (end - pair < 2) pair = end;
            ASSERT_EQ(firstPair(p, end, '\n', '.'), pair) << text.size() << " " << p - begin;

            char const* bare = p;
            for (; bare < end; ++bare) {
                bool const loneCr = *bare == '\r' && (bare + 1 == end || bare[1] != '\n');
                bool const loneLf = *bare == '\n' && (bare == begin || bare[-1] != '\r');
                if (loneCr || loneLf) break;
            }
            ASSERT_EQ(firstBareLineEnd(begin, p, end), bare) << text.size() << " " << p - begin;

            std::string seen, expected;
            eachLineFeed(p, end, [&](char const* lf) {
                seen += std::to_string(lf - begin) + ",";
                return false;
            });
            for (char const* q = p; q < end; ++q)
                if (*q == '\n') expected += std::to_string(q - begin) + ",";
            ASSERT_EQ(seen, expected);
        }
        // stopping at the first line feed after the tenth byte
        char const* stop = nullptr;
        bool const stopped = eachLineFeed(begin, end, [&](char const* lf) { return lf - begin > 10 && (stop = lf); });
        char const* first = begin + std::min<size_t>(11, text.size());
        while (first < end && *first != '\n') ++first;
        EXPECT_EQ(stopped, first < end);
        if (stopped) {
            EXPECT_EQ(stop, first);
        }
    }
}

TEST(Trimmed, DropsSurroundingWhiteSpace) {
    EXPECT_EQ(std::string(Trimmed("\t x \n")), "x");
    EXPECT_EQ(std::string(Trimmed("   ")), "");
    EXPECT_EQ(std::string(Trimmed("a b")), "a b");
    EXPECT_EQ(std::string(Trimmed("\r\v\fstdout\f")), "stdout");
}

TEST(ReadWriteLock, ReadersShareWritersWait) {
    ReadWriteLock lock;
    std::atomic<int> readers{0};
    std::promise<void> bothIn, release;
    std::shared_future<void> released = release.get_future().share();
    auto reader = [&] {
        ReadLock guard(lock);
        if (++readers == 2) bothIn.set_value();
        released.wait();
    };
    std::thread a(reader), b(reader);
    bothIn.get_future().wait();  // two read guards held at once
    std::atomic<bool> written{false};
    std::thread writer([&] {
        WriteLock guard(lock);
        written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(written);
    release.set_value();
    a.join();
    b.join();
    writer.join();
    EXPECT_TRUE(written);
}
