/*
 * Merges settings from a text file, the environment and the command line into one option set,
 * where a later source replaces an earlier one. The command line is scanned before any file is
 * opened, but its values are applied after the default file and the environment. A file named by
 * config-file is read after those, and the command line is then applied once more on top of it.
 * Command-line errors and files that cannot be opened throw at once, while bad lines and variables
 * are gathered in mistakes_ and warnings_ so that one run reports them together. Values pass
 * through apply, which also keeps track of where each came from, for error texts.
 */
#include "config/files/sources.h"
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include "base/toolbox/configfile.h"
#include "config/files/file.h"
#include "config/values/proxy.h"
#include "config/files/table.h"

namespace Config {

// The closing nullptr marks the end, as Options gets no length. A name here needs Kind::flag in
// the settings table as well, because apply decides by that table whether to call flag or supply.
char const* booleans[] = {
    "extract-recipients", "ignore-dot", "disable-crash-report", "disable-crash-post", "paused",
    "list-ips", "repair-database", "purge-database", "notify-cluster", "list-cluster", "loopback",
    "version", "daemon", nullptr};

// These names take a value, and the list ends in nullptr like the one before it. config-file is
// among them so that the constructor can look it up in the option set, whichever source gave it.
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

// The result is empty when no name is near, so callers append it without a test; otherwise it
// starts with "; " to continue their sentence.
std::string hint(std::string const& text) {
    auto near = nearestSetting(text);
    return near.empty() ? std::string() : "; did you mean '" + near + "'?";
}

// An unknown name counts as no flag.
bool isFlag(std::string const& name) {
    Setting const* known = setting(name);
    return known && known->kind == Kind::flag;
}

// whether a word of the command line names an option (with two dashes), as the value
// forgotten before it shows
bool namesOption(std::string const& word) {
    // At least one character must follow the dashes, so a bare "--" names no option.
    if (word.size() < 3 || word.compare(0, 2, "--") != 0) return false;
    // For "--www-port=80" the "=" is at index 10, so 10 - 2 = 8 characters are looked up:
    // "www-port". Words with dashes that name no known setting stay usable as values.
    return setting(word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2)) !=
           nullptr;
}

} // namespace

FlagWord flagWord(char const* word) {
    if (!word) return FlagWord::other;
    std::string text = word;
    if (auto on = Tavolen::Toolbox::truth(text)) return *on ? FlagWord::on : FlagWord::off;
    // neither an option nor a recipient (which has an "@")
    if ((text.empty() || text[0] != '-') && text.find('@') == std::string::npos) return FlagWord::mistaken;
    return FlagWord::other;
}

// The command line takes whole option names only, each with two dashes and its value
// after "=" or as the next word; a flag alone, or with one of the words of truth. The
// first word that is none is named in the error.
Sources::CommandLine Sources::scan(int count, std::vector<char const*> const& vector) {
    // Only collects: nothing reaches options_ here, and the pairs keep the order in which they
    // were given.
    CommandLine result;
    bool options = true;
    for (int i = 1; i < count; ++i) {
        std::string word = vector[size_t(i)];
        // A lone "-" and an empty word are plain arguments too, and after "--" even "--daemon" is
        // one.
        if (!options || word.size() < 2 || word[0] != '-') {
            result.arguments.push_back(word);
            continue;
        }
        if (word == "--") {
            options = false;
            continue;
        }
        if (word[1] != '-') {
            // For "-www-port=80" the "=" is at index 9, so 9 - 1 = 8 characters after the dash
            // make the name, and the error can offer "--www-port".
            std::string name = word.substr(1, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 1);
            throw std::runtime_error("Unknown option " + word.substr(0, word.find('=')) + ": options begin with two dashes" +
                                     (setting(name) ? " (--" + name + ")" : hint(name)) +
                                     " (postvane --help lists every option)");
        }
        std::string name = word.substr(2);
        auto equals = name.find('=');
        // Kept apart from the value itself, so that "--www-dir=" means an empty value and does not
        // take the next word.
        bool valued = equals != std::string::npos;
        // The split is at the first "=", so "--www-url=a=b" has the value "a=b". The value must be
        // copied out before the erase below cuts it off the name.
        std::string value = valued ? name.substr(equals + 1) : std::string();
        if (valued) name.erase(equals);
        Setting const* known = setting(name);
        if (!known)
            throw std::runtime_error("Unknown option --" + name + hint(name) + " (postvane --help lists every option)");
        if (known->kind == Kind::flag) {
            // "--daemon", "--daemon=no", "--daemon no"
            FlagWord next = !valued && i + 1 < count ? flagWord(vector[size_t(i + 1)]) : FlagWord::other;
            if (next == FlagWord::on || next == FlagWord::off) {
                // Advancing i consumes the word; otherwise the next turn would take "no" in
                // "--daemon no" for a recipient.
                value = vector[size_t(++i)];
                valued = true;
            } else if (next == FlagWord::mistaken) {
                // a word meant as the flag's ("--loopback maybe"), not a recipient
                value = vector[size_t(i + 1)];
                // i stays where it is, since this word has already failed the truth test and the
                // check below throws.
                valued = true;
            }
            if (valued && !Tavolen::Toolbox::truth(value))
                throw std::runtime_error("The option --" + name + " cannot be \"" + value + "\": it takes " +
                                         Tavolen::Toolbox::truthWords + ", or nothing for on (postvane --help)");
            // A bare flag is stored as "true", so flags and valued options can share one list and
            // be applied alike.
            result.given.emplace_back(name, valued ? value : "true");
            continue;
        }
        if (!valued) {
            if (i + 1 >= count)
                throw std::runtime_error("The option --" + name + " needs a value: " + known->value + " (postvane --help)");
            value = vector[size_t(++i)];
            // Only a value given as the next word is tested. The form with "=" skips this block,
            // so "--www-dir=--daemon" takes "--daemon" as the value.
            if (namesOption(value))
                throw std::runtime_error("The option --" + name + " needs a value: " + known->value + ", and " + value +
                                         " is the next option (postvane --help)");
        }
        result.given.emplace_back(name, value);
    }
    // one settings file is read: a second one would be dropped without a word
    std::vector<std::string> files;
    for (auto const& [name, value] : result.given)
        if (name == "config-file") files.push_back(value);
    // Occurrences are counted, not different paths: naming the same file twice is refused as well.
    if (files.size() > 1)
        throw std::runtime_error("The option --config-file is given " + std::to_string(files.size()) + " times (" +
                                 masked(files[0]) + ", " + masked(files[1]) +
                                 (files.size() > 2 ? ", ..." : "") + "): one settings file is read, name one");
    return result;
}

namespace {

// A path that does not exist also gives false, so callers test for a missing file separately. stat
// follows links, so a link to a folder counts as one.
bool folder(std::string const& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Why a named settings file cannot be read, in the system's words.
std::string unreadable(std::string const& path) {
    // stat goes first because its errno tells a missing file from a forbidden path, and because a
    // folder needs words of its own.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
    if (S_ISDIR(info.st_mode)) return "it is a folder, not a file";
    std::ifstream stream(path);
    // The C++ standard does not oblige a stream to set errno. With errno at 0 the text would speak
    // of success, so "permission denied" stands in.
    if (!stream.is_open()) return std::strerror(errno == 0 ? EACCES : errno);
    return "it cannot be read";
}

// the command that destroys data is never taken from a file or the environment
char const* const commandLineOnly = "purge-database";

std::string const byteOrderMark = "\xEF\xBB\xBF";

// whether a value of the settings file begins with a "#" or holds one after a blank or
// a tab (what a comment after the value looks like)
bool commented(std::string const& value) {
    // Each "#" is looked at in turn: "a#b" is a plain value, "a #b" is not, and "a#b #c" is caught
    // at its second "#".
    for (auto at = value.find('#'); at != std::string::npos; at = value.find('#', at + 1))
        if (at == 0 || value[at - 1] == ' ' || value[at - 1] == '\t') return true;
    return false;
}

} // namespace

// Stores one value and its origin together. An empty from stands for a settings file.
void Sources::apply(std::string const& name, std::string const& value, std::string from) {
    if (isFlag(name)) options_->flag(name, value);
    else options_->supply(name, value);
    // The erase matters when a named file replaces a value from the environment: a leftover entry
    // would make later errors blame the variable.
    if (from.empty()) origins_.erase(name);
    else origins_[name] = std::move(from);
}

// A name without an entry is described as a config file option, which also covers one that no
// source has set.
std::string Sources::origin(std::string const& name) const {
    auto found = origins_.find(name);
    return found == origins_.end() ? "config file option '" + name + "'" : found->second;
}

// Reads one settings file and applies its good lines as it goes. Ignored lines become warnings and
// leave the start possible; refused ones become mistakes, which File throws once it has read the
// rest. Only a file that does not open throws here. The order of the tests counts: each one ends
// the turn for a bad line, so apply sees only lines that passed them all.
void Sources::check(std::string const& path) {
    std::ifstream stream(path);
    if (!stream.is_open())
        throw std::runtime_error("Unable to load config file " + masked(path) + ": " + unreadable(path));
    std::string text;
    // the line that set each name first, for a second one
    std::map<std::string, int> first;
    // the first setting that holds a password
    std::string secret;
    for (int number = 1; std::getline(stream, text); ++number) {
        auto line = Tavolen::Toolbox::ConfigFile::split(std::move(text), number == 1);
        if (line.kind == Tavolen::Toolbox::ConfigLine::blank) continue;
        std::string where = path + ":" + std::to_string(number) + ": ";
        // a byte-order mark is read only before the first line: one further down (two
        // files put together) is an invisible part of the name, said as what it is
        if (line.key.compare(0, byteOrderMark.size(), byteOrderMark) == 0) {
            // This comes before the malformed and unknown tests, whose messages would print a name
            // that looks right on the screen. The name without its mark decides between the advice
            // to remove it and a spelling hint.
            std::string name = line.key.substr(byteOrderMark.size());
            warnings_.push_back(where + "the line begins with a byte-order mark (the bytes EF BB BF, which editors do "
                                        "not show), read only before the first line of a file: the line is ignored" +
                                (setting(name) && line.kind == Tavolen::Toolbox::ConfigLine::setting
                                     ? "; remove the mark to set '" + name + "'"
                                     : hint(name)));
            continue;
        }
        if (line.kind == Tavolen::Toolbox::ConfigLine::malformed) {
            warnings_.push_back(where + "this line is no setting (name: value), it is ignored" + hint(line.key));
            continue;
        }
        Setting const* known = setting(line.key);
        if (!known) {
            warnings_.push_back(where + "unknown setting '" + line.key + "' is ignored" + hint(line.key));
            continue;
        }
        // "name: value # what it is": a comment is a line of its own. Taken whole, the
        // text after the value would become part of it (a queue's name, a password), and
        // cut off, a value that holds " #" would change: neither without a word
        if (commented(line.value)) {
            mistakes_.push_back(where + "the value of '" + line.key +
                                "' begins with \"#\" or holds one after a blank: a comment after a value is not read "
                                "as one, and the line is not taken; put the comment on a line of its own (a value "
                                "with \" #\" in it goes in the environment or on the command line, where it is taken "
                                "whole)");
            continue;
        }
        auto [earlier, fresh] = first.emplace(line.key, number);
        if (!fresh)
            warnings_.push_back(where + "'" + line.key + "' is set again (first on line " +
                                std::to_string(earlier->second) + "): line " + std::to_string(number) + " is taken");
        if (line.key == commandLineOnly) {
            mistakes_.push_back(where + "'" + line.key + "' is taken from the command line only (--" + line.key +
                                "): it drops every table; remove the line");
            continue;
        }
        // Flags have to be checked here, because the loop in File that tests values against their
        // settings passes flags over. Other kinds are left to that loop, which sees only the value
        // that won.
        if (known->kind == Kind::flag) {
            // a flag's value in the file turns it on or off: a word that is neither stops
            if (auto why = refusal(*known, line.value)) {
                mistakes_.push_back(where + "the setting '" + line.key + "' cannot be \"" + line.value + "\": " + *why);
                continue;
            }
        }
        // Two signs mark a secret: "password" in the name, or a value that masked would alter.
        // Only the first such setting is remembered, as one name is enough for the warning, and an
        // empty value does not count.
        bool password = line.key.find("password") != std::string::npos;
        if (secret.empty() && !line.value.empty() && (password || masked(line.value) != line.value))
            secret = line.key;
        // a value's blanks at its end are not read: a password may have meant them
        if (password && line.trimmed)
            warnings_.push_back(where + "the blanks after the value of '" + line.key +
                                "' are not part of it (a password that ends in a blank goes in the environment or "
                                "on the command line, where it is taken whole)");
        apply(line.key, line.value);
    }
    struct stat info;
    // Only the read bit for others is tested: mode 0644 has it and is reported, 0640 does not. If
    // stat fails, the warning is left out.
    if (!secret.empty() && ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IROTH)) {
        char mode[8];
        // Masking with 07777 drops the file type bits, so 0100644 prints as "0644". At most four
        // octal digits and the closing null are written, which fit in the eight bytes.
        std::snprintf(mode, sizeof mode, "%04o", unsigned(info.st_mode & 07777));
        exposed_.push_back(path + ": holds a password (" + secret + ") and every user of this host may read it (mode " +
                            mode + "): make it readable by the server's group only (chown root:postvane " + path +
                            "; chmod 0640 " + path + ")");
    }
}

// Goes through the known settings and asks for each one's variable, so a misspelt variable is
// never noticed. Refused variables are skipped after their mistake is noted, and the rest are
// still read.
void Sources::environment(std::string const& prefix) {
    for (auto const& group : settingGroups()) {
        for (auto const& entry : group.settings) {
            std::string variable = prefix + "_" + entry.name;
            // With the prefix POSTVANE, "www-port" becomes POSTVANE_WWW_PORT. The cast is needed
            // because toupper is undefined for negative values, which a plain char can hold.
            for (char& c : variable) c = c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(c)));
            char const* text = std::getenv(variable.c_str());
            // Null means unset. A variable that is set but empty goes on and counts as an empty
            // value.
            if (!text) continue;
            if (entry.name == std::string(commandLineOnly)) {
                mistakes_.push_back("The environment variable " + variable + " is not taken: '" + entry.name +
                                    "' is taken from the command line only (--" + entry.name + "); unset it");
                continue;
            }
            if (entry.kind == Kind::flag) {
                // As with flags in a file, this is where a flag's word is checked, since File does
                // not test it later.
                if (auto why = refusal(entry, text)) {
                    mistakes_.push_back("The environment variable " + variable + " cannot be \"" + text + "\": " + *why);
                    continue;
                }
            }
            apply(entry.name, text, "environment variable " + variable);
        }
    }
}

// Derives the default file from the program's name, cut after its last "/". "/usr/sbin/postvane"
// gives config.txt, "postvane-2-test" gives config-2-test.txt, cut at the first dash. A name
// without a dash, such as "mailer", falls back to config.txt but still sets versioned. versioned
// may be null when the caller does not need it.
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
    // A copy of argv with its own closing nullptr, which count leaves out. A null argv gives a
    // count of 0, and then no program name is used.
    std::vector<char const*> vector;
    for (int i = 0; i < argc && argv; ++i) vector.push_back(argv[i]);
    vector.push_back(nullptr);
    int count = int(vector.size()) - 1;

    path_ = defaultPath(count > 0 ? vector[0] : nullptr, origin.directory, &versioned_);
    options_ = std::make_unique<Tavolen::Toolbox::Options>(variables, booleans);
    std::string prefix = origin.environment;

    // Scanned before any file or variable is read, so a bad command line is reported alone.
    CommandLine line = scan(count, vector);
    auto commandLine = [&] {
        for (auto const& [name, value] : line.given) apply(name, value, "command-line option --" + name);
    };
    // with config-file given in the environment or on the command line, the default
    // file is not read
    std::string variable = prefix + "_CONFIG_FILE";
    // Being set is enough, even to an empty value: the default file is then left unread.
    bool named = std::getenv(variable.c_str()) != nullptr;
    for (auto const& given : line.given) named = named || given.first == "config-file";
    // Tested by itself because Linux lets a folder be opened for reading, so the stream test below
    // would not notice it.
    if (!named && folder(path_))
        throw std::runtime_error("Failed to parse " + path_ + ": it is a folder, not a file");
    if (!named) {
        if (::access(path_.c_str(), F_OK) != 0)
            throw std::runtime_error("Failed to parse " + path_ +
                                     ": the file does not exist (name another one with --config-file FILE)");
        // Opened once just for this wording; check opens the file again and would report a failure
        // as "Unable to load config file".
        std::ifstream stream(path_);
        if (!stream.is_open()) throw std::runtime_error("Failed to parse " + path_ + ": " + unreadable(path_));
        check(path_);
    }
    // Runs after the default file so that variables replace its values.
    environment(prefix);
    // Must come before config-file is looked up below, because the name may stand on the command
    // line and then replaces the one from the environment.
    commandLine();
    // Kept out of the commandLine lambda, which can run twice, so each argument is handed over
    // once.
    for (auto const& argument : line.arguments) options_->argument(argument);

    // The name can also come from the default file itself; both files are then read, the named one
    // on top. A config-file line inside the named file is not followed.
    if (!options_->contains("config-file")) return;
    path_ = options_->get("config-file");
    if (folder(path_))
        throw std::runtime_error("Unable to load config file " + masked(path_) + ": it is a folder, not a file");
    // The environment has already been applied, so values in the named file replace those of
    // variables.
    check(path_);
    // the command line wins over the named file
    commandLine();
}

} // namespace Config
