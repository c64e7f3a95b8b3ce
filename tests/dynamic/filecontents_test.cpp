/*
 * Writes files into a temporary directory, reads them back through FileContents and compares
 * size(), str() and data() with what was written.
 */
#include <gtest/gtest.h>
#include <fstream>
#include <string>
#include "dynamic/filecontents.h"
#include "fixture.h"

using Tavolen::Toolbox::FileContents;

TEST(FileContents, ReadsWholeFilesByteForByte) {
    Testing::TempDir dir;
    // The explicit length keeps the bytes after the first NUL, which a plain literal would lose.
    std::string binary("a\0b\r\nc\0\0\xff\n", 11);
    struct Case {
        std::string name, content;
    } cases[] = {
        {"binary", binary},
        {"empty", ""},
        {"no-final-newline", "one\ntwo"},
        {"large", std::string(200000, 'x') + binary},
    };
    for (auto const& c : cases) {
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before FileContents opens the file.
        std::ofstream(dir.file(c.name), std::ios::binary) << c.content;
        FileContents contents(dir.file(c.name).c_str());
        EXPECT_EQ(contents.size(), c.content.size()) << c.name;
        EXPECT_EQ(contents.str(), c.content) << c.name;
        EXPECT_EQ(std::string(contents.data(), contents.size()), c.content) << c.name;
    }
}

TEST(FileContents, MissingFilesAndDirectoriesGiveEmptyText) {
    Testing::TempDir dir;
    for (std::string path : {dir.file("missing"), dir.path(), std::string()}) {
        FileContents contents(path.c_str());
        EXPECT_EQ(contents.size(), 0u) << path;
        EXPECT_TRUE(contents.str().empty()) << path;
    }
}
