/*
 * Checks a settings file against a fixed list of sections and keys, and turns any rejection into
 * one exception. The constructor picks the path and parses; onSection and onSetting answer for
 * each name whether it is accepted.
 */
#include "config/files/inifile.h"
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace Config {

std::vector<Section> const sections = {
    {"rabbit", false, {}},
    {"storage", false, {"address", "threads", "policy", "ttl"}},
    {"web", true, {}},
    {"dns", false, {}},
    {"database", false, {"address", "ttl"}},
    {"dsn", false, {}},
};

namespace {

Section const* find(char const* name) {
    for (auto const& section : sections) {
        if (name && section.name == name) return &section;
    }
    return nullptr;
}

} // namespace

std::string IniFile::pathOf(int argc, char const* const* argv, std::string const& directory) {
    if (argc != 0 && argv && argv[0]) {
        char const* slash = std::strrchr(argv[0], '/');
        char const* program = slash ? slash + 1 : argv[0];
        if (std::strcmp(program, "postvane") != 0) return directory + "/config-" POSTVANE_VERSION ".ini";
    }
    return directory + "/config.ini";
}

// The parse runs in the body, not in the initializers: seen_ is declared after file_ and must
// exist before onSection inserts into it.
IniFile::IniFile(int argc, char const* const* argv, std::string const& directory)
    : path_(pathOf(argc, argv, directory)), file_(this) {
    // a file that cannot be read is an error here, not an empty file
    if (!std::ifstream(path_).good() || !file_.parse(path_.c_str()))
        throw std::runtime_error("Failed to parse " + path_);
}

// seen_ holds addresses of table entries, so a second "dns" finds its entry present and is
// refused, while "web" may recur.
bool IniFile::onSection(char const* name) {
    Section const* section = find(name);
    if (!section) return false;
    if (section->repeatable) return true;
    return seen_.insert(section).second;
}

bool IniFile::onSetting(char const* section, char const* key, char const* value) {
    (void)value;
    Section const* known = find(section);
    if (!known || !key) return false;
    for (auto const& name : known->keys) {
        if (name == key) return true;
    }
    return false;
}

} // namespace Config
