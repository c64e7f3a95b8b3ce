#pragma once
// The rows of a Markdown document's tables, for the tests that hold a document of docs/
// against the program's own tables: every row of each table whose header line begins
// with a given text, up to the first line that is no table line.
#include <gtest/gtest.h>
#include <fstream>
#include <string>
#include <vector>

namespace Testing {

// the rows (the header's separator line left out) of the file's tables whose header
// line begins with the text; a test failure when the file cannot be read
inline std::vector<std::string> tableRows(std::string const& path, std::string const& header) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::vector<std::string> rows;
    bool table = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(header, 0) == 0) {
            table = true;
            continue;
        }
        if (line.empty() || line[0] != '|') {
            table = false;
            continue;
        }
        if (table && line.rfind("|---", 0) != 0) rows.push_back(line);
    }
    return rows;
}

} // namespace Testing
