#include <initializer_list>
#include "config/file.h"

namespace Config {

namespace {

struct Group {
    char const* title;
    std::initializer_list<char const*> lines;
};

} // namespace

std::string File::usage() {
    static Group const groups[] = {
        {"Options to connect to RabbitMQ to load messages",
         {"--rabbitmq-address <address>", "--rabbitmq-verify <true|false>", "--rabbitmq-exchange <exchange>",
          "--rabbitmq-outbox <queue>", "--rabbitmq-results <queue>", "--rabbitmq-dsn <queue>",
          "--rabbitmq-reports <queue>", "--rabbitmq-refused <queue>", "--rabbitmq-success <queue>",
          "--rabbitmq-failure <queue>", "--rabbitmq-retry <queue>", "--rabbitmq-inbox <queue>",
          "--rabbitmq-local <queue>", "--rabbitmq-unroutable <queue>", "--rabbitmq-declare <true|false>",
          "--rabbitmq-durable <true|false>", "--rabbitmq-persistent <true|false>",
          "--rabbitmq-lazy <true|false>", "--rabbitmq-temporary-type <classic|quorum>",
          "--rabbitmq-consumers <threadscount>",
          "--rabbitmq-publishers <threadscount>", "--rabbitmq-encoding <encoding>",
          "--rabbitmq-qos <maxmessages>", "--rabbitmq-throttle <throttle>", "--rabbitmq-minqos <minmessages>",
          "--rabbitmq-flush <maxmessages>", "--rabbitmq-maxpriority <maxpriority>",
          "--rabbitmq-maxmessagesize <size>"}},
        {"Options to connect to RabbitMQ to share cluster data",
         {"--cluster-address <address>", "--cluster-verify <true|false>", "--cluster-exchange <exchange>",
          "--cluster-timeout <seconds>"}},
        {"Options to connect to a database with runtime configuration settings",
         {"--database-address <address>", "--database-validate <true|false>", "--database-ttl <seconds>"}},
        {"Options to connect to a external storage with message bodies",
         {"--storage-address <address>", "--storage-threads <threads>", "--storage-policy <policy>",
          "--storage-ttl <seconds>", "--storage-timeout <seconds>", "--storage-reschedule <seconds>"}},
        {"Default options for emails",
         {"--retry-interval <interval1>,<interval2>...",
          "--validate-envelope <strict|loose> --validate-recipient <strict|loose>",
          "--max-attempts <max number of delivery attempts>", "--max-delivertime <seconds from now>",
          "--message-tracing <true|false>", "--mime-max-parts <count>", "--mime-max-fields <count>",
          "--mime-max-message-fields <count>", "--mime-max-sections <count>", "--template-max-memory <size>", "--template-max-steps <count>",
          "--template-max-seconds <seconds>"}},
        {"Options for the internal web server",
         {"--www-dir <directory>", "--www-ip <ip>", "--www-host <hostname>", "--www-port <port>",
          "--www-secure-port <port>", "--www-connections <count>",
          "--www-connections-per-client <count>", "--www-log-downloads <count>", "--www-certificate <certificate file>",
          "--www-privatekey <private key file>", "--www-ciphers <cipher list>", "--www-auth <auth string>",
          "--www-cache-control <header value>", "--webpush-whitelist <ipranges>"}},
        {"Options to prevent that rendered emails are displayed",
         {"--render-enabled <true|false>", "--render-useragent <useragent>"}},
        {"Options for the SMTP server",
         {"--smtp-proxy", "--smtp-auth <auth string>", "--smtp-ip <ip>", "--smtp-port <port>",
          "--smtp-secure-port <port>", "--smtp-range <iprange>", "--smtp-protection <1|0>",
          "--smtp-certificate <file>", "--smtp-privatekey <file>", "--smtp-ciphers <ciphers>",
          "--smtp-maxsize <size>", "--smtp-connections <count>", "--smtp-connections-in <count>",
          "--smtp-connections-out <count>", "--smtp-connect-rate <count>", "--smtp-check <value>",
          "--smtp-check-timeout <seconds>", "--smtp-auth-results <value>",
          "--smtp-threads <count>", "--smtp-default-ips <ips>", "--smtp-mappable-ips <iprange>",
          "--smtp-unmappable-ips <iprange>", "--smtp-extract <1|0>", "--smtp-validate-address <strict|loose>",
          "--smtp-timeout <seconds>", "--smtp-data-timeout <seconds>", "--smtp-max-recipients <count>",
          "--smtp-connections-per-client <count>", "--smtp-max-received <count>"}},
        {"Options for logging",
         {"--application-log <stdout|stderr|syslog|file>", "--send-bin-log <file>", "--send-log <file>",
          "--send-log-format <quillet format string>", "--received-bin-log <file>", "--received-log <file>",
          "--received-log-format <quillet format string>", "--download-bin-log <file>",
          "--download-log <file>", "--download-log-format <quillet format string>", "--www-bin-log <file>",
          "--www-log <file>", "--www-log-format <quillet format string>", "--spamassassin-host <hostname>",
          "--spamassassin-port <port>"}},
        {"Options for publishing messages to the message queue",
         {"--envelope <envelope address>", "--extract-recipients", "--ignore-dot"}},
        {"Options for using a smarthost",
         {"--smarthost <hostname>", "--smarthost-port <port>", "--smarthost-username <username>",
          "--smarthost-password <password>", "--smarthost-plaintext-auth <true|false>",
          "--smarthost-unverified-tls <true|false>"}},
        {"Options for DSN (Delivery Status Notifications)",
         {"--dsn-advertise <1|0>", "--dsn-notify <NEVER,SUCCES,FAILURE,DELAY>", "--dsn-ret <FULL|HDRS>"}},
        {"Options for the spool directory",
         {"--spool-directory <directory>", "--spool-fail-directory <directory>", "--spool-delay <seconds>",
          "--spool-remove <1|0>", "--spool-extract <1|0>", "--spool-open-files <number>",
          "--spool-threads <number>"}},
        {"Options for the DNS resolver",
         {"--dns-min-ttl <ttl>", "--dns-interval <seconds>", "--dns-timeout <seconds>",
          "--dns-capacity <max number of concurrent operations>",
          "--dns-sockets <number of sockets to use for udp/tcp>",
          "--dns-attempts <max number of attempts/requests per query>", "--dns-rotate <1|0>",
          "--dns-buffersize <size>"}},
        {"Options for download resources from the internet",
         {"--download-cache <address>", "--download-ttl <seconds>", "--download-maxsize <bytes>",
          "--download-blacklist <ipranges>",
          "--download-whitelist <ipranges>", "--download-proxy <proxy uri>",
          "--download-user-agent <user agent string>"}},
        {"Options for debugging",
         {"--smtp-sink-address <ip address or hostname>", "--smtp-sink-port <port>",
          "--smtp-sink-username <username>", "--smtp-sink-password <password>"}},
        {"Other options",
         {"--proxy-server <proxy uri>", "--config-file <config file>", "--disable-crash-report",
          "--disable-crash-post", "--lock <path-to-lockfile>", "--paused", "--list-ips", "--repair-database",
          "--purge-database", "--daemon", "--user <user>"}},
    };
    std::string text = "usage: postvane [options] [recipients]\n\n";
    for (auto const& group : groups) {
        text.append("   ").append(group.title).append("\n");
        for (char const* line : group.lines) text.append("       ").append(line).append("\n");
        text.append("\n");
    }
    // always the installed path, whatever the program's name
    text.append("   Defaults are loaded from /etc/postvane/config.txt");
    return text;
}

} // namespace Config
