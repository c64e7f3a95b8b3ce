#include "config/files/table.h"
#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include "base/toolbox/datasize.h"
#include "base/toolbox/options.h"

namespace Config {

std::vector<SettingGroup> const& settingGroups() {
    static std::vector<SettingGroup> const groups = {
    {"Broker (RabbitMQ)",
     {
      {"rabbitmq-address", Kind::text, "<address>", "the broker: amqp://user:password@host:port/vhost, or amqps://"},
      {"rabbitmq-verify", Kind::boolean, "<true|false>", "on amqps://, the broker's certificate must verify (system trust store)"},
      {"rabbitmq-exchange", Kind::text, "<exchange>", "the exchange the server publishes to", true},
      {"rabbitmq-outbox", Kind::text, "<queue>", "the queue of messages to deliver"},
      {"rabbitmq-inbox", Kind::text, "<queue>", "the queue received mail is published to"},
      {"rabbitmq-local", Kind::text, "<queue>", "the queue for received mail to the local domains (locals table)"},
      {"rabbitmq-dsn", Kind::text, "<queue>", "the queue of delivery status notifications (sent like any message)"},
      {"rabbitmq-results", Kind::text, "<queue>", "the queue of every finished message's document (delivered or failed, with each attempt's result)", true},
      {"rabbitmq-success", Kind::text, "<queue>", "the queue of success documents (a message delivered)", true},
      {"rabbitmq-failure", Kind::text, "<queue>", "the queue of failure documents (a message that has failed for good)", true},
      {"rabbitmq-retry", Kind::text, "<queue>", "the queue of retry documents (an attempt that will be tried again)", true},
      {"rabbitmq-reports", Kind::text, "<queue>", "the queue of received DMARC and feedback reports", true},
      {"rabbitmq-refused", Kind::text, "<queue>", "the queue of received mail refused by the checks or plug-ins", true},
      {"rabbitmq-unroutable", Kind::text, "<queue>", "the queue for messages the exchange could not route", true},
      {"rabbitmq-declare", Kind::boolean, "<true|false>", "declare the queues at start"},
      {"rabbitmq-durable", Kind::boolean, "<true|false>", "declare the queues durable"},
      {"rabbitmq-persistent", Kind::boolean, "<true|false>", "publish persistent messages (they survive a broker restart)"},
      {"rabbitmq-lazy", Kind::boolean, "<true|false>", "declare the queues lazy (not with quorum queues)"},
      {"rabbitmq-temporary-type", Kind::text, "<classic|quorum>", "the type of the temporary queues that hold parked mail"},
      {"rabbitmq-maxpriority", Kind::count, "<number>", "the highest message priority of declared queues (not with quorum queues)"},
      {"rabbitmq-maxmessagesize", Kind::size, "<size>", "the largest message body the broker takes: set it to the broker's max_message_size"},
      {"rabbitmq-qos", Kind::count, "<number>", "the most unacknowledged messages a consumer holds (the prefetch's upper bound)"},
      {"rabbitmq-minqos", Kind::count, "<number>", "the lowest prefetch a consumer keeps while temporary queues take part of it"},
      {"rabbitmq-throttle", Kind::count, "<number>", "published messages awaiting the broker's confirmation per queue (0: no limit)"},
      {"rabbitmq-flush", Kind::count, "<number>", "the prefetch used while messages are moved back from temporary queues"},
      {"rabbitmq-consumers", Kind::count, "<number>", "consumer threads"},
      {"rabbitmq-publishers", Kind::count, "<number>", "publisher threads"},
      {"rabbitmq-encoding", Kind::text, "<identity|gzip>", "the content encoding of published documents: identity or gzip", true},
      {"paused", Kind::flag, "", "flag: accepted and recorded; it changes nothing"},
    }},
    {"Cluster",
     {
      {"cluster-address", Kind::text, "<address>", "the cluster broker, a comma-separated list"},
      {"cluster-exchange", Kind::text, "<exchange>", "the fanout exchange on which the members talk"},
      {"cluster-verify", Kind::boolean, "<true|false>", "whether the cluster broker's TLS certificate must verify"},
      {"cluster-timeout", Kind::count, "<seconds>", "seconds that --list-cluster waits for the members' answers"},
      {"list-cluster", Kind::flag, "", "flag, a command: list the members of the cluster and exit"},
      {"notify-cluster", Kind::flag, "", "flag, a command: tell the members to reload their configuration and exit"},
    }},
    {"Configuration database and stores",
     {
      {"database-address", Kind::text, "<address>", "the configuration database: sqlite:///path/file.db, mysql://... or postgresql://...", true},
      {"database", Kind::text, "<address>", "older name of database-address", true},
      {"database-ttl", Kind::count, "<seconds>", "seconds between reads of the database's changes while running"},
      {"database-validate", Kind::boolean, "<true|false>", "check the database's tables at start and create what is missing"},
      {"repair-database", Kind::flag, "", "flag, a command: bring the database to its schema and repair its rows, then exit"},
      {"purge-database", Kind::flag, "", "flag, a command: drop the tables (every row is lost), then exit"},
      {"storage-address", Kind::text, "<address>", "a store for message bodies", true},
      {"storage-policy", Kind::text, "<none|all|out|in>", "which bodies go to the store: none, all, out, in"},
      {"storage-threads", Kind::count, "<number>", "store connections"},
      {"storage-ttl", Kind::count, "<seconds>", "seconds a stored body is kept"},
      {"storage-timeout", Kind::count, "<seconds>", "seconds a body fetch from the store may take"},
      {"storage-reschedule", Kind::count, "<seconds>", "seconds until a message whose body fetch timed out is tried again"},
    }},
    {"Messages",
     {
      {"max-delivertime", Kind::count, "<seconds>", "seconds a message is tried before it fails (when its document names none)"},
      {"max-attempts", Kind::count, "<number>", "delivery attempts before a message fails, when its document has no maxattempts"},
      {"retry-interval", Kind::text, "<seconds,...>", "seconds before each next attempt, comma-separated (when the document names none)"},
      {"validate-envelope", Kind::text, "<strict|loose>", "\"strict\" checks envelope addresses strictly, any other word loosely"},
      {"validate-recipient", Kind::text, "<strict|loose>", "the same for recipient addresses"},
      {"message-tracing", Kind::boolean, "<true|false>", "give every message a \"trace\" of its way (queues, results) in its documents"},
      {"dsn-notify", Kind::text, "<NEVER|SUCCESS,FAILURE,DELAY>", "the DSN NOTIFY of a message that names none (NEVER, SUCCESS, FAILURE, DELAY)"},
      {"dsn-ret", Kind::text, "<FULL|HDRS>", "the DSN RET of a message that names none (FULL or HDRS)"},
      {"mime-max-parts", Kind::count, "<number>", "MIME parts one message may hold, at every depth"},
      {"mime-max-fields", Kind::count, "<number>", "header fields of one header section (the message's or a part's)"},
      {"mime-max-message-fields", Kind::count, "<number>", "header fields of the whole message, its parts' included"},
      {"mime-max-sections", Kind::count, "<number>", "RFC 2231 sections joined into one parameter value"},
      {"template-max-memory", Kind::size, "<size>", "the most bytes one template run may create besides its output"},
      {"template-max-seconds", Kind::decimal, "<seconds>", "the longest one template run may take (the clock is read every 1024 steps)"},
      {"template-max-steps", Kind::count, "<number>", "the most steps (values made, loop passes, writes) of one run"},
    }},
    {"Sending (SMTP client)",
     {
      {"smtp-default-ips", Kind::text, "<addresses>", "the local addresses that send a message that names none", true},
      {"smtp-defaultips", Kind::text, "<addresses>", "older name of smtp-default-ips", true},
      {"smtp-defaultip", Kind::text, "<addresses>", "older name of smtp-default-ips", true},
      {"smtp-connect-rate", Kind::count, "<number>", "new connections a minute from one sending address to one remote server IP"},
      {"smtp-connections", Kind::count, "<number>", "the most SMTP connections in and out together"},
      {"smtp-connections-out", Kind::count, "<number>", "the most outgoing connections"},
      {"smtp-connections-in", Kind::count, "<number>", "the most incoming connections"},
      {"smarthost", Kind::text, "<address>", "a host every message is relayed through", true},
      {"smarthost-port", Kind::text, "<port>", "the smarthost's port"},
      {"smarthost-username", Kind::text, "<user>", "the smarthost login's user name", true},
      {"smarthost-password", Kind::text, "<password>", "the smarthost login's password", true},
      {"smarthost-plaintext-auth", Kind::boolean, "<true|false>", "lets AUTH PLAIN or LOGIN send the smarthost password without TLS"},
      {"smarthost-unverified-tls", Kind::boolean, "<true|false>", "lets the smarthost login go over TLS whose certificate does not verify"},
      {"smtp-sink-address", Kind::text, "<address>", "debugging: every message goes to this host instead of the recipient domain's hosts", true},
      {"smtp-sink-ip", Kind::text, "<address>", "the sink as an IP address, when smtp-sink-address is empty", true},
      {"smtp-sink-port", Kind::text, "<port>", "the sink's port"},
      {"smtp-sink-username", Kind::text, "<user>", "the sink login's user name", true},
      {"smtp-sink-password", Kind::text, "<password>", "the sink login's password", true},
    }},
    {"Receiving (SMTP server)",
     {
      {"smtp-ip", Kind::text, "<addresses>", "the addresses the SMTP server listens on"},
      {"smtp-port", Kind::text, "<ports>", "plain SMTP ports (a list or range)"},
      {"smtp-secure-port", Kind::text, "<ports>", "ports that start with TLS", true},
      {"smtp-certificate", Kind::text, "<file>", "the SMTP server's certificate file (relative: under /etc/postvane)", true},
      {"smtp-privatekey", Kind::text, "<file>", "the SMTP server's private key file", true},
      {"smtp-key", Kind::text, "<file>", "older name of smtp-privatekey", true},
      {"smtp-ciphers", Kind::text, "<ciphers>", "the TLS cipher list of the listeners", true},
      {"smtp-range", Kind::text, "<ranges>", "the client addresses that may connect", true},
      {"smtp-proxy", Kind::text, "<ranges>", "client addresses whose connections begin with a PROXY header", true},
      {"smtp-auth", Kind::text, "<address>", "the login back end of SMTP AUTH", true},
      {"smtp-username", Kind::text, "<user>", "without smtp-auth: the one user that may log on (with smtp-password)", true},
      {"smtp-password", Kind::text, "<password>", "that user's password", true},
      {"smtp-protection", Kind::boolean, "<true|false>", "track client addresses that fail to log on (with smtp-auth set)"},
      {"smtp-threads", Kind::count, "<number>", "SMTP worker threads (each with its loop, sending and receiving)"},
      {"smtp-maxsize", Kind::size, "<size>", "the largest message the SMTP server takes (a declared SIZE= above it is refused)"},
      {"smtp-timeout", Kind::count, "<seconds>", "seconds a client has for each command line"},
      {"smtp-data-timeout", Kind::count, "<seconds>", "seconds for the whole DATA phase of one message, from the 354 to the end line"},
      {"smtp-max-recipients", Kind::count, "<number>", "accepted recipients per transaction"},
      {"smtp-connections-per-client", Kind::count, "<number>", "sessions at once from one client, an IPv4 address or an IPv6 /64 (0: no limit)"},
      {"smtp-max-received", Kind::count, "<number>", "Received fields a message may carry"},
      {"smtp-check", Kind::text, "<spf,dkim,dmarc,arc,spam>", "checks of received mail, comma-separated: spf, dkim, dmarc, arc, spam", true},
      {"smtp-check-timeout", Kind::count, "<seconds>", "seconds the SPF, DKIM, ARC, DMARC and spam checks of one message may take"},
      {"smtp-auth-results", Kind::text, "<local|nonlocal|yes>", "add an Authentication-Results field to received mail: local, nonlocal or yes", true},
      {"smtp-extract", Kind::boolean, "<true|false>", "apply the x-pv- header lines of mail from logged-on clients"},
      {"smtp-validate-address", Kind::text, "<strict|loose>", "\"strict\" checks addresses of MAIL FROM and RCPT TO strictly"},
      {"smtp-mappable-ips", Kind::text, "<addresses>", "with smtp-default-ips set: clients whose relayed mail keeps its local address"},
      {"smtp-unmappable-ips", Kind::text, "<addresses>", "clients whose relayed mail is sent from smtp-default-ips"},
      {"dsn-advertise", Kind::boolean, "<true|false>", "offer the DSN extension"},
      {"spamassassin-host", Kind::text, "<host>", "the spam daemon of the spam check", true},
      {"spamassassin-port", Kind::text, "<port>", "the spam daemon's port"},
      {"plugin-directory", Kind::text, "<folder>", "a folder of plug-ins that take part in receiving", true},
    }},
    {"Pickup directory",
     {
      {"spool-directory", Kind::text, "<folder>", "a pickup folder: each file closed after writing is published like received mail", true},
      {"spool-fail-directory", Kind::text, "<folder>", "where files that could not be published are moved", true},
      {"spool-delay", Kind::decimal, "<seconds>", "seconds a new file waits before it is opened"},
      {"spool-remove", Kind::boolean, "<true|false>", "remove a file once published"},
      {"spool-extract", Kind::boolean, "<true|false>", "read recipients and settings from each file's header fields"},
      {"spool-open-files", Kind::count, "<number>", "files loaded or processed at once"},
      {"spool-threads", Kind::count, "<number>", "threads of the pickup"},
    }},
    {"Management web server",
     {
      {"www-ip", Kind::text, "<addresses>", "where the management web server listens (every server starts it)"},
      {"www-port", Kind::text, "<ports>", "the management web server's plain HTTP ports", true},
      {"www-secure-port", Kind::text, "<ports>", "HTTPS ports", true},
      {"www-certificate", Kind::text, "<file>", "the HTTPS certificate file (relative: under /etc/postvane)", true},
      {"www-privatekey", Kind::text, "<file>", "the HTTPS private key file", true},
      {"www-ciphers", Kind::text, "<ciphers>", "the TLS cipher list of the listeners", true},
      {"www-dir", Kind::text, "<folder>", "the folder of the page and its files"},
      {"www-url", Kind::text, "<address>", "the interface's public address (cluster members link to it", true},
      {"www-host", Kind::text, "<host>", "the host name of the made-up www-url", true},
      {"www-auth", Kind::text, "<address>", "the login back end (ldap://, ldaps://, radius://…, hardcoded://user:password)", true},
      {"www-password", Kind::text, "<password>", "without www-auth, the password of the one user \"postvane\"", true},
      {"www-connections", Kind::count, "<number>", "connections at once"},
      {"www-connections-per-client", Kind::count, "<number>", "HTTP connections at once from one client address (0: no limit)"},
      {"www-log-downloads", Kind::count, "<number>", "downloads of past delivery attempts (\"/logfile\") at once"},
      {"www-cache-control", Kind::text, "<header value>", "a Cache-Control header added to the files of www-dir", true},
      {"www-management-only", Kind::boolean, "<true|false>", "refuse the WebSocket endpoints (live monitors, log streams and downloads)"},
      {"render-enabled", Kind::boolean, "<true|false>", "show rendered copies of messages in the interface"},
      {"render-useragent", Kind::text, "<text>", "the user agent of rendered copies (a convenience, not a security boundary)", true},
      {"webpush-whitelist", Kind::text, "<ranges>", "address ranges that web-push notifications may reach although they are local", true},
    }},
    {"Downloads (resources that documents name)",
     {
      {"download-cache", Kind::text, "<address>", "a store for downloaded resources", true},
      {"download-ttl", Kind::count, "<seconds>", "seconds a download is kept"},
      {"download-maxsize", Kind::count, "<number>", "bytes one download may have"},
      {"download-user-agent", Kind::text, "<text>", "the User-Agent of downloads"},
      {"download-blacklist", Kind::text, "<ranges>", "addresses downloads may not reach", true},
      {"download-whitelist", Kind::text, "<ranges>", "addresses downloads may reach", true},
      {"download-proxy", Kind::text, "<address>", "the proxy of downloads", true},
      {"proxy-server", Kind::text, "<address>", "the proxy of outgoing HTTP", true},
    }},
    {"DNS resolver",
     {
      {"dns-timeout", Kind::decimal, "<seconds>", "seconds after which a lookup fails"},
      {"dns-interval", Kind::decimal, "<seconds>", "seconds between the attempts of one lookup"},
      {"dns-attempts", Kind::count, "<number>", "attempts per lookup"},
      {"dns-capacity", Kind::count, "<number>", "lookups in flight"},
      {"dns-sockets", Kind::count, "<number>", "sockets the resolver sends over"},
      {"dns-rotate", Kind::boolean, "<true|false>", "take the name servers in turn"},
      {"dns-buffersize", Kind::size, "<size>", "each socket's receive buffer"},
      {"dns-min-ttl", Kind::count, "<seconds>", "the shortest time (seconds) an answer is kept"},
    }},
    {"Logs",
     {
      {"application-log", Kind::text, "<targets>", "the process log's targets: stdout, stderr, syslog and file paths, comma-separated"},
      {"send-bin-log", Kind::text, "<file>", "every delivery attempt, as records"},
      {"send-log", Kind::text, "<file>", "every delivery attempt, one line each"},
      {"send-log-format", Kind::text, "<template>", "the line template"},
      {"received-bin-log", Kind::text, "<file>", "every received message, as records"},
      {"received-log", Kind::text, "<file>", "every received message, one line each"},
      {"received-log-format", Kind::text, "<template>", "the line template"},
      {"download-bin-log", Kind::text, "<file>", "every download, as records"},
      {"download-log", Kind::text, "<file>", "every download, one line each"},
      {"download-log-format", Kind::text, "<template>", "the line template"},
      {"www-bin-log", Kind::text, "<file>", "every request to the management interface, as records"},
      {"www-log", Kind::text, "<file>", "the same, one line each"},
      {"www-log-format", Kind::text, "<template>", "the line template"},
    }},
    {"Process and command line",
     {
      {"config-file", Kind::text, "<file>", "the settings file"},
      {"user", Kind::text, "<user>", "the user the server runs as", true},
      {"lock", Kind::text, "<file>", "the pid lock file"},
      {"daemon", Kind::flag, "", "flag: run in the background"},
      {"server-id", Kind::count, "<number>", "this server's number among others on one database", true},
      {"loopback", Kind::flag, "", "flag: keep 127.0.0.1 and ::1 among the host's sending addresses"},
      {"cleanup-interval", Kind::count, "<seconds>", "seconds from the end of one cleanup pass of the delivery state to the next"},
      {"disable-crash-report", Kind::flag, "", "flag: write no crash report"},
      {"disable-crash-post", Kind::flag, "", "flag: send no crash report"},
      {"version", Kind::flag, "", "flag, a command: print the version and exit"},
      {"list-ips", Kind::flag, "", "flag, a command: check the settings, list the addresses a start sends from and exit"},
      {"envelope", Kind::text, "<address>", "command-line injection: the envelope address of the message read from standard input", true},
      {"extract-recipients", Kind::flag, "", "flag: also send to the To, Cc and Bcc addresses of that message"},
      {"ignore-dot", Kind::flag, "", "flag: a line with a single \".\" does not end that message"},
    }},
    };
    return groups;
}

Setting const* setting(std::string const& name) {
    static std::map<std::string, Setting const*> const index = [] {
        std::map<std::string, Setting const*> result;
        for (auto const& group : settingGroups())
            for (auto const& entry : group.settings) result.emplace(entry.name, &entry);
        return result;
    }();
    auto found = index.find(name);
    return found == index.end() ? nullptr : found->second;
}

namespace {

// the letters to insert, delete or change to make one text of the other
std::size_t distance(std::string const& a, std::string const& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

bool digits(std::string const& text, std::size_t from, std::size_t to) {
    if (from >= to) return false;
    for (std::size_t i = from; i < to; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// digits with at most one decimal point among or after them
bool decimal(std::string const& text, std::size_t from, std::size_t to) {
    auto point = text.find('.', from);
    if (point == std::string::npos || point >= to) return digits(text, from, to);
    return digits(text, from, point) && (point + 1 == to || digits(text, point + 1, to));
}

// a bound as the documentation writes it (0.001, 300)
std::string shown(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

} // namespace

std::string nearestSetting(std::string const& text) {
    std::string best;
    std::size_t least = 0;
    for (auto const& group : settingGroups()) {
        for (auto const& entry : group.settings) {
            std::size_t d = distance(text, entry.name);
            if (best.empty() || d < least) best = entry.name, least = d;
        }
    }
    // a name that shares less than half of its letters is no hint
    return least * 2 <= std::max<std::size_t>(text.size(), 4) ? best : std::string();
}

std::pair<unsigned long long, unsigned long long> range(Setting const& setting) {
    constexpr unsigned long long most = 2147483647ULL;
    // what the readers of these hold, and the bounds docs/settings.md gives them; every
    // other count is read as a 32-bit number
    static std::map<std::string, std::pair<unsigned long long, unsigned long long>> const ranges = {
        {"server-id", {0, 4294967295ULL}},
        {"rabbitmq-maxpriority", {0, 255}},
        // a prefetch is a 16-bit number of the protocol
        {"rabbitmq-qos", {1, 65535}},
        {"rabbitmq-minqos", {1, 65535}},
        {"rabbitmq-flush", {0, 65535}},
        {"cluster-timeout", {0, 60}},
        // threads: far more than the cores of any host, far less than the system lets
        // one process start
        {"smtp-threads", {0, 1024}},
        {"rabbitmq-consumers", {0, 1024}},
        {"rabbitmq-publishers", {0, 1024}},
        {"storage-threads", {0, 1024}},
        {"spool-threads", {0, 1024}},
        {"mime-max-parts", {1, most}},
        {"mime-max-fields", {1, most}},
        {"mime-max-message-fields", {1, most}},
        {"mime-max-sections", {1, most}},
        {"template-max-steps", {1, most}},
        {"smtp-connect-rate", {0, 100000}},
        {"smtp-max-recipients", {1, most}},
        {"smtp-max-received", {1, most}},
        {"smtp-check-timeout", {1, 3600}},
        {"dns-attempts", {1, 50}},
        {"dns-capacity", {1, 5000}},
        {"cleanup-interval", {1, 3600}},
    };
    auto found = ranges.find(setting.name);
    return found == ranges.end() ? std::pair<unsigned long long, unsigned long long>{0, most} : found->second;
}

std::optional<std::pair<double, double>> decimals(Setting const& setting) {
    static std::map<std::string, std::pair<double, double>> const ranges = {
        {"template-max-seconds", {0.001, 86400}},
        {"dns-timeout", {0.1, 300}},
        {"dns-interval", {0.1, 60}},
    };
    auto found = ranges.find(setting.name);
    if (found == ranges.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> refusal(Setting const& setting, std::string const& text) {
    bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
    if (blank && setting.kind != Kind::flag && setting.kind != Kind::boolean) {
        if (setting.empty) return std::nullopt;
        return std::string("it takes ") + setting.value + " (leave the setting out for its default)";
    }
    switch (setting.kind) {
    case Kind::text:
        return std::nullopt;
    case Kind::flag:
    case Kind::boolean:
        if (Tavolen::Toolbox::truth(text)) return std::nullopt;
        return std::string("it takes ") + Tavolen::Toolbox::truthWords;
    case Kind::count: {
        auto [low, high] = range(setting);
        std::string bounds = "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
        if (!digits(text, 0, text.size())) return "it takes " + bounds;
        auto first = text.find_first_not_of('0');
        std::string significant = first == std::string::npos ? "0" : text.substr(first);
        if (significant.size() > 19 || std::strtoull(significant.c_str(), nullptr, 10) > high ||
            std::strtoull(significant.c_str(), nullptr, 10) < low)
            return "it takes " + bounds;
        return std::nullopt;
    }
    case Kind::decimal: {
        auto bounds = decimals(setting);
        std::string takes = bounds ? "it takes a number from " + shown(bounds->first) + " to " + shown(bounds->second) +
                                         " (decimals with a point)"
                                   : std::string("it takes a number, 0 or more (decimals with a point)");
        if (!decimal(text, 0, text.size())) return takes;
        double value = std::strtod(text.c_str(), nullptr);
        if (bounds && (value < bounds->first || value > bounds->second)) return takes;
        return std::nullopt;
    }
    case Kind::size: {
        std::size_t end = 0;
        while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
        std::size_t unit = end;
        while (unit < text.size() && text[unit] == ' ') ++unit;
        std::string word = text.substr(unit);
        bool known = word.empty();
        for (char const* name : {"b", "bytes", "kb", "mb", "gb", "tb"})
            known = known || strcasecmp(word.c_str(), name) == 0;
        if (!decimal(text, 0, end) || !known)
            return std::string("it takes a size: a number of bytes, or a number with KB, MB, GB or TB (100MB)");
        // the receive buffer of a socket is a 32-bit number
        if (std::string(setting.name) == "dns-buffersize" && Tavolen::Toolbox::DataSize(text).size > 2147483647ULL)
            return std::string("it takes a size up to 2GB less one byte (2147483647)");
        // the SMTP server holds a message up to this size: there is none without a limit
        // (0 was advertised as "SIZE 0", no limit, and refused every message)
        if (std::string(setting.name) == "smtp-maxsize" && Tavolen::Toolbox::DataSize(text).size == 0)
            return std::string("it takes a size of 1 byte or more (a message is held up to it: there is no size "
                               "without a limit)");
        return std::nullopt;
    }
    }
    return std::nullopt;
}

} // namespace Config
