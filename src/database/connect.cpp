#include "database/connect.h"
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include "sql/core/connection.h"
#include "sql/core/dsn.h"

namespace Database {

namespace {

// makes a missing SQLite file with mode 0600 before the engine creates it with the
// process umask; an existing file keeps its mode
void prepareSqliteFile(Tavolen::Sql::Dsn const& dsn) {
    std::string path = dsn.path();
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
    // any other failure (a missing directory, no rights) is left to the engine to report
}

} // namespace

std::unique_ptr<Tavolen::Sql::Connection> connect(Tavolen::Sql::Dsn const& dsn, Tavolen::Sql::Open open) {
    if (dsn.scheme() == "sqlite" && open == Tavolen::Sql::Open::createMissing) prepareSqliteFile(dsn);
    auto connection = std::make_unique<Tavolen::Sql::Connection>(dsn, open);
    // quoting on MySQL depends on the connection's character set
    connection->setCharset("utf-8");
    return connection;
}

} // namespace Database
