#pragma once
// Store addresses: the scheme picks the back end, "compression=gzip" at the very end
// of the query makes the connection store gzip-compressed values.
#include <cstdint>
#include <memory>
#include <string>
#include "nosql/connection.h"
#include "nosql/engine.h"

namespace Tavolen::NoSql {

// gzip when "compression=gzip" follows the first "?" and ends the address
Encoding addressEncoding(std::string const& address);

// The implementation for the address, or null when no back end takes it. It takes
// the monitor implementation over; the ids (when given) are used by directory stores.
ConnectionImpl* parse(std::string const& address, std::unique_ptr<MonitorImpl>& monitor);
ConnectionImpl* parse(std::string const& address, std::uint32_t user, std::uint32_t group,
                      std::unique_ptr<MonitorImpl>& monitor);

// The address for messages: the user information (and so an S3 secret key) masked.
std::string maskAddress(std::string const& address);

} // namespace Tavolen::NoSql
