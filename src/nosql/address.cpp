#include "nosql/address.h"
#include <optional>
#include <stdexcept>
#include "nosql/couchbase/store.h"
#include "nosql/dir.h"
#include "nosql/loopconnection.h"
#include "nosql/s3/store.h"
#include "nosql/mongo/store.h"
#include "nosql/sql/store.h"
#include "nosql/threadconnection.h"

namespace Tavolen::NoSql {

namespace {

// Stands in for a back end that this build does not carry yet: the connection
// fails through its monitor, every operation fails.
class Unavailable : public Engine {
public:
    Unavailable(Engine::Owner*, std::string const& address) {
        throw std::runtime_error("no back end for " + address.substr(0, address.find("://")) +
                                 " stores in this build");
    }
    void get(std::string const&, Handler* handler) override { handler->onNotFound(); }
    void set(std::string const&, Encoding const&, char const*, std::uint64_t, std::int64_t,
             Handler* handler) override {
        handler->onNotStored();
    }
    void remove(std::string const&, Handler* handler) override { handler->onNotRemoved(); }
};

enum class Kind { directory, unavailableThread, unavailableLoop, mysql, postgresql, sqlite, couchbase, mongodb, s3 };

std::optional<Kind> scheme(std::string const& address) {
    static struct {
        char const* prefix;
        Kind kind;
    } const table[] = {
        {"directory://", Kind::directory},          {"dir://", Kind::directory},
        {"couchbase://", Kind::couchbase},
        {"couchbases://", Kind::couchbase},
        {"mysql://", Kind::mysql},
        {"postgresql://", Kind::postgresql},
        {"sqlite://", Kind::sqlite},
        {"mongodb://", Kind::mongodb},
        {"s3://", Kind::s3},
    };
    for (auto const& row : table)
        if (address.rfind(row.prefix, 0) == 0) return row.kind;
    return std::nullopt;
}

ConnectionImpl* make(std::string const& address, std::optional<std::pair<std::uint32_t, std::uint32_t>> ids,
                     std::unique_ptr<MonitorImpl>& monitor) {
    auto kind = scheme(address);
    if (!kind) return nullptr;
    Encoding encoding = addressEncoding(address);
    switch (*kind) {
    case Kind::directory:
        if (ids)
            return new ThreadConnection<Dir::Connection>(address, ids->first, ids->second, std::move(monitor),
                                                         encoding);
        return new ThreadConnection<Dir::Connection>(address, std::move(monitor), encoding);
    case Kind::s3:
        return new LoopConnection<S3::Connection>(address, std::move(monitor), encoding);
    case Kind::mysql:
        return new ThreadConnection<Mysql::Connection>(address, std::move(monitor), encoding);
    case Kind::postgresql:
        return new ThreadConnection<Postgresql::Connection>(address, std::move(monitor), encoding);
    case Kind::sqlite:
        return new ThreadConnection<Sqlite::Connection>(address, std::move(monitor), encoding);
    case Kind::couchbase:
        return new LoopConnection<Couchbase::Connection>(address, std::move(monitor), encoding);
    case Kind::mongodb:
        return new ThreadConnection<Mongo::Connection>(address, std::move(monitor), encoding);
    case Kind::unavailableThread:
        return new ThreadConnection<Unavailable>(address, std::move(monitor), encoding);
    case Kind::unavailableLoop:
        // these back ends are built on the caller's thread: their failure is thrown
        throw std::runtime_error("no back end for " + address.substr(0, address.find("://")) +
                                 " stores in this build");
    }
    return nullptr;
}

} // namespace

Encoding addressEncoding(std::string const& address) {
    auto query = address.find('?');
    if (query == std::string::npos) return Encoding::identity;
    auto option = address.find("compression=", query);
    if (option == std::string::npos) return Encoding::identity;
    return address.compare(option + 12, std::string::npos, "gzip") == 0 ? Encoding::gzip : Encoding::identity;
}

ConnectionImpl* parse(std::string const& address, std::unique_ptr<MonitorImpl>& monitor) {
    return make(address, std::nullopt, monitor);
}

ConnectionImpl* parse(std::string const& address, std::uint32_t user, std::uint32_t group,
                      std::unique_ptr<MonitorImpl>& monitor) {
    return make(address, std::make_pair(user, group), monitor);
}

std::string maskAddress(std::string const& address) {
    // the user information starts after "scheme:" and its slashes, however many there
    // are ("couchbase:/user:secret@host" is mistyped, and its secret no less one)
    std::size_t begin = 0;
    std::size_t colon = address.find(':');
    if (colon != std::string::npos && colon > 0 &&
        address.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == colon) {
        begin = colon + 1;
        while (begin < address.size() && address[begin] == '/') ++begin;
    }
    auto end = address.find_first_of("/?", begin);
    auto at = address.rfind('@', end == std::string::npos ? std::string::npos : end);
    // an S3 secret may hold "/": look for the "@" before the query instead
    if (at == std::string::npos || at < begin) {
        auto query = address.find('?', begin);
        at = address.rfind('@', query == std::string::npos ? std::string::npos : query);
        if (at == std::string::npos || at < begin) return address;
    }
    auto separator = address.find(':', begin);
    std::string user =
        separator != std::string::npos && separator < at ? address.substr(begin, separator - begin) + ":" : "";
    return address.substr(0, begin) + user + "***" + address.substr(at);
}

Connection::Connection(char const* address) : Connection(nullptr, address, nullptr) {}

Connection::Connection(Event::Loop* loop, char const* address, Monitor* monitor) {
    std::string text = address;
    open(loop, monitor, [&](std::unique_ptr<MonitorImpl>& impl) { return parse(text, impl); },
         "invalid nosql address: " + maskAddress(text));
}

Connection::Connection(char const* address, std::uint32_t user, std::uint32_t group)
    : Connection(nullptr, address, user, group, nullptr) {}

Connection::Connection(Event::Loop* loop, char const* address, std::uint32_t user, std::uint32_t group,
                       Monitor* monitor) {
    std::string text = address;
    open(loop, monitor, [&](std::unique_ptr<MonitorImpl>& impl) { return parse(text, user, group, impl); },
         "invalid nosql address: " + maskAddress(text));
}

} // namespace Tavolen::NoSql
