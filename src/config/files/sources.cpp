#include "config/files/sources.h"
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include "config/files/file.h"
#include "config/values/proxy.h"
#include "config/files/table.h"

namespace Config {

char const* booleans[] = {
    "extract-recipients", "ignore-dot", "disable-crash-report", "disable-crash-post", "paused",
    "list-ips", "repair-database", "purge-database", "notify-cluster", "list-cluster", "loopback",
    "version", "daemon", nullptr};

char const* variables[] = {
    "rabbitmq-address", "rabbitmq-exchange", "rabbitmq-outbox", "rabbitmq-inbox", "rabbitmq-local",
    "rabbitmq-results", "rabbitmq-dsn", "rabbitmq-reports", "rabbitmq-refused", "rabbitmq-success",
    "rabbitmq-failure", "rabbitmq-retry", "rabbitmq-unroutable", "rabbitmq-persistent", "rabbitmq-durable",
    "rabbitmq-lazy", "rabbitmq-consumers", "rabbitmq-publishers", "rabbitmq-encoding", "rabbitmq-qos",
    "rabbitmq-temporary-type",
    "rabbitmq-minqos", "rabbitmq-throttle", "rabbitmq-flush", "rabbitmq-maxpriority", "rabbitmq-declare", "rabbitmq-maxmessagesize",
    "rabbitmq-verify", "cluster-address", "cluster-verify", "cluster-exchange", "cluster-timeout",
    "database", "database-address", "database-ttl", "database-validate", "storage-address",
    "storage-threads", "storage-policy", "storage-ttl", "storage-timeout", "storage-reschedule",
    "max-delivertime", "max-attempts", "retry-interval", "validate-envelope", "validate-recipient",
    "server-id", "www-ip", "www-host", "www-port", "www-secure-port", "www-dir", "www-password",
    "www-auth", "www-certificate", "www-privatekey", "www-ciphers", "www-connections", "www-connections-per-client", "www-log-downloads", "www-url",
    "www-cache-control", "www-management-only", "webpush-whitelist", "render-useragent", "plugin-directory",
    "proxy-server",
    "smtp-auth", "smtp-ip", "smtp-defaultip", "smtp-defaultips", "smtp-default-ips", "smtp-mappable-ips",
    "smtp-unmappable-ips", "smtp-port", "smtp-secure-port", "smtp-range", "smtp-username",
    "smtp-password", "smtp-protection", "smtp-certificate", "smtp-key", "smtp-ciphers", "smtp-privatekey",
    "smtp-maxsize", "smtp-timeout", "smtp-data-timeout", "smtp-max-recipients",
    "smtp-connections-per-client", "smtp-max-received", "smtp-proxy", "smtp-extract", "smtp-connections",
    "smtp-connections-in", "smtp-connections-out", "smtp-connect-rate", "smtp-threads", "smtp-check",
    "smtp-check-timeout", "smtp-auth-results",
    "smtp-validate-address", "application-log", "spamassassin-host", "spamassassin-port",
    "download-bin-log", "download-log", "download-log-format", "received-bin-log", "received-log",
    "received-log-format", "send-bin-log", "send-log", "send-log-format", "www-bin-log", "www-log",
    "www-log-format", "user", "smtp-sink-port", "smtp-sink-address", "smtp-sink-ip", "smtp-sink-username",
    "smtp-sink-password", "smarthost", "smarthost-port", "smarthost-username", "smarthost-password",
    "smarthost-plaintext-auth", "smarthost-unverified-tls",
    "dsn-notify", "dsn-ret", "dsn-advertise", "dns-buffersize", "dns-timeout", "dns-interval",
    "dns-attempts", "dns-capacity", "dns-sockets", "dns-rotate", "dns-min-ttl", "lock", "config-file",
    "envelope", "spool-directory", "spool-fail-directory", "spool-delay", "spool-extract",
    "spool-open-files", "spool-remove", "spool-threads", "download-blacklist", "download-whitelist",
    "download-user-agent", "download-cache", "download-ttl", "download-maxsize", "download-proxy", "render-enabled",
    "message-tracing", "mime-max-parts", "mime-max-fields", "mime-max-message-fields", "mime-max-sections", "template-max-memory", "template-max-steps",
    "template-max-seconds", "cleanup-interval", nullptr};

namespace {

std::string hint(std::string const& text) {
    auto near = nearestSetting(text);
    return near.empty() ? std::string() : "; did you mean '" + near + "'?";
}

// The command line takes whole option names only, each once with its value: the first
// word that is none is named in the error.
void scanCommandLine(int count, std::vector<char const*> const& vector) {
    for (int i = 1; i < count; ++i) {
        std::string word = vector[size_t(i)];
        if (word == "--") return;
        if (word.size() < 2 || word[0] != '-') continue;
        std::string name = word.substr(word[1] == '-' ? 2 : 1);
        auto equals = name.find('=');
        bool valued = equals != std::string::npos;
        if (valued) name.erase(equals);
        Setting const* known = setting(name);
        if (!known)
            throw std::runtime_error("Unknown option " + word.substr(0, valued ? word.find('=') : word.size()) +
                                     hint(name) + " (postvane --help lists every option)");
        if (known->kind == Kind::flag) {
            if (valued) throw std::runtime_error("The option --" + name + " takes no value (postvane --help)");
            continue;
        }
        if (valued) continue;
        if (i + 1 >= count)
            throw std::runtime_error("The option --" + name + " needs a value: " + known->value +
                                     " (postvane --help)");
        ++i;
    }
}

bool folder(std::string const& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Why a named settings file cannot be read, in the system's words.
std::string unreadable(std::string const& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
    if (S_ISDIR(info.st_mode)) return "it is a folder, not a file";
    std::ifstream stream(path);
    if (!stream.is_open()) return std::strerror(errno == 0 ? EACCES : errno);
    return "it cannot be read";
}

} // namespace

void Sources::check(std::string const& path) {
    std::ifstream stream(path);
    std::string line;
    for (int number = 1; std::getline(stream, line); ++number) {
        for (char& c : line) c = c == '\t' ? ' ' : c;
        auto begin = line.find_first_not_of(' ');
        if (begin == std::string::npos || line[begin] == '#' || line[begin] == ';') continue;
        std::string where = path + ":" + std::to_string(number) + ": ";
        auto end = line.find_first_of(" :=", begin);
        std::string key = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        auto mark = end == std::string::npos ? end : line.find_first_not_of(' ', end);
        if (mark == std::string::npos || (line[mark] != ':' && line[mark] != '=')) {
            warnings_.push_back(where + "this line is no setting (name: value), it is ignored" + hint(key));
            continue;
        }
        Setting const* known = setting(key);
        if (!known) {
            warnings_.push_back(where + "unknown setting '" + key + "' is ignored" + hint(key));
            continue;
        }
        if (known->kind != Kind::flag) continue;
        // a flag's value in the file turns it on or off: a word that is neither stops
        auto start = line.find_first_not_of(' ', mark + 1);
        std::string value = start == std::string::npos ? std::string() : line.substr(start);
        value.erase(value.find_last_not_of(" \r") + 1);
        if (auto why = refusal(*known, value))
            throw std::runtime_error(where + "the setting '" + key + "' cannot be \"" + value + "\": " + *why);
    }
}

std::string Sources::defaultPath(char const* program, std::string const& directory, bool* versioned) {
    if (versioned) *versioned = false;
    if (!program) return directory + "/config.txt";
    char const* slash = std::strrchr(program, '/');
    std::string name = slash ? slash + 1 : program;
    if (name == "postvane") return directory + "/config.txt";
    if (versioned) *versioned = true;
    auto dash = name.find('-');
    return directory + "/config" + (dash == std::string::npos ? std::string() : name.substr(dash)) + ".txt";
}

Sources::Sources(int argc, char const* const* argv, Origin const& origin) {
    // the command-line scanner reorders the vector it reads: it gets a copy
    std::vector<char const*> vector;
    for (int i = 0; i < argc && argv; ++i) vector.push_back(argv[i]);
    vector.push_back(nullptr);
    int count = int(vector.size()) - 1;

    path_ = defaultPath(count > 0 ? vector[0] : nullptr, origin.directory, &versioned_);
    options_ = std::make_unique<Tavolen::Toolbox::Options>(variables, booleans);
    char const* prefix = origin.environment.c_str();

    scanCommandLine(count, vector);
    // a first look at the environment and the command line: with config-file given
    // there, the default file is not read
    bool named;
    {
        Tavolen::Toolbox::Options look(variables, booleans);
        look.parseEnv(prefix);
        std::vector<char const*> copy(vector);
        if (count > 0) look.parse(count, copy.data());
        named = look.contains("config-file");
    }
    if (!named && folder(path_))
        throw std::runtime_error("Failed to parse " + path_ + ": it is a folder, not a file");
    if (!named && !options_->parse(path_)) {
        if (::access(path_.c_str(), F_OK) != 0)
            throw std::runtime_error("Failed to parse " + path_ +
                                     ": the file does not exist (name another one with --config-file FILE)");
        throw std::runtime_error("Failed to parse " + path_ + ": " + unreadable(path_));
    }
    if (!named) check(path_);

    options_->parseEnv(prefix);
    if (count > 0 && !options_->parse(count, vector.data()))
        throw std::runtime_error("The command line cannot be read (postvane --help lists every option)");

    if (!options_->contains("config-file")) return;
    path_ = options_->get("config-file");
    if (folder(path_))
        throw std::runtime_error("Unable to load config file " + masked(path_) + ": it is a folder, not a file");
    if (!options_->parse(path_))
        throw std::runtime_error("Unable to load config file " + masked(path_) + ": " + unreadable(path_));
    check(path_);
    // the command line wins over the named file
    if (count > 0) options_->parse(count, vector.data());
}

} // namespace Config
