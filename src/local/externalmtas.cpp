#include "local/externalmtas.h"
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <strings.h>
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "database/statements.h"
#include "local/pauses.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"

namespace Local {

ExternalMta::ExternalMta(Tavolen::Sql::Row const& row) : ip_(noAddress()), bindIp_(noAddress()), connectIp_(noAddress()) {
    id_ = static_cast<unsigned long>(row["id"]);
    ip_ = Tavolen::Dns::IpAddress(row["ip"].str().c_str());
    // a port beyond 16 bits is refused, not wrapped onto another port
    std::string port = row["connect_port"].str();
    char* end = nullptr;
    unsigned long long number = port.empty() || port[0] == '-' ? 0 : std::strtoull(port.c_str(), &end, 10);
    if (number == 0 || number > 65535) throw std::runtime_error("Invalid port for External MTA");
    connectPort_ = static_cast<uint16_t>(number);
    if (unspecified(ip_)) throw std::runtime_error("No valid remote IP for External MTA");
    std::string bind = row["bind_ip"].str();
    if (!bind.empty()) bindIp_ = Tavolen::Dns::IpAddress(bind.c_str());
    std::string connect = row["connect_ip"].str();
    if (!connect.empty()) connectIp_ = Tavolen::Dns::IpAddress(connect.c_str());
    std::string protocol = row["protocol"].str();
    if (!protocol.empty()) {
        if (strcasecmp(protocol.c_str(), "nat") == 0) protocol_ = Protocol::nat;
        else if (strcasecmp(protocol.c_str(), "socks") == 0) protocol_ = Protocol::socks;
        else if (strcasecmp(protocol.c_str(), "http") == 0) protocol_ = Protocol::http;
        else throw std::runtime_error("invalid protocol");
    }
    if (protocol_ != Protocol::nat && unspecified(connectIp_))
        throw std::runtime_error("connect ip not set for socks/http protocol");
}

ExternalMtas::ExternalMtas(Tavolen::Sql::Connection* connection, int32_t server) {
    Tavolen::Sql::Statement statement(connection, Database::q_select_external_mtas);
    statement << std::to_string(server);
    Tavolen::Sql::Rows rows(statement);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        Tavolen::Sql::Row const& row = *it;
        if (!static_cast<bool>(row["enabled"])) continue;
        hash_.add(row);
        try {
            mtas_.push_back(std::make_shared<ExternalMta>(row));
        } catch (std::runtime_error const& error) {
            Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
                << "External MTA " << row["ip"].str() << " could not be loaded: " << error.what();
        }
    }
}

std::shared_ptr<ExternalMta> ExternalMtas::get(Tavolen::Dns::IpAddress const& address) const {
    for (auto const& mta : mtas_)
        if (mta->ip() == address) return mta;
    return nullptr;
}

} // namespace Local
