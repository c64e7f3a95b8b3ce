#pragma once
// The ini-style settings file: known sections with known keys only.
#include <set>
#include <string>
#include <vector>
#include "dynamic/ini.h"

namespace Config {

// One known section: whether it may occur more than once, and its keys.
struct Section {
    std::string name;
    bool repeatable;
    std::vector<std::string> keys;
};

// the known sections
extern std::vector<Section> const sections;

class IniFile : public Tavolen::Ini::Handler {
public:
    // Reads "<directory>/config.ini", or "config-<version>.ini" when the program (argv[0]
    // after its last "/") runs under another name than "postvane". Throws
    // std::runtime_error "Failed to parse <file>" for a file that cannot be read, a
    // syntax error, an unknown or repeated section or an unknown key.
    IniFile(int argc, char const* const* argv, std::string const& directory = "/etc/postvane");
    IniFile(IniFile const&) = delete;
    IniFile& operator=(IniFile const&) = delete;
    ~IniFile() override = default;

    bool onSection(char const* name) override;
    bool onSetting(char const* section, char const* key, char const* value) override;

    std::string const& path() const { return path_; }
    Tavolen::Ini::File const& file() const { return file_; }

    // the file that a program name reads
    static std::string pathOf(int argc, char const* const* argv, std::string const& directory);

private:
    std::string path_;
    Tavolen::Ini::File file_;
    std::set<Section const*> seen_;
};

} // namespace Config
