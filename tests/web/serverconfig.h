#pragma once
// The program's configuration read from a directory of the test's own, for the server's
// identifier (the handlers that store or select the rows of one server).
#include <sys/stat.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include "config/files/file.h"
#include "config/sections/log.h"
#include "config/files/sources.h"
#include "fixture.h"

namespace WebTesting {

inline std::unique_ptr<Config::File> configuration(Testing::TempDir const& dir, int server) {
    std::string directory = dir.file("etc");
    ::mkdir(directory.c_str(), 0700);
    {
        std::ofstream file(Config::Sources::defaultPath("postvane", directory));
        for (char const* name : {"send", "download", "received", "www"})
            file << name << "-log: " << directory << "/" << name << ".log\n"
                 << name << "-bin-log: " << directory << "/" << name << ".bin\n";
        file << "www-dir: " << directory << "\nwww-host: testhost\nserver-id: " << server << "\n";
    }
    Config::Log::release();
    std::vector<char const*> argv = {"postvane", nullptr};
    Config::Origin origin;
    origin.directory = directory;
    origin.probe = "127.0.0.2";
    return std::make_unique<Config::File>(1, argv.data(), origin);
}

} // namespace WebTesting
