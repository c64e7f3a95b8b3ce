#pragma once
// INI files: top-level settings, then named sections of "key = value" lines.
#include <map>
#include <string>
#include <vector>

namespace Tavolen::Ini {

// Sees every section header and setting while a file is read; a false answer
// makes the parse fail.
class Handler {
public:
    virtual ~Handler() = default;
    virtual bool onSection(char const* name);
    virtual bool onSetting(char const* section, char const* key, char const* value);
};

class Section {
public:
    explicit Section(std::string name = {}) : name_(std::move(name)) {}
    virtual ~Section() = default;

    std::string const& name() const { return name_; }

    // stores the pair unless the key is present; true when stored
    bool add(std::string key, std::string value);

    bool contains(char const* key) const;
    bool contains(std::string const& key) const;

    // the value, or an empty text when the key is missing
    std::string const& get(char const* key) const;
    std::string const& get(std::string const& key) const;

    // the value, or the fallback when the key is missing
    std::string get(char const* key, std::string const& fallback) const;
    std::string get(std::string const& key, std::string const& fallback) const;

    // every key, in ascending byte order
    std::vector<std::string> keys() const;

private:
    std::string name_;
    std::map<std::string, std::string> settings_;
};

class File : public Section {
public:
    // an empty file; fill it with parse()
    explicit File(Handler* handler = nullptr) : handler_(handler) {}
    // the parsed file; throws std::runtime_error "failed to parse file" when a line is
    // malformed or the handler refuses one. A missing file parses as empty.
    explicit File(char const* path, Handler* handler = nullptr);

    // Reads the file into this object, after what it already holds. False at the first
    // malformed or refused line (what came before stays); true otherwise, also when the
    // file cannot be read.
    bool parse(char const* path);

    std::vector<Section> const& sections() const { return sections_; }

private:
    Handler* handler_;
    std::vector<Section> sections_;
};

} // namespace Tavolen::Ini
