#include "base/toolbox/options.h"
#include "base/toolbox/switchwords.h"
#include <getopt.h>
#include <strings.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include "base/toolbox/configfile.h"

namespace Tavolen::Toolbox {

char const* const truthWords = "true, yes, on or 1 (on), false, no, off or 0 (off)";

std::optional<bool> truth(std::string const& text) { return switchWord(text); }

namespace {

std::string const empty;

std::string variableOf(char const* prefix, std::string const& name) {
    std::string result = std::string(prefix ? prefix : "") + "_" + name;
    for (char& c : result) c = c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

} // namespace

Options::Options(char const** values) : Options(values, nullptr) {}

Options::Options(char const** values, char const** flags) {
    for (; values && *values; ++values) values_.emplace(*values, std::string());
    for (; flags && *flags; ++flags) flags_.emplace(*flags, false);
}

void Options::supply(std::string const& name, std::string const& value) {
    values_[name] = value;
    given_.insert(name);
}

void Options::flag(std::string const& name, std::string const& value) {
    auto on = truth(value);
    if (!on) throw std::runtime_error("the flag " + name + " cannot be \"" + value + "\": it takes " + truthWords);
    flags_[name] = *on;
    if (*on) given_.insert(name);
    else given_.erase(name);
}

bool Options::parse(int argc, char const** argv) {
    GetOpt table(*this);
    bool failed = false;
    opterr = 0;
    optind = 0;
    int index = 0;
    int result;
    // the scanner permutes the vector it is given (the text pointers, never the texts)
    char** vector = const_cast<char**>(argv);
    while ((result = getopt_long_only(argc, vector, "", table.table(), &index)) != -1) {
        if (result == '?' || result == ':') {
            failed = true;
            continue;
        }
        std::string name = table.table()[index].name;
        if (table.table()[index].has_arg == required_argument) {
            values_[name] = optarg ? optarg : "";
        } else {
            flags_[name] = true;
        }
        given_.insert(name);
    }
    arguments_.clear();
    for (int i = optind; i < argc; ++i) arguments_.emplace_back(argv[i]);
    return !failed;
}

bool Options::parseEnv(char const* prefix) {
    for (auto const& entry : values_) {
        char const* text = std::getenv(variableOf(prefix, entry.first).c_str());
        if (text) supply(entry.first, text);
    }
    for (auto const& entry : flags_) {
        char const* text = std::getenv(variableOf(prefix, entry.first).c_str());
        if (text) flag(entry.first, text);
    }
    return true;
}

bool Options::parse(char const* path) {
    ConfigFile file;
    if (!path || !file.parse(path)) return false;
    for (auto const& entry : values_) {
        if (file.exists(entry.first)) supply(entry.first, file.get(entry.first));
    }
    for (auto const& entry : flags_) {
        if (file.exists(entry.first)) flag(entry.first, file.get(entry.first));
    }
    return true;
}

bool Options::parse(std::string const& path) {
    return parse(path.c_str());
}

bool Options::contains(char const* name) const {
    return name && given_.count(name) > 0;
}

bool Options::contains(std::string const& name) const {
    return given_.count(name) > 0;
}

std::string const& Options::get(char const* name) const {
    return name ? get(std::string(name)) : empty;
}

std::string const& Options::get(std::string const& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? empty : it->second;
}

std::string Options::get(std::string const& name, std::string const& fallback) const {
    auto it = values_.find(name);
    if (it == values_.end() || !contains(name)) return fallback;
    return it->second;
}

std::string Options::get(char const* name, char const* fallback) const {
    return get(std::string(name ? name : ""), std::string(fallback ? fallback : ""));
}

std::string Options::get(char const* name, std::string const& fallback) const {
    return get(std::string(name ? name : ""), fallback);
}

std::string Options::get(std::string const& name, char const* fallback) const {
    return get(name, std::string(fallback ? fallback : ""));
}

std::string const& Options::arg(unsigned int index) const {
    return index < arguments_.size() ? arguments_[index] : empty;
}

GetOpt::GetOpt(Options const& options) {
    size_t count = options.values_.size() + options.flags_.size();
    table_ = new ::option[count + 1]();
    size_t i = 0;
    for (auto const& entry : options.values_) {
        table_[i++] = {strdup(entry.first.c_str()), required_argument, nullptr, 0};
    }
    for (auto const& entry : options.flags_) {
        table_[i++] = {strdup(entry.first.c_str()), no_argument, nullptr, 0};
    }
}

GetOpt::~GetOpt() {
    for (::option* record = table_; record->name; ++record) std::free(const_cast<char*>(record->name));
    delete[] table_;
}

} // namespace Tavolen::Toolbox
