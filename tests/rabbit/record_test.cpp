// The record of temporary queue names that a server keeps next to its lock file: what one
// run writes, the next one reads back, whatever bytes the names hold, and a record that
// cannot be written costs only the record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>
#include "rabbit/clients/record.h"
#include "support.h"

namespace {

using Names = std::set<std::string>;
using RabbitTest::LogRecorder;

off_t sizeOf(std::string const& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// names as parking places make them, and bytes that a line or the escape could confuse
std::vector<std::string> const names{"to:group",
                                     "from:127.0.0.2 127.0.0.3 to:group (1)",
                                     "to:group tag:news",
                                     "to:mx.example.org",
                                     "line\nbreak\rand\ttab",
                                     "per%cent %41 and a %",
                                     std::string("nul\0byte", 8),
                                     "\xff\xfe high bytes \xc3\xa9",
                                     "+-leading signs",
                                     ""};

TEST(QueueRecord, WhatOneRunLeavesTheNextReadsBack) {
    Testing::TempDir dir;
    std::string path = dir.file("postvane.pid.queues");
    {
        Rabbit::QueueRecord record(path);
        EXPECT_TRUE(record.usable());
        EXPECT_TRUE(record.left().empty());
        for (auto const& name : names) record.add(name);
        record.add(names[0]);
        record.remove(names[1]);
        record.remove("never added");
    }
    Names expected(names.begin(), names.end());
    expected.erase(names[1]);
    Rabbit::QueueRecord again(path);
    EXPECT_EQ(Names(again.left().begin(), again.left().end()), expected);
    EXPECT_EQ(again.names(), expected);
    // written back compacted: one line a name
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(size_t(std::count(text.begin(), text.end(), '\n')), expected.size()) << text;
    for (auto const& name : names)
        EXPECT_EQ(Rabbit::QueueRecord::decode(Rabbit::QueueRecord::encode(name)), name);
}

TEST(QueueRecord, TornAndForeignLinesArePassedOver) {
    Testing::TempDir dir;
    std::string path = dir.file("record");
    std::ofstream(path, std::ios::binary) << "+kept\n+gone\n-gone\nno sign\n+bad%4\n+bad%zz\n+has space\n\n*x\n+torn";
    Rabbit::QueueRecord record(path);
    EXPECT_EQ(Names(record.left().begin(), record.left().end()), (Names{"kept"}));
}

// a long run that declares and flushes queues all the time keeps a small file
TEST(QueueRecord, TheJournalStaysBounded) {
    Testing::TempDir dir;
    std::string path = dir.file("record");
    Rabbit::QueueRecord record(path);
    record.add("lasting");
    for (int i = 0; i < 20000; ++i) {
        std::string name = "to:group (" + std::to_string(i % 7) + ")";
        record.add(name);
        record.remove(name);
    }
    EXPECT_LT(sizeOf(path), 64 * 1024);
    EXPECT_EQ(record.names(), (Names{"lasting"}));
    Rabbit::QueueRecord again(path);
    EXPECT_EQ(again.left(), (std::vector<std::string>{"lasting"}));
}

// no record: one warning, and the server goes on without it
TEST(QueueRecord, UnusableFilesAreLoggedAndLeftAlone) {
    Testing::TempDir dir;
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    for (std::string const& path : {dir.file("missing/record"), dir.file("link"), dir.file("folder")}) {
        LogRecorder log;
        Rabbit::QueueRecord record(path);
        EXPECT_FALSE(record.usable()) << path;
        EXPECT_TRUE(record.left().empty());
        record.add("to:group");
        record.remove("to:group");
        record.add("to:other");
        EXPECT_EQ(log.matching("W:record of temporary queues " + path).size(), 1u) << path;
    }
    // the link was not followed
    EXPECT_EQ(sizeOf(dir.file("target")), -1);
}

} // namespace
