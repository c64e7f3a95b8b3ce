#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct option;

namespace Tavolen::Toolbox {

// The one list of words that turn a flag or a yes-or-no setting on or off, in any
// case: "true", "yes", "on", "1" are on, "false", "no", "off", "0" are off; any other
// text is neither (nullopt). The list is switchWord's (base/toolbox/switchwords.h),
// which the web handlers and the message reader use too.
std::optional<bool> truth(std::string const& text);
// how a refusal names those words
extern char const* const truthWords;

// The option store: declared valued options and flags, filled from settings files, the
// environment and the command line.
class Options {
public:
    explicit Options(char const** values);
    Options(char const** values, char const** flags);
    virtual ~Options() = default;

    // the command line (argv[0] is the program); false when an argument was malformed
    bool parse(int argc, char const** argv);
    // the environment variables PREFIX_NAME (upper case, "-" as "_")
    bool parseEnv(char const* prefix);
    // a settings file; false when it cannot be opened
    bool parse(char const* path);
    bool parse(std::string const& path);

    bool contains(char const* name) const;
    bool contains(std::string const& name) const;
    std::string const& get(char const* name) const;
    std::string const& get(std::string const& name) const;
    std::string get(char const* name, char const* fallback) const;
    std::string get(char const* name, std::string const& fallback) const;
    std::string get(std::string const& name, char const* fallback) const;
    std::string get(std::string const& name, std::string const& fallback) const;

    size_t argc() const { return arguments_.size(); }
    std::string const& arg(unsigned int index) const;

    // one value, given (a later one wins)
    void supply(std::string const& name, std::string const& value);
    // a flag turned on or off by one of the words of truth() (a later one wins);
    // throws std::runtime_error for any other text
    void flag(std::string const& name, std::string const& value);
    // a plain argument after the options read before
    void argument(std::string const& text) { arguments_.push_back(text); }

private:
    friend class GetOpt;

    std::set<std::string> given_;
    std::map<std::string, std::string> values_;
    std::map<std::string, bool> flags_;
    std::vector<std::string> arguments_;
};

// The table of long options that the command-line scanner takes, built from a store.
class GetOpt {
public:
    explicit GetOpt(Options const& options);
    GetOpt(GetOpt const&) = delete;
    GetOpt& operator=(GetOpt const&) = delete;
    virtual ~GetOpt();

    ::option const* table() const { return table_; }

private:
    ::option* table_;
};

} // namespace Tavolen::Toolbox
