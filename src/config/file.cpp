#include "config/file.h"
#include "config/proxy.h"

namespace Config {

namespace {

// the flags that each run one command instead of the server
char const* const commands[] = {"extract-recipients", "list-ips", "version", "list-cluster",
                                "repair-database", "purge-database", "notify-cluster"};

} // namespace

File::File(int argc, char const* const* argv, Origin const& origin) {
    Sources sources(argc, argv, origin);
    path_ = sources.path();
    versioned_ = sources.versioned();

    Proxy proxy(&sources.options());
    identifier_ = Identifier(proxy, origin.probe.c_str());

    // the sections read their options inside one wrapper that names the option
    // concerned in every error
    proxy.name("");
    reading(proxy, [&] {
        commandMode_ = proxy.argc() > 0;
        for (char const* flag : commands) commandMode_ = proxy.contains(flag) || commandMode_;
        proxy.name("");
    });
}

File::~File() = default;

} // namespace Config
