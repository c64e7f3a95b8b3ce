#pragma once
// Whole configurations read from a configuration directory of a test's own.
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include "config/files/file.h"
#include "config/sections/log.h"
#include "config/files/sources.h"
#include "failure.h"
#include "fixture.h"

using Config::File;

namespace {

// A configuration directory of its own; the delivery logs write into it.
class Settings {
public:
    Settings() { lines_ = logLines(dir.path()); }

    // the configuration file holds these lines besides the log paths
    void file(std::string const& lines) { extra_ = lines; }

    // the program is "postvane" unless program names another
    std::unique_ptr<File> read(std::vector<std::string> args, std::string const& program = "postvane") {
        std::ofstream(Config::Sources::defaultPath(program.c_str(), dir.path())) << lines_ << extra_;
        Config::Log::release();
        arguments_ = std::move(args);
        arguments_.insert(arguments_.begin(), program);
        argv_.clear();
        for (auto const& arg : arguments_) argv_.push_back(arg.c_str());
        argv_.push_back(nullptr);
        Config::Origin origin;
        origin.directory = dir.path();
        origin.probe = "127.0.0.2";
        return std::make_unique<File>(int(arguments_.size()), argv_.data(), origin);
    }
    std::string message(std::vector<std::string> args) {
        return failure([&] { read(std::move(args)); });
    }

    static std::string logLines(std::string const& directory) {
        std::string result;
        for (char const* name : {"send", "download", "received", "www"}) {
            result += std::string(name) + "-bin-log: " + directory + "/" + name + ".bin\n";
            result += std::string(name) + "-log: " + directory + "/" + name + ".log\n";
        }
        // the web interface's documents, and its host name: no test looks up this
        // host's names
        return result + "www-dir: " + directory + "\nwww-host: testhost\n";
    }

    Testing::TempDir dir;

private:
    std::string lines_, extra_;
    std::vector<std::string> arguments_;
    std::vector<char const*> argv_;
};

} // namespace
