#include "base/toolbox/configfile.h"
#include <regex.h>
#include <algorithm>
#include <fstream>

namespace Tavolen::Toolbox {

namespace {

// the compiled expression of a setting line, freed with its holder
class Expression {
public:
    Expression() { valid_ = regcomp(&regex_, "\\s*([^ :=]*)\\s*[:=]\\s*(.*)\\s*", REG_EXTENDED | REG_ICASE) == 0; }
    ~Expression() {
        if (valid_) regfree(&regex_);
    }
    Expression(Expression const&) = delete;
    Expression& operator=(Expression const&) = delete;

    bool match(char const* line, regmatch_t (&matches)[3]) const {
        return valid_ && regexec(&regex_, line, 3, matches, 0) == 0;
    }

private:
    regex_t regex_;
    bool valid_ = false;
};

std::string const empty;

} // namespace

ConfigFile::ConfigFile(std::string const& path) {
    parse(path);
}

bool ConfigFile::parse(std::string const& path) {
    std::ifstream stream(path);
    if (!stream.is_open()) {
        error_ = "File " + path + " could not be opened";
        return false;
    }
    error_.clear();
    values_.clear();
    Expression expression;
    std::string line;
    // lines of any length: a long line is one setting like any other
    while (std::getline(stream, line)) {
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        std::replace(line.begin(), line.end(), '\t', ' ');
        regmatch_t matches[3];
        if (!expression.match(line.c_str(), matches)) continue;
        std::string key(line, size_t(matches[1].rm_so), size_t(matches[1].rm_eo - matches[1].rm_so));
        std::string value(line, size_t(matches[2].rm_so), size_t(matches[2].rm_eo - matches[2].rm_so));
        size_t end = value.find_last_not_of(" \n\r\t");
        value.erase(end == std::string::npos ? 0 : end + 1);
        values_[key] = std::move(value);
    }
    return true;
}

std::string const& ConfigFile::get(std::string const& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? empty : it->second;
}

} // namespace Tavolen::Toolbox
