#pragma once
#include <map>
#include <string>

namespace Tavolen::Toolbox {

// A settings file of one "key: value" (or "key = value") a line.
class ConfigFile {
public:
    ConfigFile() = default;
    explicit ConfigFile(std::string const& path);
    ConfigFile(ConfigFile const&) = default;
    ConfigFile& operator=(ConfigFile const&) = default;
    virtual ~ConfigFile() = default;

    // reads the file; false (with the reason in error()) when it cannot be opened, in
    // which case the settings read before stay
    bool parse(std::string const& path);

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
