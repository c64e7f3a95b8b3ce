#include "application/startup/startup.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>
#include "amqp/tcp/openssl.h"
#include "application/server/application.h"
#include "application/crash/crashreporter.h"
#include "application/process/daemon.h"
#include "network/localips/localips.h"
#include "application/process/lock.h"
#include "application/startup/sqlitefiles.h"
#include "application/process/storagecheck.h"
#include "application/process/user.h"
#include "application/startup/vapid.h"
#include "base/logging/global.h"
#include "base/logging/listeners.h"
#include "base/logging/log.h"
#include "base/logging/options.h"
#include "base/toolbox/options.h"
#include "cli/interface.h"
#include "cluster/notify.h"
#include "config/files/file.h"
#include "config/sections/rabbit.h"
#include "config/sections/sections.h"
#include "config/sections/smtp.h"
#include "config/sections/web.h"
#include "database/connect.h"
#include "database/tables.h"
#include "openssl/library/library.h"
#include "rabbit/common/check.h"
#include "rabbit/common/initialize.h"
#include "rabbit/common/verifier.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"

namespace Logging = Tavolen::Logging;

namespace Database {

SqliteFiles::SqliteFiles(Tavolen::Sql::Dsn const& dsn) {
    if (dsn.scheme() != "sqlite") throw std::runtime_error("not a sqlite database");
    database_ = dsn.host() + "/" + dsn.database();
    journal_ = database_ + "-journal";
}

} // namespace Database

namespace Startup {

char const* const version = POSTVANE_VERSION;

namespace {

void critical(std::string const& text) { Logging::Proxy(Global::log, Logging::critical) << text << std::endl; }

// whether the user may create files in the directory (by the owner, group or other bits)
bool writable(std::string const& directory, User const& user) {
    if (user.uid() == 0) return true;
    struct stat info;
    if (::stat(directory.c_str(), &info) != 0) return false;
    if (info.st_uid == user.uid()) return (info.st_mode & S_IWUSR) && (info.st_mode & S_IXUSR);
    if (info.st_gid == user.gid()) return (info.st_mode & S_IWGRP) && (info.st_mode & S_IXGRP);
    return (info.st_mode & S_IWOTH) && (info.st_mode & S_IXOTH);
}

// hands an existing file to the user, readable by the user's group
void handOver(std::string const& path, User const& user) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    if (::chown(path.c_str(), user.uid(), user.gid()) != 0)
        throw std::runtime_error("Failed to change ownership of " + path + " to user " + user.name());
    ::chmod(path.c_str(), 0640);
}

// every member of the cluster reloads every table; "Could not connect to cluster" when
// the notice may not have gone out
int notifycluster(Config::File const& config) {
    Cluster::Notify::command(config.cluster());
    return 0;
}

} // namespace

void checkDatabase(Config::Database const& database, User const* user) {
    auto const& dsn = database.dsn();
    std::unique_ptr<Database::SqliteFiles> files;
    if (dsn.scheme() == "sqlite") files = std::make_unique<Database::SqliteFiles>(dsn);
    if (database.validate()) {
        Database::Tables tables(dsn);
        if (!tables.validate() && (tables.create(), !tables.validate())) {
            std::ostringstream errors;
            tables.dumperrors(errors);
            critical("");
            critical(std::string("The database structure is not compatible with Postvane ") + version + ".");
            critical("The following tables are missing, broken or do not have the right structure:");
            critical("");
            critical(errors.str());
            critical("");
            critical("To fix the database, start postvane with the `--repair-database` flag, or set the");
            critical("'database-validate: no' option in the config file to skip this test on startup.");
            critical("");
            critical("Watch out: before you repair the database, it is better to make a backup of the");
            critical("database to prevent data loss and to allow future downgrades.");
            throw std::runtime_error("Database validation failed");
        }
    }
    // after the validation, which may have made the files: they belong to the run-as
    // user, who also writes the journal next to them
    if (!files || !user) return;
    auto const& path = files->database();
    auto slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (!writable(directory, *user))
        throw std::runtime_error("The directory " + directory + " of the database is not writable by user " +
                                 user->name());
    handOver(files->database(), *user);
    handOver(files->journal(), *user);
}

namespace {

// one address and port bound the way its listener binds it, and let go; the reason in
// the system's words when it cannot be
void probe(char const* setting, Tavolen::Dns::IpAddress const& address, int32_t port, bool reuseport) {
    bool six = address.version() == 6;
    sockaddr_storage storage{};
    socklen_t length;
    char text[INET6_ADDRSTRLEN] = "0.0.0.0";
    if (six) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(std::uint16_t(port));
        in6->sin6_addr = static_cast<in6_addr const&>(address);
        length = sizeof(sockaddr_in6);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(std::uint16_t(port));
        if (address.version() == 4) in4->sin_addr = static_cast<in_addr const&>(address);
        length = sizeof(sockaddr_in);
        ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    }
    int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int error = fd < 0 ? errno : 0;
    int one = 1, reuse = reuseport ? 1 : 0;
    if (!error && (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
                   ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reuse, sizeof reuse) != 0 ||
                   ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 1) != 0))
        error = errno;
    if (fd >= 0) ::close(fd);
    if (!error) return;
    std::string where = six ? "[" + std::string(text) + "]" : std::string(text);
    std::string message = "Could not listen on " + where + ":" + std::to_string(port) + " (" + setting +
                          "): " + std::strerror(error);
    if (error == EACCES && port < 1024)
        message += " (a port below 1024 needs root or the capability CAP_NET_BIND_SERVICE)";
    throw std::runtime_error(message);
}

} // namespace

void checkListeners(Config::File const& config) {
    if (auto const* smtp = config.smtp()) {
        // the SMTP workers share each address and port
        for (auto const& address : smtp->ips().addresses()) {
            for (int32_t port : smtp->ports().ports()) probe("smtp-port", address, port, true);
            for (int32_t port : smtp->securePorts().ports()) probe("smtp-secure-port", address, port, true);
        }
    }
    if (auto const* web = config.web()) {
        // the secure ports are opened only with a certificate and a key
        bool secure = web->certificate().certificate() && web->privateKey().key();
        for (std::size_t i = 0; i < web->ips().size(); ++i) {
            for (int32_t port : web->ports().ports()) probe("www-port", web->ips()[i], port, false);
            if (!secure) continue;
            for (int32_t port : web->securePorts().ports()) probe("www-secure-port", web->ips()[i], port, false);
        }
    }
}

void noteSmarthost(Config::Email const& email) {
    auto const& smarthost = email.smarthost();
    // without a login nothing depends on the smarthost's certificate
    if (smarthost.hostname.empty() || smarthost.username.empty()) return;
    std::string name = smarthost.hostname.ascii();
    if (email.unverifiedSmarthostTls()) {
        Logging::Proxy(Global::log, Logging::warning)
            << "The smarthost " << name << " is not verified: its login goes over TLS whatever its certificate "
            << "(smarthost-unverified-tls), so anyone in the path may take the password" << std::endl;
        return;
    }
    Logging::Proxy(Global::log, Logging::info)
        << "The smarthost " << name << " gets its login only over TLS whose certificate verifies for its name; "
        << "with any other certificate its messages wait with 4.7.5 (smarthost-unverified-tls: true admits it)"
        << std::endl;
}

namespace {

// the numbers of a version text ("5.14.0" as 5, 14, 0), compared number by number
std::vector<long> versionNumbers(std::string const& text) {
    std::vector<long> numbers;
    char const* at = text.c_str();
    while (*at) {
        char* end = nullptr;
        numbers.push_back(std::strtol(at, &end, 10));
        if (end == at) break;
        at = *end == '.' ? end + 1 : end;
        if (*end != '.') break;
    }
    return numbers;
}

} // namespace

void checkVersion(Config::Database const& database) {
    try {
        auto connection = Database::connect(database.dsn());
        std::string stored;
        {
            Tavolen::Sql::Statement select(connection.get(), "select version from program where id = 1");
            Tavolen::Sql::Rows rows(select);
            for (auto row = rows.begin(); row != rows.end(); ++row) stored = (*row)[0].str();
        }
        if (!stored.empty() && versionNumbers(stored) > versionNumbers(version))
            Logging::Proxy(Global::log, Logging::warning)
                << "The configuration database was last written by Postvane " << stored
                << ", newer than this program (" << version
                << "): what that version stored may be refused here without a word (REST tokens and web "
                << "sessions made by it among them)" << std::endl;
        Tavolen::Sql::Statement remove(connection.get(), "delete from program");
        remove.execute();
        Tavolen::Sql::Statement insert(connection.get(), "insert into program (id, version, written) values (?, ?, ?)");
        insert << 1 << std::string(version) << static_cast<long long>(std::time(nullptr));
        insert.execute();
    } catch (std::exception const& error) {
        // without the table (database-validate: no on an older database) nothing is recorded
        Logging::Proxy(Global::log, Logging::info)
            << "The program's version is not recorded in the configuration database: " << error.what() << std::endl;
    }
}

void checkVapid(Config::Database const& database) {
    auto connection = Database::connect(database.dsn());
    Tavolen::Sql::Statement select(connection.get(), Database::q_select_vapid);
    Tavolen::Sql::Rows rows(select);
    if (rows.begin() != rows.end()) return;
    Vapid key;
    Tavolen::Sql::Statement insert(connection.get(), Database::q_insert_vapid);
    insert << key.publicKey() << key.privateKey() << std::string();
    if (!insert.execute()) throw std::runtime_error("failed to store automatically created VAPID key");
}

void listIps(std::ostream& out, bool loopback) {
    // the one rule a start sends by
    LocalIps sending(LocalIps(), loopback);
    for (auto const& address : sending) {
        char text[INET6_ADDRSTRLEN] = {0};
        int family = address.version() == 4 ? AF_INET : AF_INET6;
        if (!inet_ntop(family, address.data(), text, sizeof text)) throw std::runtime_error(std::strerror(errno));
        out << text << "\n";
    }
    out.flush();
}

int cli(Config::File& config, std::ostream& out) {
    auto const& cli = config.cli();
    int count = cli.repairDatabase() + cli.notifyCluster() + cli.purgeDatabase() + cli.version() + cli.listIps() +
                cli.listCluster() + cli.extractRecipients();
    if (count > 1) throw std::runtime_error("Postvane is not configured to run more than one cli command at a time");
    if (cli.repairDatabase()) {
        Database::Tables tables(config.database().dsn());
        if (tables.repair()) {
            out << "The database structure has successfully been upgraded. It is now compatible with Postvane "
                << version << "." << std::endl;
            return 0;
        }
        out << "\nFailed to upgrade database structure. The following tables could not be fixed:\n\n";
        tables.dumperrors(out);
        out << std::endl;
        return -1;
    }
    if (cli.notifyCluster()) return notifycluster(config);
    if (cli.purgeDatabase()) {
        Database::Tables(config.database().dsn()).purge();
        return notifycluster(config);
    }
    if (cli.version()) {
        out << "Postvane " << version << std::endl;
        return 0;
    }
    if (cli.listIps()) {
        listIps(out, config.server().loopback());
        return 0;
    }
    if (cli.listCluster()) {
        Cluster::Ping ping(config.cluster(), out, std::cerr);
        return 0;
    }
    // the injection of one message from standard input
    auto& rabbit = config.rabbit();
    if (rabbit.addresses().size() > 1) {
        Rabbit::Check check(rabbit.addresses(), rabbit.verify());
        rabbit.index(check.index());
    }
    Cli::Interface interface(config);
    return interface.run();
}

// the running server's bound on one statement of its configuration database (seconds)
constexpr int statementTimeout = 20;

int server(Config::File const& config, User const* user, Daemon::Parent* parent) {
    std::unique_ptr<Lock> lock;
    std::unique_ptr<Application> application;
    try {
        auto const& path = config.server().lock();
        lock = std::make_unique<Lock>(path.empty() ? nullptr : path.c_str(), user ? user->name().c_str() : nullptr);
        application = std::make_unique<Application>(config, user);
        if (user) user->change();
        if (parent) parent->exit(0);
        int result = application->run(true) ? 1 : 0;
        application.reset();
        lock.reset();
        return result;
    } catch (std::runtime_error const& error) {
        application.reset();
        lock.reset();
        if (!parent) throw;
        critical("");
        critical(error.what());
        critical("");
        parent->exit(-1);
        return -1;
    }
}

int start(Config::File& config) {
    auto const& settings = config.server();
    char const* username = settings.user().empty() ? nullptr : settings.user().c_str();
    Logging::Listeners listeners(Global::log, *config.logging(), username);
    for (auto const& warning : config.warnings()) Logging::Proxy(Global::log, Logging::warning) << warning << std::endl;
    for (auto const& warning : config.exposed()) Logging::Proxy(Global::log, Logging::warning) << warning << std::endl;
    Crash::CrashReporter reporter(settings.crashReport(), settings.crashPost());
    std::unique_ptr<User> user;
    if (username) user = std::make_unique<User>(username);
    // a termination signal while the checks wait (for a database, say) ends the start
    auto waiting = std::make_unique<StartGuard>();
    checkListeners(config);
    noteSmarthost(config.email());
    checkDatabase(config.database(), user.get());
    checkVapid(config.database());
    checkVersion(config.database());
    {
        auto const& storage = config.storage().address();
        Storage::Check body("storage-address", storage.empty() ? nullptr : storage.c_str(), user.get());
        auto const& cache = config.download()->cache();
        Storage::Check downloads("download-cache", cache.empty() ? nullptr : cache.c_str(), user.get());
    }
    {
        auto& rabbit = config.rabbit();
        Rabbit::Check check(rabbit.addresses(), rabbit.verify());
        if (rabbit.declare() && !check.run(Rabbit::Initialize(rabbit)))
            throw std::runtime_error("Failed to initialize one or more RabbitMQ queues");
        rabbit.index(check.index());
        Logging::Proxy(Global::log, Logging::info)
            << "Connected to the broker at " << Rabbit::url(rabbit.address()) << std::endl;
        auto& cluster = config.cluster();
        Rabbit::Check clusterCheck(cluster.addresses(), cluster.verify());
        cluster.index(clusterCheck.index());
        Logging::Proxy(Global::log, Logging::info)
            << "Connected to the cluster broker at " << Rabbit::url(cluster.address()) << std::endl;
    }
    waiting.reset();
    // the checks are done (they may alter large tables): from now on a statement that
    // the database does not answer in time fails instead of holding the server
    Tavolen::Sql::Connection::statementTimeout = statementTimeout;
    std::unique_ptr<Daemon::Fork> fork;
    if (settings.daemon()) fork = std::make_unique<Daemon::Fork>();
    int result = server(config, user.get(), fork.get());
    fork.reset();
    // the pickup-directory reader, injection and cluster tools hook in at the places above
    return result;
}

namespace {

// "--help" and a lone "--version" need no settings at all: they answer before any file
// is read, so that they work on a machine without a settings file
bool answered(int argc, char** argv, std::ostream& out, int* status) {
    bool asked = false;
    int commands = 0;
    for (int i = 1; i < argc && argv[i]; ++i) {
        std::string_view word = argv[i];
        if (word == "--help" || word == "-h") {
            out << Config::File::usage() << std::endl;
            *status = 0;
            return true;
        }
        // a flag turned off by the word after it is no command, nor is one followed by a
        // word that is neither on nor off, an option nor a recipient (the usual reading
        // names that mistake)
        Config::FlagWord next = Config::flagWord(i + 1 < argc ? argv[i + 1] : nullptr);
        bool off = next == Config::FlagWord::off || next == Config::FlagWord::mistaken;
        for (char const* flag : {"--version", "--list-ips", "--repair-database", "--purge-database",
                                 "--notify-cluster", "--list-cluster", "--extract-recipients"})
            if (word == flag && !off) ++commands;
        if (word == "--version" && !off) asked = true;
    }
    // with another command beside it the usual reading says that only one may run
    if (!asked || commands != 1) return false;
    out << "Postvane " << Startup::version << std::endl;
    *status = 0;
    return true;
}

} // namespace

int main(int argc, char** argv, std::ostream& out, std::ostream& err) {
    if (int status = 0; answered(argc, argv, out, &status)) return status;
    AMQP::openssl(Tavolen::OpenSSL::handle());
    // the product of the two as a (wrapping) int
    std::srand(unsigned(getpid()) * unsigned(std::time(nullptr)));
    try {
        Config::File config(argc, argv);
        // what the settings file holds that is no setting: on the terminal (or the
        // journal) at once, and in the process log once it is open
        for (auto const& warning : config.warnings()) err << "Warning: " << warning << "\n";
        // a password every user may read: said by a start and by the check before one
        if (!config.commandMode() || config.cli().listIps())
            for (auto const& warning : config.exposed()) err << "Warning: " << warning << "\n";
        err.flush();
        if (config.commandMode()) return cli(config, out);
        return start(config);
    } catch (Config::Mistakes const& mistakes) {
        // what the files hold that is no setting may be why a value is missing: said first
        for (auto const& warning : mistakes.warnings()) err << "Warning: " << warning << "\n";
        err << "\n" << mistakes.what() << "\n\n";
        err.flush();
        return -1;
    } catch (std::runtime_error const& error) {
        err << "\n" << error.what() << "\n\n";
        err.flush();
        return -1;
    }
}

} // namespace Startup
