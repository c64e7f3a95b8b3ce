#include "cluster/message.h"
#include <strings.h>
#include <cmath>
#include <optional>
#include <stdexcept>
#include "amqp/tcp/address.h"
#include "dns/core/ip.h"
#include "dns/resolver/ipaddress.h"
#include "http/client/url.h"

namespace Cluster {

using Tavolen::JSON::Value;

Ips::Ips(Addresses const& addresses) : Value(fjson_type_object) {
    std::optional<Tavolen::Dns::IpAddress> last;
    addresses([this, &last](Tavolen::Dns::IpAddress const& address, char const* host) {
        DNS::Printable printable(address);
        if (printable.data()[0] == '\0') throw std::runtime_error("address without text form");
        Value value = host ? Value(host) : Value();
        // the registry reports addresses in ascending order: a greater one is a new name,
        // added without looking for it among those before (a look-up per name made a
        // record of a thousand addresses quadratic)
        if (last && *last < address)
            fjson_object_object_add_ex(object(), printable.data(), value.release(), FJSON_OBJECT_ADD_KEY_IS_NEW);
        else
            set(printable.data(), value);
        last = address;
    });
}

std::string recordAddress(AMQP::Address const& address) {
    std::string text = address.str();
    if (address.vhost() != "/") return text;
    // the text ends its host (and port) without the "/" of the default virtual host:
    // it goes there, before any options
    std::size_t end = (address.secure() ? 8 : 7) + address.hostname().size();
    auto const& login = address.login();
    if (!login.user().empty() || !login.password().empty()) end += login.user().size() + login.password().size() + 2;
    if (address.port() != (address.secure() ? 5671 : 5672)) end += 1 + std::to_string(address.port()).size();
    if (end > text.size()) end = text.size();
    // with options behind it, a "/" would name the empty virtual host ("host/?a=b"):
    // such a text stays as it is, which names the default one
    if (end < text.size()) return text;
    text.insert(end, "/");
    return text;
}

Message::Message(std::string const& id, Profile const& profile, Addresses const& addresses, bool close, bool hello)
    : Value(fjson_type_object) {
    set("id", Value(id));
    set("ips", Ips(addresses));
    set("amqp", profile.amqp ? Value(recordAddress(*profile.amqp)) : Value());
    set("verify", Value(profile.verify));
    set("exchange", Value(profile.exchange));
    set("outbox", profile.outbox.empty() ? Value() : Value(profile.outbox));
    set("url", Value(profile.url));
    set("close", Value(close));
    set("database", Value(profile.database));
    set("storage", profile.storage.empty() ? Value() : Value(profile.storage));
    set("hello", Value(hello));
    Value host, port;
    try {
        Tavolen::Browse::Url url(profile.url);
        std::string name = url.hostname();
        if (!name.empty()) host = Value(name);
        if (url.port() != 0) port = Value(int(url.port()));
    } catch (std::exception const&) {
        // a URL that does not parse names no host and no port
    }
    set("host", host);
    std::string const& text = profile.url;
    bool secure = text.size() > 7 && strncasecmp(text.c_str(), "https://", 8) == 0;
    set("secure", Value(secure));
    if (port.type() != fjson_type_null) set("port", port);
}

bool truth(Value const& value) {
    switch (value.type()) {
    case fjson_type_boolean: return value.boolean();
    case fjson_type_int: return value.numeric() != 0;
    case fjson_type_double: {
        return std::trunc(value.floating()) != 0;
    }
    case fjson_type_string: return true;
    default: return false;
    }
}

bool Delivery::start(std::uint64_t bytes) {
    body_.clear();
    skipping_ = bytes > bound_;
    if (!skipping_) body_.reserve(std::size_t(bytes));
    return !skipping_;
}

void Delivery::add(char const* data, std::uint64_t size) {
    // the broker's size came first and bounds what is kept
    if (skipping_ || body_.size() + size > bound_) return;
    body_.append(data, std::size_t(size));
}

Value Delivery::finish(bool* read) {
    std::string const body = std::move(body_);
    body_.clear();
    bool const skipped = skipping_;
    skipping_ = false;
    if (read) *read = !skipped && !body.empty();
    if (skipped || body.empty()) return Value();
    try {
        return Tavolen::JSON::Parsed(body).value();
    } catch (std::exception const&) {
        return Value();
    }
}

std::string text(Value const& value) {
    if (value.type() == fjson_type_null) return std::string();
    return value.str();
}

std::string withoutPassword(std::string const& address) {
    auto scheme = address.find("://");
    if (scheme == std::string::npos) return address;
    auto start = scheme + 3;
    auto at = address.find('@', start);
    auto slash = address.find('/', start);
    if (at == std::string::npos || (slash != std::string::npos && slash < at)) return address;
    auto colon = address.find(':', start);
    if (colon == std::string::npos || colon > at) return address;
    return address.substr(0, colon) + address.substr(at);
}

} // namespace Cluster
