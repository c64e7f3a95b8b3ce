#pragma once
// The program's entry and the server's start-up: the checks in their fixed order, the
// commands of command mode, and the last steps around the `Application`.
#include <iosfwd>
#include <string>

class User;

namespace Config {
class File;
class Database;
class Email;
} // namespace Config
namespace Daemon {
class Parent;
}

namespace Startup {

// the version the program reports
extern char const* const version;

// The whole program: reads the configuration and runs one command or the server.
// A std::runtime_error is written to the error stream as "\n" message "\n\n" and gives
// -1. out and err stand for the standard streams.
int main(int argc, char** argv, std::ostream& out, std::ostream& err);

// command mode: exactly one command
int cli(Config::File& config, std::ostream& out);

// the server: every check in order, then `server`
int start(Config::File& config);

// the last steps: lock file, `Application`, user switch, the run
int server(Config::File const& config, User const* user, Daemon::Parent* parent);

// An SQLite database's files go to the run-as user (after a validation may have made
// them: readable by the user's group, 0640) and its directory must be writable by that
// user; the structure is validated and, once, created. Throws on failure.
void checkDatabase(Config::Database const& database, User const* user);

// Every address and port that the SMTP server and the management web server will listen
// on is bound once and let go again, before the broker connection and the other checks
// take their time. Throws std::runtime_error "Could not listen on ADDRESS:PORT
// (SETTING): REASON" for the first that cannot be bound.
void checkListeners(Config::File const& config);

// One line in the process log about the smarthost's login when one is set: a warning
// when its certificate is not verified (smarthost-unverified-tls), otherwise that it
// must verify.
void noteSmarthost(Config::Email const& email);

// Records this program's version in the configuration database (table "program"), after
// a warning when a newer version wrote it last.
void checkVersion(Config::Database const& database);

// Stores a new web-push key pair (P-256) when the vapid table holds none.
void checkVapid(Config::Database const& database);

// the host's addresses that a start sends from, one a line: without IPv6 link-local
// ones, and without 127.0.0.1 and ::1 unless loopback is set
void listIps(std::ostream& out, bool loopback);

} // namespace Startup
