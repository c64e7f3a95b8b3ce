// docs/settings.md against the program's own table of options: every option the
// program reads is described there, and every setting described there is one the
// program reads. A setting is a row of a table whose header begins "| Setting |",
// its first cell the option's name in backticks.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include "config/files/sources.h"
#include "config/files/table.h"
#include "doctables.h"

namespace {

std::set<std::string> documented(std::string const& path) {
    std::set<std::string> names;
    for (auto const& line : Testing::tableRows(path, "| Setting |")) {
        auto open = line.find('`');
        auto bar = line.find('|', 1);
        auto close = open == std::string::npos ? open : line.find('`', open + 1);
        if (open == std::string::npos || close == std::string::npos || close > bar) {
            ADD_FAILURE() << "a settings row without a name in backticks: " << line;
            continue;
        }
        if (!names.insert(line.substr(open + 1, close - open - 1)).second)
            ADD_FAILURE() << "described twice: " << line;
    }
    return names;
}

// the table that --help and the settings-file check read holds exactly the options the
// command line takes, each with a meaning, the flags as flags
TEST(SettingsDocument, TheTableHoldsEveryOption) {
    std::set<std::string> table, flags;
    for (auto const& group : Config::settingGroups()) {
        for (auto const& entry : group.settings) {
            EXPECT_TRUE(table.insert(entry.name).second) << entry.name << " is in the table twice";
            EXPECT_GT(std::string(entry.meaning).size(), 8u) << entry.name;
            if (entry.kind == Config::Kind::flag) flags.insert(entry.name);
        }
    }
    std::set<std::string> program, booleans;
    for (char const* const* name = Config::variables; *name; ++name) program.insert(*name);
    for (char const* const* name = Config::booleans; *name; ++name) program.insert(*name), booleans.insert(*name);
    EXPECT_EQ(table, program);
    EXPECT_EQ(flags, booleans);
}

TEST(SettingsDocument, NamesTheProgramsOptionsAndNoOthers) {
    std::set<std::string> program;
    for (char const* const* name = Config::variables; *name; ++name) program.insert(*name);
    for (char const* const* name = Config::booleans; *name; ++name) program.insert(*name);
    auto names = documented(SETTINGS_DOCUMENT);
    for (auto const& name : program) EXPECT_TRUE(names.count(name)) << name << " is not described";
    for (auto const& name : names) EXPECT_TRUE(program.count(name)) << name << " is no option of the program";
}

} // namespace
