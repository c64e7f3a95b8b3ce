#pragma once
// The table of every setting: its name, what kind of value it takes, how the usage text
// shows that value and its one-line meaning, by group. The usage text (--help) is made
// from it, a settings file is checked against it, and docs/settings.md describes exactly
// its names.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Config {

// What a setting's text must look like. A value of the kind text is read (and refused
// where it means nothing) by its section alone.
enum class Kind {
    text,
    // on or off: named alone on the command line, else one of the words of
    // Tavolen::Toolbox::truth (also after "=" or as the next word of the command line)
    flag,
    // the same words of Tavolen::Toolbox::truth
    boolean,
    // a whole number, 0 or more, up to what its setting holds (range())
    count,
    // a decimal number, 0 or more
    decimal,
    // a number of bytes with an optional unit: 512, 100MB, 1.5 GB
    size,
};

struct Setting {
    char const* name;
    Kind kind;
    // how the usage text shows the value ("" for a flag)
    char const* value;
    char const* meaning;
    // whether an empty value has a meaning of its own (its documentation gives one);
    // every other setting refuses an empty value
    bool empty = false;
};

struct SettingGroup {
    char const* title;
    std::vector<Setting> settings;
};

// every setting, by group, in the order of docs/settings.md
std::vector<SettingGroup> const& settingGroups();

// the setting of a name, null for a name the program does not know
Setting const* setting(std::string const& name);

// the known name nearest to a text (fewest letters to change), empty when none is near
std::string nearestSetting(std::string const& text);

// the smallest and largest number a setting of the kind count holds (a number outside
// is refused, never cut)
std::pair<unsigned long long, unsigned long long> range(Setting const& setting);
// the bounds of a setting of the kind decimal, when it has any
std::optional<std::pair<double, double>> decimals(Setting const& setting);

// why a text is no value of the setting ("it takes ..."), nullopt when it is one; an
// empty (or blank) text is one only where the setting gives it a meaning
std::optional<std::string> refusal(Setting const& setting, std::string const& text);

} // namespace Config
