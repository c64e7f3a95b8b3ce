#pragma once
// The whole configuration of one run: option values from the configuration file, the
// environment and the command line, the server's identifier, and the settings
// sections that the other parts of the server read.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include "config/sections/identifier.h"
#include "config/files/sources.h"

namespace Tavolen::Logging {
class Options;
}

namespace Config {

class Cli;
class Rabbit;
class Cluster;
class Storage;
class Database;
class Dsn;
class Email;
class Server;
class Resolver;
class Log;
class Plugins;
class Spool;
class Download;
class SMTP;
class Web;

// What stops a start, one mistake a line (the message), with the warnings of the
// settings files read on the way (a misspelt name may be why a setting is missing).
class Mistakes : public std::runtime_error {
public:
    Mistakes(std::string const& text, std::vector<std::string> warnings)
        : std::runtime_error(text), warnings_(std::move(warnings)) {}
    std::vector<std::string> const& warnings() const { return warnings_; }

private:
    std::vector<std::string> warnings_;
};

class File {
public:
    // Reads every source and builds the sections; throws std::runtime_error (one line
    // for a bad command line), else Mistakes (one line for each mistake: "Error with
    // config file option '<key>': ..." for a value that does not parse for its setting
    // or that a section refuses, "Error with environment variable POSTVANE_<KEY>: ..."
    // or "Error with command-line option --<key>: ..." where the value came from there,
    // "FILE:LINE: ..." for a flag that is neither on nor off, with the warnings of the
    // settings files). With
    // list-ips it reads (and checks) every section a start reads, and keeps the
    // sections of command mode only.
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
    // the lines of the settings file that are no known setting, one warning each
    std::vector<std::string> const& warnings() const { return sources_->warnings(); }
    // the settings files that hold a password and every user may read: warnings of a
    // start (and of its check, list-ips)
    std::vector<std::string> const& exposed() const { return sources_->exposed(); }

    // the sections of both modes
    Cli const& cli() const { return *cli_; }
    Rabbit const& rabbit() const { return *rabbit_; }
    // the start-up check records which broker address answered
    Rabbit& rabbit() { return *rabbit_; }
    Cluster const& cluster() const { return *cluster_; }
    Cluster& cluster() { return *cluster_; }
    Storage const& storage() const { return *storage_; }
    Database const& database() const { return *database_; }
    Dsn const& dsn() const { return *dsn_; }
    Email const& email() const { return *email_; }
    Server const& server() const { return *server_; }

    // the sections of server mode, null in command mode
    Resolver const* resolver() const { return resolver_.get(); }
    Tavolen::Logging::Options const* logging() const { return logging_.get(); }
    Log const* downloadLog() const { return downloadLog_.get(); }
    Log const* receivedLog() const { return receivedLog_.get(); }
    SMTP const* smtp() const { return smtp_.get(); }
    Web const* web() const { return web_.get(); }
    Plugins const* plugins() const { return plugins_.get(); }
    Spool const* spool() const { return spool_.get(); }
    Download const* download() const { return download_.get(); }

    // how to call the program
    static std::string usage();

private:
    std::string path_;
    Identifier identifier_;
    bool commandMode_ = false;
    bool versioned_ = false;
    // the option set stays: the command line's arguments are kept by reference
    std::unique_ptr<Sources> sources_;

    std::unique_ptr<Cli> cli_;
    std::unique_ptr<Rabbit> rabbit_;
    std::unique_ptr<Storage> storage_;
    std::unique_ptr<Database> database_;
    std::unique_ptr<Cluster> cluster_;
    std::unique_ptr<Dsn> dsn_;
    std::unique_ptr<Email> email_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<Resolver> resolver_;
    std::unique_ptr<Tavolen::Logging::Options> logging_;
    std::unique_ptr<Log> downloadLog_;
    std::unique_ptr<Log> receivedLog_;
    std::unique_ptr<SMTP> smtp_;
    std::unique_ptr<Web> web_;
    std::unique_ptr<Plugins> plugins_;
    std::unique_ptr<Spool> spool_;
    std::unique_ptr<Download> download_;
};

} // namespace Config
