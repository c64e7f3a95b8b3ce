#include "config/files/file.h"
#include "base/logging/options.h"
#include "config/sections/log.h"
#include "config/values/proxy.h"
#include "config/sections/rabbit.h"
#include "config/sections/sections.h"
#include "config/sections/smtp.h"
#include "config/files/table.h"
#include "config/sections/web.h"

namespace Config {

namespace {

// the flags that each run one command instead of the server
char const* const commands[] = {"extract-recipients", "list-ips", "version", "list-cluster",
                                "repair-database", "purge-database", "notify-cluster"};

} // namespace

File::File(int argc, char const* const* argv, Origin const& origin) {
    sources_ = std::make_unique<Sources>(argc, argv, origin);
    path_ = sources_->path();
    versioned_ = sources_->versioned();

    // a value that does not parse for its setting stops the start, naming both
    auto const& options = sources_->options();
    for (auto const& group : settingGroups()) {
        for (auto const& entry : group.settings) {
            if (entry.kind == Kind::flag || !options.contains(entry.name)) continue;
            auto const& value = options.get(entry.name);
            if (auto why = refusal(entry, value)) {
                std::string shown = masked(value.size() > 64 ? value.substr(0, 64) + "..." : value);
                throw std::runtime_error("Error with config file option '" + std::string(entry.name) + "': \"" +
                                         shown + "\" is no value for it: " + *why);
            }
        }
    }

    Proxy proxy(&sources_->options());
    identifier_ = Identifier(proxy, origin.probe.c_str());

    // the sections read their options inside one wrapper that names the option
    // concerned in every error
    proxy.name("");
    reading(proxy, [&] {
        commandMode_ = proxy.argc() > 0;
        for (char const* flag : commands) commandMode_ = proxy.contains(flag) || commandMode_;

        cli_ = std::make_unique<Cli>(proxy, argv, argc);
        // a one-shot command writes no send log: its files are neither opened nor checked
        rabbit_ = std::make_unique<Rabbit>(proxy, !commandMode_);
        storage_ = std::make_unique<Storage>(proxy);
        database_ = std::make_unique<Database>(proxy, identifier_);
        cluster_ = std::make_unique<Cluster>(proxy);
        dsn_ = std::make_unique<Dsn>(proxy);
        email_ = std::make_unique<Email>(proxy, identifier_, dsn_.get());

        server_ = std::make_unique<Server>(proxy, !commandMode_);
        if (commandMode_) return;

        resolver_ = std::make_unique<Resolver>(proxy);
        logging_ = std::make_unique<Tavolen::Logging::Options>(
            proxy.get("application-log", "syslog,/var/log/postvane/postvane.log"));
        downloadLog_ = std::make_unique<Log>(proxy, "download", downloadLogFormat);
        receivedLog_ = std::make_unique<Log>(proxy, "received", receivedLogFormat);
        smtp_ = std::make_unique<SMTP>(origin.directory, proxy, identifier_, origin.resolver);
        web_ = std::make_unique<Web>(origin.directory, proxy, versioned_, origin.probe);
        plugins_ = std::make_unique<Plugins>(proxy);
        spool_ = std::make_unique<Spool>(proxy);
        download_ = std::make_unique<Download>(proxy, origin.resolver);
    });
}

File::~File() = default;

} // namespace Config
