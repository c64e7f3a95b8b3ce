#pragma once
// A data source name: one line of text that names an SQL database,
//   scheme "://" [ user [ ":" password ] "@" ] host [ ":" port ] [ "/" database ]
// parsed once into its parts. Any scheme is accepted here; the connection decides
// whether it names an engine.
#include <cstdint>
#include <string>

namespace Tavolen::Sql {

class Dsn {
public:
    // throws std::runtime_error when the text has no "://" (credentials masked in the message)
    explicit Dsn(std::string text);

    // the text as it was given, credentials included: hand it only to code that must
    // reach the same database, never to a log or an error text
    std::string const& identifier() const { return text_; }

    std::string const& scheme() const { return scheme_; }
    std::string const& host() const { return host_; }
    // 0: the engine's default port
    std::uint16_t port() const { return port_; }
    std::string const& database() const { return database_; }
    std::string const& user() const { return user_; }
    std::string const& password() const { return password_; }

    // the SQLite file: host "/" database, or host alone when there is no database
    std::string path() const { return database_.empty() ? host_ : host_ + "/" + database_; }

private:
    std::string scheme_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::string database_;
    std::string user_;
    std::string password_;
    std::string text_;
};

} // namespace Tavolen::Sql
