#include "config/files/file.h"
#include <algorithm>
#include <set>
#include "base/logging/options.h"
#include "config/sections/log.h"
#include "config/values/proxy.h"
#include "config/sections/rabbit.h"
#include "config/sections/sections.h"
#include "config/sections/smtp.h"
#include "config/files/table.h"
#include "config/sections/web.h"
#include "config/values/values.h"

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
    std::vector<std::string> mistakes = sources_->mistakes();

    // a value that does not parse for its setting stops the start, naming both
    auto const& options = sources_->options();
    // the settings refused so, and what was said of any setting
    std::set<std::string> refused, said;
    for (auto const& group : settingGroups()) {
        for (auto const& entry : group.settings) {
            if (entry.kind == Kind::flag || !options.contains(entry.name)) continue;
            auto const& value = options.get(entry.name);
            if (auto why = refusal(entry, value)) {
                std::string shown = masked(value.size() > 64 ? value.substr(0, 64) + "..." : value);
                std::string what = "\"" + shown + "\" is no value for it: " + *why;
                mistakes.push_back("Error with " + sources_->origin(entry.name) + ": " + what);
                refused.insert(entry.name);
                said.insert(what);
            }
        }
    }

    Proxy proxy(&sources_->options());
    // Each part is read on its own: one mistake does not hide the next. A part's error
    // of a setting already refused, or of one not given that took its value from a
    // setting whose mistake was said, says nothing new.
    auto attempt = [&](auto&& part) {
        proxy.name("");
        try {
            part();
        } catch (std::runtime_error const& error) {
            std::string key = proxy.key(), what = error.what();
            if (key.empty()) {
                mistakes.push_back(what);
                return;
            }
            std::string worded = "Error with " + sources_->origin(key) + ": " + what;
            bool repeated = refused.count(key) > 0 || (!options.contains(key) && said.count(what) > 0) ||
                            std::find(mistakes.begin(), mistakes.end(), worded) != mistakes.end();
            said.insert(what);
            if (!repeated) mistakes.push_back(worded);
        }
    };
    attempt([&] { identifier_ = Identifier(proxy, origin.probe.c_str()); });

    commandMode_ = proxy.argc() > 0;
    for (char const* flag : commands) commandMode_ = proxy.contains(flag) || commandMode_;
    // list-ips is the check of the settings before a start: it reads what a start reads
    bool precheck = proxy.contains("list-ips");
    bool serverParts = !commandMode_ || precheck;

    attempt([&] { cli_ = std::make_unique<Cli>(proxy, argv, argc); });
    // a one-shot command writes no send log: its files are neither opened nor checked
    attempt([&] { rabbit_ = std::make_unique<Rabbit>(proxy, serverParts); });
    attempt([&] { storage_ = std::make_unique<Storage>(proxy); });
    attempt([&] { database_ = std::make_unique<Database>(proxy, identifier_); });
    attempt([&] { cluster_ = std::make_unique<Cluster>(proxy); });
    attempt([&] { dsn_ = std::make_unique<Dsn>(proxy); });
    attempt([&] { email_ = std::make_unique<Email>(proxy, identifier_, dsn_.get()); });
    attempt([&] { server_ = std::make_unique<Server>(proxy, !commandMode_); });
    if (serverParts) {
        attempt([&] { resolver_ = std::make_unique<Resolver>(proxy); });
        attempt([&] {
            logging_ = std::make_unique<Tavolen::Logging::Options>(
                proxy.get("application-log", "syslog,/var/log/postvane/postvane.log"));
            // a process log in a folder that is missing ends the start when it opens
            if (proxy.contains("application-log"))
                for (auto const& file : logging_->files)
                    if (file.find('/') != std::string::npos) RealPath folder(file);
        });
        attempt([&] { downloadLog_ = std::make_unique<Log>(proxy, "download", downloadLogFormat); });
        attempt([&] { receivedLog_ = std::make_unique<Log>(proxy, "received", receivedLogFormat); });
        attempt([&] { smtp_ = std::make_unique<SMTP>(origin.directory, proxy, identifier_, origin.resolver); });
        // the sink is read inside the SMTP section: after a mistake before it, on its own
        if (!smtp_) attempt([&] { Sink sink(proxy, origin.resolver); });
        attempt([&] { web_ = std::make_unique<Web>(origin.directory, proxy, versioned_, origin.probe); });
        attempt([&] { plugins_ = std::make_unique<Plugins>(proxy); });
        attempt([&] { spool_ = std::make_unique<Spool>(proxy); });
        attempt([&] { download_ = std::make_unique<Download>(proxy, origin.resolver); });
    }
    if (!mistakes.empty()) {
        std::string text;
        for (auto const& mistake : mistakes) text += (text.empty() ? "" : "\n") + mistake;
        throw Mistakes(text, sources_->warnings());
    }
    // the check has read the server's parts, and a command leaves them unread
    if (!precheck) return;
    resolver_.reset(), logging_.reset(), downloadLog_.reset(), receivedLog_.reset(), smtp_.reset();
    web_.reset(), plugins_.reset(), spool_.reset(), download_.reset();
    Log::release();
}

File::~File() = default;

} // namespace Config
