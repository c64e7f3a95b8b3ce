#pragma once
// The whole configuration of one run: option values from the configuration file, the
// environment and the command line, the server's identifier, and the settings
// sections that the other parts of the server read.
#include <memory>
#include <string>
#include "config/identifier.h"
#include "config/sources.h"

namespace Config {

class File {
public:
    // Reads every source and builds the sections; throws std::runtime_error (the usage
    // text for a bad command line, "Error with config file option '<key>': ..." for a
    // setting that a section refuses).
    File(int argc, char const* const* argv, Origin const& origin = Origin());
    File(int argc, char** argv) : File(argc, const_cast<char const* const*>(argv)) {}
    File(File const&) = delete;
    File& operator=(File const&) = delete;
    virtual ~File();

    // the configuration file that was read
    std::string const& path() const { return path_; }
    Identifier const& identifier() const { return identifier_; }
    // one command of the command line runs instead of the server: a command flag, or
    // recipients as plain arguments
    bool commandMode() const { return commandMode_; }
    // whether the program runs under another name than its plain one
    bool versioned() const { return versioned_; }

    // how to call the program
    static std::string usage();

private:
    std::string path_;
    Identifier identifier_;
    bool commandMode_ = false;
    bool versioned_ = false;
};

} // namespace Config
