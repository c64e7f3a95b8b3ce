#include "base/toolbox/configfile.h"
#include <fstream>

namespace Tavolen::Toolbox {

namespace {

std::string const empty;

} // namespace

ConfigFile::ConfigFile(std::string const& path) {
    parse(path);
}

ConfigLine ConfigFile::split(std::string line, bool first) {
    ConfigLine result;
    // a byte-order mark that an editor wrote before the first line is no part of it
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    // blanks and tabs around the name, the separator and the value are not read; a tab
    // inside the value is part of it
    auto begin = line.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos || line[begin] == '#' || line[begin] == ';') return result;
    auto end = line.find_first_of(" \t:=", begin);
    result.key = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    auto mark = end == std::string::npos ? end : line.find_first_not_of(" \t", end);
    if (result.key.empty() || mark == std::string::npos || (line[mark] != ':' && line[mark] != '=')) {
        result.kind = ConfigLine::malformed;
        return result;
    }
    result.kind = ConfigLine::setting;
    auto start = line.find_first_not_of(" \t", mark + 1);
    auto last = line.find_last_not_of(" \t\r\n");
    if (start == std::string::npos || last < start) return result;
    result.value = line.substr(start, last + 1 - start);
    // blanks or tabs after the value (a line end's carriage return does not count)
    auto ending = line.find_last_not_of("\r\n");
    result.trimmed = ending != std::string::npos && ending > last;
    return result;
}

bool ConfigFile::parse(std::string const& path) {
    std::ifstream stream(path);
    if (!stream.is_open()) {
        error_ = "File " + path + " could not be opened";
        return false;
    }
    error_.clear();
    values_.clear();
    std::string text;
    // lines of any length: a long line is one setting like any other
    for (bool first = true; std::getline(stream, text); first = false) {
        auto line = split(std::move(text), first);
        if (line.kind == ConfigLine::setting) values_[line.key] = std::move(line.value);
    }
    return true;
}

std::string const& ConfigFile::get(std::string const& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? empty : it->second;
}

} // namespace Tavolen::Toolbox
