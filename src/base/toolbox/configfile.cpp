#include "base/toolbox/configfile.h"
#include <algorithm>
#include <fstream>

namespace Tavolen::Toolbox {

namespace {

std::string const empty;

} // namespace

ConfigFile::ConfigFile(std::string const& path) {
    parse(path);
}

ConfigLine ConfigFile::split(std::string line) {
    ConfigLine result;
    std::replace(line.begin(), line.end(), '\t', ' ');
    auto begin = line.find_first_not_of(" \r\n");
    if (begin == std::string::npos || line[begin] == '#' || line[begin] == ';') return result;
    auto end = line.find_first_of(" :=", begin);
    result.key = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    auto mark = end == std::string::npos ? end : line.find_first_not_of(' ', end);
    if (result.key.empty() || mark == std::string::npos || (line[mark] != ':' && line[mark] != '=')) {
        result.kind = ConfigLine::malformed;
        return result;
    }
    result.kind = ConfigLine::setting;
    auto start = line.find_first_not_of(' ', mark + 1);
    if (start == std::string::npos) return result;
    auto last = line.find_last_not_of(" \n\r");
    result.value = line.substr(start, last + 1 - start);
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
    while (std::getline(stream, text)) {
        auto line = split(std::move(text));
        if (line.kind == ConfigLine::setting) values_[line.key] = std::move(line.value);
    }
    return true;
}

std::string const& ConfigFile::get(std::string const& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? empty : it->second;
}

} // namespace Tavolen::Toolbox
