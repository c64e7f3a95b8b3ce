#pragma once
// The GET views of the interface itself: a fresh RSA key pair and the public half of a
// given private key, the configuration file with its secrets masked, the record files
// of the delivery log, the public web-push key, a host-name check, the user agents and
// the render switch. /newkey and the public half of a key work on the pool of long jobs,
// /config, /logfiles and /vapid on a request worker; the others answer on the web thread. No private key is ever logged.
#include <cstddef>
#include <string>
#include "base/json/value.h"
#include "http/server/header.h"

namespace Config {
class Log;
}
namespace Tavolen::OpenSSL {
class PrivateKey;
}

namespace Web {

class Context;
class Connection;

// {"privatekey", "publickey"} of a new RSA key of that size (PEM); throws on failure
class PrivateKeyData : public Tavolen::JSON::Value {
public:
    // the sizes /newkey makes: RFC 8301 asks for 1024 bits at least and advises 2048;
    // the upper bound keeps a generation within seconds
    static constexpr int defaultBits = 2048;
    static constexpr int minBits = 1024;
    static constexpr int maxBits = 4096;

    explicit PrivateKeyData(int bits);
    ~PrivateKeyData() override;
};

// {"publickey"}: the PEM SubjectPublicKeyInfo of a private key
class PublicKeyData : public Tavolen::JSON::Value {
public:
    // the longest key text /publickey reads: the PEM of a key of 8192 bits fits
    static constexpr std::size_t maxText = 8192;
    explicit PublicKeyData(Tavolen::OpenSSL::PrivateKey const& key);
    ~PublicKeyData() override;
};

// The record files of a log: the regular files of the record path's directory whose
// names begin with the record file's name, as {"name", "modified" (UTC), "size"} sorted
// byte-wise by name; [] without a path or a readable directory. More than maxFiles
// matching files throw std::length_error.
class LogFilesData : public Tavolen::JSON::Value {
public:
    static constexpr std::size_t maxFiles = 10000;

    explicit LogFilesData(Config::Log const& log);
    explicit LogFilesData(std::string const& path);
    ~LogFilesData() override;
};

// The configuration text with its secrets masked: a value after "hardcoded://" keeps
// its user names and shows each password as "xxxxxxxx" (a piece without ":" is masked
// whole); the user information of every other URL, up to the last "@" before the next
// blank, becomes "xxxx:xxxx"; the value of every "password=" parameter (any case) and
// the whole value of every setting whose key ends in "-password" become "xxxxxxxx".
std::string maskConfiguration(std::string const& text);

// the longest configuration file /config reads; a longer one answers 500
constexpr std::size_t maxConfiguration = 1u << 20;

void handle_get_newkey(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_publickey(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_config(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_logfiles(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_vapid(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_validation(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_useragent(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_navigation_options(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);

} // namespace Web
