#include <algorithm>
#include "config/files/file.h"
#include "config/files/table.h"

namespace Config {

std::string File::usage() {
    std::string text = "usage: postvane [options] [recipients]\n\n"
                       "Every setting may be given on the command line (--name value), in the settings file\n"
                       "(name: value) or in the environment (POSTVANE_NAME, dashes as underscores);\n"
                       "docs/settings.md gives each one's default and bounds.\n\n";
    for (auto const& group : settingGroups()) {
        text.append("   ").append(group.title).append("\n");
        for (auto const& entry : group.settings) {
            std::string option = std::string("--") + entry.name;
            if (*entry.value) option.append(" ").append(entry.value);
            // the meanings in one column where the options leave room for it
            option.resize(std::max<std::size_t>(option.size() + 2, 40), ' ');
            text.append("       ").append(option).append(entry.meaning).append("\n");
        }
        text.append("\n");
    }
    // always the installed path, whatever the program's name
    text.append("   Defaults are loaded from /etc/postvane/config.txt");
    return text;
}

} // namespace Config
