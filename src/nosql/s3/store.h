#pragma once
// The object-store back end: every item is one object of a bucket, fetched with GET,
// stored with PUT and removed with DELETE over plain HTTP (HTTPS when the settings ask
// for it), every request signed. Expiry is left to the bucket's lifecycle rules, which
// turn the "expire" tag of an object into its deletion after a day or a week.
#include <cstdint>
#include <memory>
#include <string>
#include "http/client/url.h"
#include "nosql/engine.h"
#include "nosql/s3/signing.h"

namespace DNS {
class Context;
class LibEv;
}
namespace Tavolen::Event {
class Loop;
}
namespace Tavolen::Browse {
class Context;
}

namespace Tavolen::NoSql::S3 {

// Process-wide settings of every object store opened afterwards. The service domain
// and the lifecycle document's namespace are not among them: each store address names
// its own (see Uri).
struct Settings {
    // "http" (the default) or "https" (verified like every client connection)
    std::string scheme = "http";
    // where requests go instead of the endpoint's host and default port (empty, 0:
    // the endpoint's own); Host header and signatures stay the same
    std::string host;
    std::uint16_t port = 0;
    // the resolver's files (empty: the system's) and extra trusted certificates
    std::string resolvconf;
    std::string hosts;
    std::string caFile;
};

void configure(Settings const& settings);
Settings settings();

// "s3://KEYID:SECRET@REGION/BUCKET?domain=DOMAIN&options": the parts and the texts
// derived from them. The options are "&"-separated NAME=VALUE pairs after the first
// "?", taken as written (the last of a name counts, unknown names are left to others):
//   domain=DOMAIN     the object store's service domain, a host name such as
//                     "objects.example"; needed
//   namespace=URI     the namespace of the lifecycle document's root element; without
//                     it "http://s3." + DOMAIN + "/doc/2006-03-01/"
//   compression=gzip  read by the store layer, and only as the last option
class Uri {
public:
    // throws std::runtime_error "invalid AWS S3 address: ..." (never naming the secret)
    Uri(std::string const& address, Settings const& settings);
    virtual ~Uri() = default;

    static constexpr std::size_t maxDomain = 253;
    static constexpr std::size_t maxNamespace = 1024;

    std::string keyId;
    std::string secret;
    std::string region;
    std::string bucket;
    std::string domain;
    std::string xmlNamespace;
    // "http://BUCKET.s3.REGION.DOMAIN/"
    std::string endpoint;
    // "BUCKET.s3.DOMAIN"
    std::string host;
    // where the requests connect (the endpoint, or what the settings put in its place)
    std::string target;
};

// The address together with the URL the requests connect to.
class Endpoint : public Uri, public Browse::Url {
public:
    Endpoint(std::string const& address, Settings const& settings);
};

class Keeper;
class Request;

// The engine, on the store's own loop.
class Connection : public Engine {
public:
    // parses the address, and starts the lifecycle configuration of the bucket; the
    // owner hears onReady or onError "Could not configure AWS S3 bucket lifecycle"
    Connection(Engine::Owner* owner, Event::Loop* loop, std::string const& address);
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    virtual ~Connection();

    void get(std::string const& key, Handler* handler) override;
    void set(std::string const& key, Encoding const& encoding, char const* data, std::uint64_t size,
             std::int64_t expiry, Handler* handler) override;
    void remove(std::string const& key, Handler* handler) override;
    void flush() override {}

    // the client goes: requests still waiting fail, running ones finish
    void release();

    // keys that would not name the object they say: empty, "/", or holding "?", "#",
    // "%", a blank or a control byte
    static bool usableKey(std::string const& key);

private:
    void send(Request* request);

    Engine::Owner* owner_;
    Event::Loop* loop_;
    Endpoint endpoint_;
    std::unique_ptr<Keeper> keeper_;
    std::unique_ptr<DNS::LibEv> libev_;
    std::unique_ptr<DNS::Context> resolver_;
    std::unique_ptr<Browse::Context> client_;
};

// the lifecycle rules document, its root element in the namespace (a text that needs
// no escaping in an attribute, as Uri makes sure)
std::string lifecycle(std::string const& xmlNamespace);

// The headers of a request in the order they are sent, the signature included; the
// time to live (negative: none) picks the tag of a request with a body.
HeaderList requestHeaders(Uri const& uri, char const* method, std::string const& path, std::string const& body,
                          Encoding const& encoding, std::int64_t ttl, Timestamp const& timestamp);

} // namespace Tavolen::NoSql::S3
