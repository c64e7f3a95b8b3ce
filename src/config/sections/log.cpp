#include "config/sections/log.h"
#include <iostream>
#include <set>
#include <stdexcept>
#include "config/values/proxy.h"
#include "template/internal/syntaxtree.h"

namespace Config {

char const* const sendLogFormat =
    "[{$date}] {$result.state}:{$result.result} {$attempt} <{if $email.envelope}{$email.envelope}{/if}> "
    "<{$email.recipient}> [{$result.from}] [{$result.to}] {$email.tags} {$result.code} {$result.status} "
    "{$result.description}";
char const* const downloadLogFormat = "[{$date}] {$url}";
char const* const receivedLogFormat =
    "[{$date}]{if $json.message_id} {$json.message_id} {/if}<{$json.envelope}> <{$json.recipient}> "
    "[{$json.connection.remote_ip}] [{$json.connection.local_ip}]";
char const* const wwwLogFormat = "{$ip} [{$date}] ({$authentication}) {$request}";

namespace {

// the record files that the logs of this process have claimed
std::set<std::string>& claimed() {
    static std::set<std::string> files;
    return files;
}

std::string read(Proxy const& proxy, std::string const& key, std::string const& fallback) {
    return proxy.get(key.c_str(), fallback);
}

} // namespace

Log::Log(Proxy const& proxy, std::string const& name, char const* format)
    : binLog_(read(proxy, name + "-bin-log", "/var/log/postvane/" + name + ".bin")),
      textLog_(read(proxy, name + "-log", "/var/log/postvane/" + name + ".log")),
      format_([&] {
          std::string text = read(proxy, name + "-log-format", format);
          return Quillet::Buffer(text.data(), text.size());
      }()),
      user_(proxy.get("user")) {
    if (!claimed().insert(binLog_.path()).second) {
        proxy.name(name + "-bin-log");
        throw std::runtime_error("logfile already in use");
    }
    try {
        // the syntax tree holds every compile error that building the template gives
        Quillet::Internal::SyntaxTree tree;
        Quillet::Internal::parse(tree, format_);
    } catch (std::runtime_error const&) {
        std::cerr << name << "-log-format is not a valid QUILLET template" << std::endl;
        proxy.name(name + "-log-format");
        // the record file stays free for a configuration read again
        claimed().erase(binLog_.path());
        throw;
    }
}

void Log::release() { claimed().clear(); }

} // namespace Config
