#pragma once
// Where option values come from: the configuration file, the environment and the
// command line, applied in their order of precedence.
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "base/toolbox/options.h"

namespace Tavolen::Dns {
class Context;
}

namespace Config {

// the options that take a value and the flags, each list ending with a null
extern char const* variables[];
extern char const* booleans[];

// What a run reads besides its arguments. The defaults are those of an installed
// server; tests point them elsewhere.
struct Origin {
    // the configuration directory, also the base of relative file names
    std::string directory = "/etc/postvane";
    // the prefix of the environment variables
    std::string environment = "POSTVANE";
    // the numeric address towards which the outgoing IPv4 address is found
    std::string probe = "9.9.9.9";
    // the resolver settings that host names of settings are looked up on (the
    // system's when null)
    Tavolen::Dns::Context* resolver = nullptr;
};

// What the word after a flag on the command line is to it: one of the words that turn it
// on or off (taken as its value), a word meant as its value that is none (neither, and no
// option or recipient: "--loopback maybe"), or no word of its own (an option, a
// recipient, none). The command line's reader and the program's first look at "--version"
// read it so alike.
enum class FlagWord { on, off, mistaken, other };
FlagWord flagWord(char const* word);

class Sources {
public:
    // Reads every source. Throws std::runtime_error: "Failed to parse <path>: <reason>"
    // when the default file cannot be read (and config-file is not given), one line
    // naming the first word of a bad command line (options take two dashes), "Unable to load config file <value>:
    // <reason>" when the named file cannot be read or is a folder.
    Sources(int argc, char const* const* argv, Origin const& origin);
    Sources(Sources const&) = delete;
    Sources& operator=(Sources const&) = delete;
    virtual ~Sources() = default;

    Tavolen::Toolbox::Options const& options() const { return *options_; }
    // the configuration file that was read
    std::string const& path() const { return path_; }
    // whether the program runs under another name than its plain one
    bool versioned() const { return versioned_; }
    // what the settings file holds that is no setting, one line each: the file, the
    // line, what is wrong and the nearest known name
    std::vector<std::string> const& warnings() const { return warnings_; }
    // the settings files that hold a password and that every user may read, one
    // warning each (with what to do)
    std::vector<std::string> const& exposed() const { return exposed_; }
    // what in the settings files or the environment stops the start, one line each (a
    // flag that is neither on nor off, a command that the command line alone gives, a
    // comment after a value)
    std::vector<std::string> const& mistakes() const { return mistakes_; }
    // where the value of an option that is taken comes from, as an error names it:
    // "config file option 'NAME'" (also for one no source gives), "environment variable
    // POSTVANE_NAME", "command-line option --NAME"
    std::string origin(std::string const& name) const;

    // the default configuration file of a program name (argv[0]); versioned tells
    // whether that is another name than the plain one
    static std::string defaultPath(char const* program, std::string const& directory, bool* versioned = nullptr);

private:
    struct CommandLine {
        std::vector<std::pair<std::string, std::string>> given;
        std::vector<std::string> arguments;
    };
    // the options and plain arguments of a command line; throws for the first word that
    // is no option or lacks its value
    static CommandLine scan(int count, std::vector<char const*> const& vector);
    // reads a settings file line by line into the options: the lines that are no known
    // setting and a name set twice are warnings, a flag that is neither on nor off a mistake
    void check(std::string const& path);
    // the environment variables PREFIX_NAME of every setting
    void environment(std::string const& prefix);
    // takes a value; from: where it comes from as origin() words it, empty for a file
    void apply(std::string const& name, std::string const& value, std::string from = std::string());

    std::unique_ptr<Tavolen::Toolbox::Options> options_;
    std::vector<std::string> warnings_;
    std::vector<std::string> mistakes_;
    std::vector<std::string> exposed_;
    // the source of each value taken from the environment or the command line (a name
    // that a file set last is not in it)
    std::map<std::string, std::string> origins_;
    std::string path_;
    bool versioned_ = false;
};

} // namespace Config
