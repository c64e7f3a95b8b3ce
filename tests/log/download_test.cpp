// Downloads of past attempts: the order of a log's files, reading them backwards across
// splits and files, files chosen by name inside the log's folder only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#include "fixture.h"
#include "http/server/header.h"
#include "log/clients/download.h"
#include "attemptfiles.h"

namespace {

Tavolen::Httpd::Variables query(std::string const& text) {
    Tavolen::Httpd::Variables variables;
    variables.parse(text.data(), text.size());
    return variables;
}

using AttemptFiles::write;

std::vector<std::string> range(char const* prefix, int from, int to) {
    std::vector<std::string> result;
    for (int i = from; i < to; ++i) result.push_back(prefix + std::to_string(i));
    return result;
}

// every description the download gives, trimmed, in order
std::vector<std::string> drain(Log::Download& download, bool opened = true) {
    std::vector<std::string> result;
    if (!opened) return result;
    if (!download.available()) return result;
    do {
        std::string message = download.current().message();
        result.push_back(message.substr(0, message.find(' ')));
    } while (download.back());
    return result;
}

std::vector<std::string> reversed(std::vector<std::string> items) { return {items.rbegin(), items.rend()}; }

TEST(LogFileOrder, Extract) {
    struct {
        char const* name;
        int number;
    } const cases[] = {
        {"send.bin", 0},   {"send.bin.1", 1}, {"send.bin-2", 2},   {"send.bin_10", 10}, {"send.bin.-3", -3},
        {"send.bin..1", -1}, {"send.bin.x", -1}, {"send.bin.99999999999", -1}, {"send.bi", -1},
        {"other", -1},     {"send.bin. 4", 4}, {"send.bin.5.gz", 5},
    };
    for (auto const& c : cases) EXPECT_EQ(Log::extract(c.name, "send.bin"), c.number) << c.name;
}

TEST(LogFileOrder, Order) {
    Testing::TempDir dir;
    for (char const* name : {"send.bin.10", "send.bin.bad", "send.bin", "send.bin.2", "send.bin.1", "other", "send.bin..1"})
        std::fclose(std::fopen((dir.path() + "/" + name).c_str(), "w"));
    Log::LogFolder folder(dir.path() + "/send.bin");
    EXPECT_EQ(folder.files(), (std::vector<std::string>{"send.bin", "send.bin.1", "send.bin.2", "send.bin.10",
                                                        "send.bin..1", "send.bin.bad"}));
}

class Downloads : public ::testing::Test {
protected:
    std::string path(std::string const& name) { return dir_.path() + "/" + name; }
    Testing::TempDir dir_;
};

// newest first across the splits of each file and across the files; a foreign record
// ends its split (the attempts after it in that split are skipped)
TEST_F(Downloads, StitchNewestFirst) {
    write(path("send.bin.2"), range("a", 0, 8));
    std::vector<std::string> middle = range("b", 0, 8);
    write(path("send.bin.1"), middle);
    write(path("send.bin"), range("c", 0, 8));
    write(path("send.bin.x"), range("x", 0, 2));
    Log::Download download(path("send.bin"), query("stitch=yes"), nullptr);
    std::vector<std::string> expected = reversed(range("c", 0, 8));
    for (auto const& item : reversed(middle)) expected.push_back(item);
    for (auto const& item : reversed(range("a", 0, 8))) expected.push_back(item);
    for (auto const& item : reversed(range("x", 0, 2))) expected.push_back(item);
    EXPECT_EQ(drain(download, download.open()), expected);

    Log::Download single(path("send.bin"), query("stitch=0"), nullptr);
    EXPECT_EQ(drain(single, single.open()), reversed(range("c", 0, 8)));
}

TEST_F(Downloads, ForeignRecordEndsItsSplit) {
    write(path("send.bin"), {"a0", "!", "a1"});
    Log::Download download(path("send.bin"), query(""), nullptr);
    EXPECT_EQ(drain(download, download.open()), (std::vector<std::string>{"a0"}));
}

TEST_F(Downloads, FilterAndEmptyFilesAreSkipped) {
    write(path("send.bin"), {"d0", "f1", "d2", "f3"});
    write(path("send.bin.1"), {"d4"});
    write(path("send.bin.2"), {"f5"});
    Log::Download download(path("send.bin"), query("stitch=on&results=failed"), nullptr);
    EXPECT_EQ(drain(download, download.open()), (std::vector<std::string>{"f3", "f1", "f5"}));
}

// names choose files inside the folder only
TEST_F(Downloads, Names) {
    Testing::TempDir outside;
    write(outside.path() + "/secret", {"s0"});
    write(path("send.bin"), {"c0"});
    write(path("send.bin.1"), {"b0"});
    write(path("mine"), {"m0"});
    ASSERT_EQ(::symlink((outside.path() + "/secret").c_str(), path("send.bin.3").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), path("sub").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("send.bin.4").c_str(), 0600), 0);
    struct {
        char const* query;
        std::vector<std::string> expected;
    } const cases[] = {
        {"name=send.bin.1", {"b0"}},
        {"name=mine&stitch=1", {"m0"}},          // not of the log: nothing to stitch
        {"name=sub%2Fsecret", {"c0"}},          // a directory part: the record file
        {"name=..%2Foutside", {"c0"}},
        {"name=..", {}},
        {"name=.", {}},
        {"name=send.bin.3", {}},                // a link out of the folder
        {"name=send.bin.4", {}},                // no regular file
        {"name=nosuch", {}},
        {"name=", {"c0"}},
        {"stitch=1", {"c0", "b0"}},             // the link and the FIFO are skipped
    };
    for (auto const& c : cases) {
        Log::Download download(path("send.bin"), query(c.query), nullptr);
        EXPECT_EQ(drain(download, download.open()), c.expected) << c.query;
    }
}

// a folder that cannot be listed while stitching ends the download
TEST_F(Downloads, UnlistableFolder) {
    // root lists every folder: the download runs as an unprivileged user
    std::filesystem::create_directory(path("logs"));
    write(path("logs/send.bin"), {"c0", "c1"});
    write(path("logs/send.bin.1"), {"b0"});
    std::string got = Testing::asUnprivileged(
        [&] {
            Log::Download download(path("logs/send.bin"), query("stitch=1"), nullptr);
            if (!download.open()) return std::string("not opened");
            if (::chmod(path("logs").c_str(), 0300) != 0) return std::string("no chmod");
            std::string descriptions;
            for (auto const& item : drain(download)) descriptions += item + " ";
            return descriptions;
        },
        {dir_.path()});
    ::chmod(path("logs").c_str(), 0700);
    EXPECT_EQ(got, "c1 c0 ");
}

} // namespace
