// docs/settings.md against the program's own table of options: every option the
// program reads is described there, and every setting described there is one the
// program reads. A setting is a row of a table whose header begins "| Setting |",
// its first cell the option's name in backticks.
#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include "base/toolbox/configfile.h"
#include "config/files/sources.h"
#include "config/files/table.h"
#include "doctables.h"
#include "fixture.h"
#include "settings.h"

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

// The forms of a line that docs/settings.md gives are the ones the reader takes as a
// setting (a form it took and the page did not name was "read without the warning"
// promised for a line that is no setting), and its line that is no setting is none.
TEST(SettingsDocument, TheLineFormsAreThoseTheReaderTakes) {
    std::string page = Testing::readFile(SETTINGS_DOCUMENT);
    for (char const* form : {"name: value", "name=value", "name = value", "name : value"}) {
        EXPECT_NE(page.find("`" + std::string(form) + "`"), std::string::npos) << form << " is not named";
        auto line = Tavolen::Toolbox::ConfigFile::split(form);
        EXPECT_EQ(line.kind, Tavolen::Toolbox::ConfigLine::setting) << form;
        EXPECT_EQ(line.key, "name") << form;
        EXPECT_EQ(line.value, "value") << form;
    }
    EXPECT_NE(page.find("`smtp-port 2525`"), std::string::npos);
    EXPECT_EQ(Tavolen::Toolbox::ConfigFile::split("smtp-port 2525").kind, Tavolen::Toolbox::ConfigLine::malformed);
}

// The page's line with a comment after its value stops the start, naming its line, and
// sets nothing (it was a queue of that whole name); the reader takes it as the page says.
TEST(SettingsDocument, ACommentAfterAValueIsRefusedAsThePageSays) {
    std::string const line = "rabbitmq-results: results # the results queue";
    EXPECT_NE(Testing::readFile(SETTINGS_DOCUMENT).find("`" + line + "`"), std::string::npos);
    Testing::TempDir dir;
    std::ofstream(dir.file("config.txt")) << line << "\n";
    Config::Origin origin;
    origin.directory = dir.path();
    char const* argv[] = {"postvane", nullptr};
    Config::Sources sources(1, argv, origin);
    ASSERT_EQ(sources.mistakes().size(), 1u);
    EXPECT_EQ(sources.mistakes()[0].rfind(dir.file("config.txt") + ":1: the value of 'rabbitmq-results'", 0), 0u)
        << sources.mistakes()[0];
    EXPECT_FALSE(sources.options().contains("rabbitmq-results"));
}

// Every default the page gives as a number or a size ("0 (the SMTP port, 25)", "100MB")
// is a value the program takes when it is written out (smarthost-port's documented 0
// stopped the start with "port 0 out of range").
TEST(SettingsDocument, TheDocumentedDefaultsAreTaken) {
    std::regex const plain(R"(^(\d+(?:\.\d+)?(?:[KMGT]?B)?)(?: |$))");
    Settings settings;
    int checked = 0;
    for (auto const& line : Testing::tableRows(SETTINGS_DOCUMENT, "| Setting |")) {
        auto open = line.find('`'), close = line.find('`', open + 1);
        std::string name = line.substr(open + 1, close - open - 1);
        auto cell = line.find('|', close) + 1;
        std::string value = line.substr(cell, line.find('|', cell) - cell);
        value = value.substr(value.find_first_not_of(' '));
        std::smatch match;
        Config::Setting const* known = Config::setting(name);
        if (!known || known->kind == Config::Kind::flag || !std::regex_search(value, match, plain)) continue;
        std::string message = settings.message({"--" + name, match[1]});
        EXPECT_EQ(message, "(no error)") << name << ": " << match[1];
        ++checked;
    }
    EXPECT_GT(checked, 40);
}

// The bounds column of every number setting against what the program takes: each end
// of "A to B", "at least A" or "above 0" is taken and one past it refused ("X becomes
// Y" takes X too); a count without bounds takes up to 2147483647 and refuses one more.
TEST(SettingsDocument, TheBoundsColumnIsWhatTheProgramTakes) {
    auto text = [](double value) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.10g", value);
        return std::string(buffer);
    };
    std::regex const span(R"((\d+(?:\.\d+)?) to (\d+(?:\.\d+)?))"), least(R"(at least (\d+))"),
        becomes(R"((below )?(\d+) becomes)");
    int checked = 0;
    for (auto const& line : Testing::tableRows(SETTINGS_DOCUMENT, "| Setting |")) {
        auto open = line.find('`'), close = line.find('`', open + 1);
        Config::Setting const* setting = Config::setting(line.substr(open + 1, close - open - 1));
        if (!setting || (setting->kind != Config::Kind::count && setting->kind != Config::Kind::decimal)) continue;
        bool count = setting->kind == Config::Kind::count;
        std::string bounds = line.substr(line.rfind('|', line.size() - 2) + 1);
        double low = count ? 0 : -1, high = count ? 2147483647 : -1;
        std::smatch match;
        if (std::regex_search(bounds, match, span)) low = std::stod(match[1]), high = std::stod(match[2]);
        else if (std::regex_search(bounds, match, least)) low = std::stod(match[1]);
        else if (bounds.find("above 0") != std::string::npos) low = count ? 1 : 0;
        if (std::regex_search(bounds, match, becomes)) low = std::min(low, match[1].matched ? 0 : std::stod(match[2]));
        std::string what = std::string(setting->name) + " (" + bounds + ")";
        if (low >= 0) {
            EXPECT_FALSE(Config::refusal(*setting, text(low))) << what << ": " << text(low);
            if (low > 0) {
                EXPECT_TRUE(Config::refusal(*setting, text(count ? low - 1 : low / 2))) << what;
            }
        }
        if (high >= 0) {
            EXPECT_FALSE(Config::refusal(*setting, text(high))) << what << ": " << text(high);
            EXPECT_TRUE(Config::refusal(*setting, text(high + 1))) << what << ": " << text(high + 1);
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

} // namespace
