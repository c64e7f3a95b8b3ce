#pragma once
#include <map>
#include <string>

namespace Tavolen::Toolbox {

// One line of a settings file, split the one way that the reader and every check of
// the file share: blank or a comment (its first non-blank character a "#" or ";"), a
// setting ("name: value", "name=value", "name = value": blanks and tabs around the
// name, the separator and the value are not read, a tab inside the value is part of
// it), or a line that is neither (nothing of it is read; key holds its first word for
// a hint). The first line of a file may begin with a UTF-8 byte-order mark, which is
// not read.
struct ConfigLine {
    enum Kind { blank, setting, malformed };
    Kind kind = blank;
    std::string key;
    std::string value;
    // blanks or tabs stood after the value (they are not part of it)
    bool trimmed = false;
};

// A settings file of one "key: value" (or "key = value") a line.
class ConfigFile {
public:
    ConfigFile() = default;
    explicit ConfigFile(std::string const& path);
    ConfigFile(ConfigFile const&) = default;
    ConfigFile& operator=(ConfigFile const&) = default;
    virtual ~ConfigFile() = default;

    // reads the file; false (with the reason in error()) when it cannot be opened, in
    // which case the settings read before stay. A key given twice keeps its last value.
    bool parse(std::string const& path);

    // what one line of a file is (first: the file's first line)
    static ConfigLine split(std::string line, bool first = false);

    std::string const& error() const { return error_; }
    std::map<std::string, std::string> const& values() const { return values_; }
    bool exists(std::string const& key) const { return values_.count(key) > 0; }
    std::string const& get(std::string const& key) const;
    std::string const& operator[](std::string const& key) const { return get(key); }

private:
    std::map<std::string, std::string> values_;
    std::string error_;
};

} // namespace Tavolen::Toolbox
