#pragma once
// Download settings for benchmarks that fetch from a private web server: loopback
// allowed, the download logs in the given folder.
#include <memory>
#include <string>
#include <vector>
#include "base/toolbox/options.h"
#include "config/sections/log.h"
#include "config/values/proxy.h"
#include "config/sections/sections.h"

namespace BenchSupport {

class DownloadSettings {
public:
    explicit DownloadSettings(std::string const& dir) {
        static char const* values[] = {"download-whitelist", "download-log", "download-bin-log", "download-log-format",
                                       "user", nullptr};
        static char const* flags[] = {nullptr};
        options_ = std::make_unique<Tavolen::Toolbox::Options>(values, flags);
        std::vector<std::string> arguments{"postvane", "--download-whitelist=127.0.0.0/8",
                                           "--download-log=" + dir + "/download.log",
                                           "--download-bin-log=" + dir + "/download.bin"};
        std::vector<char const*> argv;
        for (auto const& argument : arguments) argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        options_->parse(int(arguments.size()), argv.data());
        proxy_ = std::make_unique<Config::Proxy>(options_.get());
        Config::Log::release();
        download = std::make_unique<Config::Download>(*proxy_);
        log = std::make_unique<Config::Log>(*proxy_, "download", Config::downloadLogFormat);
    }
    std::unique_ptr<Config::Download> download;
    std::unique_ptr<Config::Log> log;

private:
    std::unique_ptr<Tavolen::Toolbox::Options> options_;
    std::unique_ptr<Config::Proxy> proxy_;
};

} // namespace BenchSupport
