#pragma once
// Capacity rows for tests: a "select 'value' as column, ..." over every capacity
// column on a private SQLite database, so that readers see cells as the SQL layer
// hands them over.
#include <map>
#include <string>
#include "fixture.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "sql/core/rows.h"

namespace CapacityTesting {

inline char const* const capacityColumns[] = {
    "id", "domain_maxmessages", "domain_maxbytes", "domain_maxconnects", "domain_maxconnections", "domain_maxidle",
    "domain_maxconnecting", "ip_maxmessages", "ip_maxbytes", "ip_maxconnects", "ip_maxconnections", "ip_maxidle",
    "ip_maxconnecting", "connection_maxmessages", "connection_maxbytes", "connection_maxidletime", "connection_minmessages",
    "connection_offlinetime", "connection_featurestime", "timeout_connect", "timeout_intro", "timeout_ehlo", "timeout_helo",
    "timeout_starttls", "timeout_authplain", "timeout_authlogin", "timeout_authusername", "timeout_authpassword",
    "timeout_authcram", "timeout_authresponse", "timeout_mailfrom", "timeout_rcptto", "timeout_data", "timeout_message",
    "timeout_rset", "timeout_tls", "security", "flags", "meaningful", "maxqueue"};

class RowSource {
public:
    // one row where every capacity column is unset (-1, no security, no flags) except
    // those given
    Tavolen::Sql::Row row(std::map<std::string, std::string> values) {
        std::string text = "select ";
        for (char const* column : capacityColumns) {
            std::string value = values.count(column) ? values[column] : std::string(column) == "security" ? "" : std::string(column) == "flags" || std::string(column) == "meaningful" ? "0" : "-1";
            values.erase(column);
            text += "'" + value + "' as " + column + ", ";
        }
        for (auto const& [column, value] : values) text += "'" + value + "' as " + column + ", ";
        text.resize(text.size() - 2);
        Tavolen::Sql::Rows rows(&db_, text.data(), text.size());
        return *rows.begin();
    }

private:
    Testing::TempDir dir_;
    Tavolen::Sql::Connection db_{Tavolen::Sql::Dsn("sqlite://" + dir_.path() + "/rows.db")};
};

} // namespace CapacityTesting
