#include "web/server/server.h"
#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>
#include "base/event/child.h"
#include "base/json/value.h"
#include "base/logging/global.h"
#include "base/toolbox/datetime.h"
#include "base/toolbox/threadproperties.h"
#include "config/values/values.h"
#include "config/sections/web.h"
#include "database/snapshot.h"
#include "dns/core/ip.h"
#include "dns/resolver/ipaddress.h"
#include "http/server/collectors.h"
#include "http/server/connection.h"
#include "http/server/files.h"
#include "http/server/server.h"
#include "http/server/websocket.h"
#include "log/delivery/attempts.h"
#include "log/delivery/records.h"
#include "mime/fields.h"
#include "openssl/crypto/digest.h"
#include "openssl/tls/sslcontext.h"
#include "web/request/connection.h"
#include "web/request/members.h"
#include "web/context/context.h"
#include "web/live/connecthandlers.h"
#include "web/live/pool.h"

namespace Web {

using Tavolen::Logging::Proxy;
namespace Httpd = Tavolen::Httpd;

namespace {

// the path of a resource: up to its first "?"
std::string pathOf(Header const& header) {
    auto const& resource = header.resource();
    std::string path(resource.data(), resource.length());
    std::size_t query = path.find('?');
    if (query != std::string::npos) path.resize(query);
    return path;
}

char const* methodWord(int kind) {
    switch (kind) {
    case Httpd::Method::GET: return "GET";
    case Httpd::Method::POST: return "POST";
    case Httpd::Method::PUT: return "PUT";
    case Httpd::Method::DELETE: return "DELETE";
    default: return "UNKNOWN";
    }
}

bool secretName(std::string const& name) {
    for (char const* secret : {"privatekey", "password", "token", "secret", "subscription"})
        if (name == secret) return true;
    return false;
}

// runs a handler; what it lets escape answers 500 (unless it answered already)
template <typename Call>
void guarded(Connection& connection, Call&& call) {
    try {
        call();
    } catch (std::runtime_error const& error) {
        Proxy(Global::log, Tavolen::Logging::info) << "Error while handling request - " << error.what() << std::endl;
        connection.close(500);
    } catch (...) {
        connection.close(500);
    }
}

// the origin part of a URL: scheme, "://" and authority, in lower case; empty when the
// text is no absolute http(s) URL
std::string originOf(std::string const& url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return "";
    std::size_t end = url.find_first_of("/?#", scheme + 3);
    std::string origin = url.substr(0, end);
    for (char& c : origin) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (origin.rfind("http://", 0) != 0 && origin.rfind("https://", 0) != 0) return "";
    if (origin.size() <= scheme + 3) return "";
    return origin;
}

} // namespace

bool sameOrigin(Header const& header, bool secure, std::string const& url) {
    char const* origin = header.get("origin");
    char const* referer = header.get("referer");
    if (!origin && !referer) return true;
    std::string claimed = originOf(origin ? origin : referer);
    if (claimed.empty()) return false;
    if (char const* host = header.get("host")) {
        std::string own = originOf(std::string(secure ? "https://" : "http://") + host);
        if (!own.empty() && claimed == own) return true;
    }
    std::string configured = originOf(url);
    return !configured.empty() && claimed == configured;
}

std::string escaped(std::string const& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        } else {
            out.push_back(char(c));
        }
    }
    return out;
}

std::string loggedResource(char const* data, std::size_t size) {
    std::string resource(data, size);
    std::size_t query = resource.find('?');
    if (query == std::string::npos) return escaped(resource);
    std::string out = resource.substr(0, query + 1);
    std::size_t position = query + 1;
    while (position <= resource.size()) {
        std::size_t end = resource.find('&', position);
        if (end == std::string::npos) end = resource.size();
        std::string pair = resource.substr(position, end - position);
        std::size_t equals = pair.find('=');
        if (equals != std::string::npos && secretName(pair.substr(0, equals))) pair = pair.substr(0, equals + 1) + "xxxx";
        out += pair;
        if (end < resource.size()) out.push_back('&');
        position = end + 1;
    }
    return escaped(out);
}

namespace {

// a child loop beside the main loop (built on the main loop's thread), else a plain one
std::unique_ptr<Tavolen::Event::ThreadLoop> webLoop(Tavolen::Event::Loop* main) {
    if (auto* process = dynamic_cast<Tavolen::Event::MainLoop*>(main))
        return std::make_unique<Tavolen::Event::ChildLoop>(process);
    return std::make_unique<Tavolen::Event::ThreadLoop>();
}

} // namespace

Server::Server(Tavolen::Event::Loop* main, Host* host, Pool& pool, Config::Web const& settings, Setup const& setup)
    : ownLoop_(webLoop(main)), loop_(*ownLoop_), stop_(this), settings_(settings), pool_(pool), tables_(setup.tables) {
    if (!setup.dsn) throw std::runtime_error("the web server needs the configuration database");
    if (!setup.files) throw std::runtime_error("the web server needs the table of log files");
    Clock const* clock = setup.clock;
    if (!clock) {
        loopClock_ = std::make_unique<SystemClock>();
        clock = loopClock_.get();
    }
    // sessions belong to the login back end they were made with: a changed www-auth
    // (its secrets included) knows none of the earlier ones, and without a back end no
    // stored one is known
    std::string realm = settings.auth().empty() ? SessionID().str()
                                                : Tavolen::OpenSSL::sha256hex("www-auth " + settings.auth());
    sessions_ = std::make_unique<Sessions>(clock, *setup.dsn, setup.sessions, realm);
    // REST tokens follow the same rule
    if (settings.auth().empty()) sessions_->refuseTokens();
    Context::Settings contextSettings;
    contextSettings.web = &settings;
    contextSettings.dsn = setup.dsn;
    contextSettings.file = setup.file;
    contextSettings.attempts = setup.attempts;
    contextSettings.threads = setup.threads;
    contextSettings.queue = setup.queue;
    contextSettings.delays = setup.delays;
    contextSettings.resolver = setup.resolver;
    context_ = std::make_unique<Context>(main, &loop_, host, sessions_.get(), contextSettings, setup.snapshot);
    // live sockets end with their session (logout) or token (gone from a new snapshot)
    context_->revoker([&pool](std::string const& credential) { pool.thread().revoke(credential); },
                      [&pool](std::function<bool(std::string const&)> const& ended) { pool.thread().revokeIf(ended); });
    // and when their session expires
    sessions_->listen([&pool, sessions = sessions_.get()] {
        static std::string const prefix = "session ";
        pool.thread().revokeIf([sessions](std::string const& credential) {
            return credential.compare(0, prefix.size(), prefix) == 0 && !sessions->get(credential.substr(prefix.size()));
        });
    });
    if (setup.attempts) setup.attempts->streams().limit(std::size_t(std::max<int64_t>(settings.logDownloads(), 0)));
    bool secure = !settings.securePorts().ports().empty();
    if (secure && settings.certificate().certificate() && settings.privateKey().key()) {
        tls_ = loadContext();
        if (!tls_) throw std::runtime_error("Web certificate does not match private key");
    }
    // a slot needs a descriptor: the bound stays below the process's limit, so that
    // accepting never fails for the lack of one
    std::int64_t slots = settings.connections() > 0 ? settings.connections() : 1;
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
        slots = std::max<std::int64_t>(1, std::min<std::int64_t>(slots, std::int64_t(descriptors.rlim_cur) - 256));
    server_ = std::make_unique<Httpd::Server>(&loop_, tls_.get(), this, int(slots));
    server_->perClient(std::size_t(std::max<int64_t>(settings.connectionsPerClient(), 0)));
    // browsers that have seen the management interface over HTTPS keep to it
    server_->secureHeaders("strict-transport-security: max-age=31536000\r\n");
    server_->socketLimits({setup.websockets, setup.websocketsPerLogin,
                           settings.connectionsPerClient() > 0 ? setup.websocketsPerClient : 0});
    monitor_ = std::make_unique<Config::DirMonitor>(&loop_);
    directory_ = std::make_unique<Httpd::Directory>(settings.directory().c_str(), "index.html");
    directory_->extra().push_back("content-security-policy: frame-ancestors 'self'");
    if (!settings.cacheControl().empty()) directory_->extra().push_back("cache-control: " + settings.cacheControl());
    log_ = std::make_unique<Log::Www>(*setup.files, settings.accessLog());
    listen(false);
    if (tls_) listen(true);
    auto watch = [this](std::string const& path, char const* what) {
        if (path.empty()) return;
        if (!monitor_->add(Config::AbsolutePath(std::string(), path, false), this))
            throw std::runtime_error(std::string(what) + path);
    };
    watch(settings.certificate().path(), "failed to watch https certificate: ");
    watch(settings.privateKey().path(), "failed to watch https privatekey: ");
    stop_.start(&loop_);
    thread_ = std::thread([this] { run(); });
    Tavolen::Toolbox::ThreadProperties(thread_).setName("web");
}

Server::~Server() {
    // nothing waits for the main loop or a worker any more: their requests are
    // answered 503 through the web loop, which still runs
    context_->stop();
    if (thread_.joinable()) {
        stop_.synchronize();
        thread_.join();
    }
    // the WebSockets handed to the pool report their end to the HTTP server: they go first
    pool_.close();
    // the descriptors that the web loop kept of the WebSockets it handed over
    pool_.thread().abandon(&loop_);
    stop_.stop();
    log_.reset();
    directory_.reset();
    monitor_.reset();
    server_.reset();
    context_.reset();
    sessions_.reset();
}

void Server::stopMain() { context_->stop(); }

void Server::listen(bool secure) {
    auto const& ports = (secure ? settings_.securePorts() : settings_.ports()).ports();
    auto const& ips = settings_.ips();
    for (auto port : ports) {
        for (std::size_t i = 0; i < ips.size(); ++i) {
            if (server_->listen(ips[i], std::uint16_t(port), secure)) continue;
            std::string text = "Port " + std::to_string(port) + " for the internal webserver could not be opened";
            if (port <= 1023 && ::geteuid() != 0) text += ": Postvane must be started by root";
            throw std::runtime_error(text);
        }
    }
}

std::uint16_t Server::port(bool secure) const { return server_->port(secure); }

void Server::run() {
    context_->inbox().owner(std::this_thread::get_id());
    loop_.run();
}

void Server::onSynchronize() {
    stop_.stop();
    // the open connections end too (a request trickling in would hold the thread)
    server_->shutdown();
    // logins waiting for their delay would keep the loop running until their turn
    context_->delays().stop();
}

std::unique_ptr<Tavolen::OpenSSL::SslContext> Server::loadContext() const {
    std::unique_ptr<Tavolen::OpenSSL::SslContext> context;
    try {
        context = std::make_unique<Tavolen::OpenSSL::SslContext>(settings_.certificate().path().c_str(),
                                                                  settings_.privateKey().path().c_str());
        if (!context->check_private_key()) return nullptr;
        context->set_security_level(1);
    } catch (std::exception const&) {
        return nullptr;
    }
    // a cipher list the library refuses is an error of the settings, never ignored
    if (!settings_.ciphers().empty()) context->ciphers(settings_.ciphers().c_str(), "www-ciphers");
    return context;
}

void Server::onModified(std::string const&) {
    if (settings_.securePorts().ports().empty() || !tls_) return;
    std::unique_ptr<Tavolen::OpenSSL::SslContext> context;
    try {
        context = loadContext();
    } catch (std::exception const& error) {
        Proxy(Global::log, Tavolen::Logging::warning) << "Web certificate not reloaded: " << error.what() << std::endl;
        return;
    }
    // a pair that does not fit, or cannot be read, leaves the current one in use
    if (!context) {
        Proxy(Global::log, Tavolen::Logging::warning)
            << "Web certificate and private key do not match, keeping the previous ones" << std::endl;
        return;
    }
    server_->context(context.get());
    retired_.push_back(std::move(tls_));
    tls_ = std::move(context);
}

Authenticated Server::authenticate(Header const& header) const {
    auto snapshot = context_->snapshot();
    Local::Tokens const* tokens = snapshot ? snapshot->tokens.get() : nullptr;
    auto fresh = context_->freshTokens();
    return Authenticated(*sessions_, tokens, header, fresh.get());
}

Authenticated Server::authenticate(Httpd::Connection* connection, Header const& header) const {
    Authenticated authenticated = authenticate(header);
    if (authenticated.loggedOn()) connection->vouch();
    return authenticated;
}

void Server::log(Httpd::Connection* connection, Header const& header, Authenticated const& authenticated) {
    auto const& resource = header.resource();
    std::string logged = loggedResource(resource.data(), resource.length());
    std::string user = escaped(authenticated.user());
    auto data = std::make_shared<Log::WwwRecord::Data const>(
        Tavolen::Toolbox::DateTime(loop_.now()), Tavolen::Dns::IpAddress(connection->peer().ip()),
        methodWord(header.method().kind()), logged.c_str(), user.c_str());
    log_->enqueue(Log::WwwRecord(std::move(data)));
}

void Server::refuse(Httpd::Connection* connection, Header const& header, int status, char const* reason) {
    connection->close(Httpd::Features(header), status, reason);
}

Httpd::Receiver* Server::onFetch(Httpd::Connection* connection, Header const& header) {
    Authenticated authenticated = authenticate(connection, header);
    log(connection, header, authenticated);
    // the HTTP layer hands HEAD over like GET; this server answers only GET
    if (header.method().kind() != Httpd::Method::GET) {
        refuse(connection, header, 501);
        return nullptr;
    }
    std::string path = pathOf(header);
    for (GetMethod const* row = tables_.get; row && row->path; ++row) {
        if (path != row->path) continue;
        if (row->login && !authenticated.loggedOn()) {
            refuse(connection, header, 401);
            return nullptr;
        }
        Connection request(context_.get(), connection, header);
        guarded(request, [&] { row->handler(context_.get(), request, header); });
        return nullptr;
    }
    if (!directory_->process(connection, header)) refuse(connection, header, 404);
    return nullptr;
}

bool Server::crossSite(Httpd::Connection* connection, Header const& header, Authenticated const& authenticated) const {
    // a browser sends the cookie along whatever page made the request; a token is sent
    // only by its holder
    if (!authenticated.session() || authenticated.token()) return false;
    return !sameOrigin(header, connection->secure(), settings_.url());
}

bool Server::admit(Httpd::Connection* connection, Header const& header, Authenticated const& authenticated) {
    int method = header.method().kind();
    if (method != Httpd::Method::POST && method != Httpd::Method::DELETE) {
        refuse(connection, header, 501);
        return false;
    }
    if (crossSite(connection, header, authenticated)) {
        refuse(connection, header, 403);
        return false;
    }
    return true;
}

Httpd::Collector* Server::onHeader(Httpd::Connection* connection, Header const& header) {
    // whoever is not logged on has little to send: a guesser's or a stranger's body holds
    // no more than that while it arrives, however long it takes
    return collector(header, authenticate(connection, header).loggedOn() ? Httpd::bodyLimit : anonymousBodyLimit);
}

Httpd::Receiver* Server::onSubmit(Httpd::Connection* connection, Header const& header, Variables const& variables) {
    Authenticated authenticated = authenticate(connection, header);
    log(connection, header, authenticated);
    if (!admit(connection, header, authenticated)) return nullptr;
    bool post = header.method().kind() == Httpd::Method::POST;
    if (post) {
        onForm(connection, header, variables, authenticated, tables_.post);
        return nullptr;
    }
    // a DELETE names its row in the query string or in the body alike (the body wins)
    Variables all(variables);
    all.merge(Variables(header.resource()));
    onForm(connection, header, all, authenticated, tables_.remove);
    return nullptr;
}

Httpd::Receiver* Server::onSubmit(Httpd::Connection* connection, Header const& header, char const* data,
                                  std::size_t size) {
    Authenticated authenticated = authenticate(connection, header);
    log(connection, header, authenticated);
    if (!admit(connection, header, authenticated)) return nullptr;
    onRest(connection, header, data, size, authenticated, header.method().kind() == Httpd::Method::POST);
    return nullptr;
}

void Server::onForm(Httpd::Connection* connection, Header const& header, Variables const& variables,
                    Authenticated const& authenticated, FormMethod const* table) {
    std::string path = pathOf(header);
    for (FormMethod const* row = table; row && row->path; ++row) {
        if (path != row->path) continue;
        if (row->login && !authenticated.loggedOn()) return refuse(connection, header, 401);
        Connection request(context_.get(), connection, header);
        guarded(request, [&] { row->handler(context_.get(), request, header, variables); });
        return;
    }
    refuse(connection, header, 404);
}

void Server::onRest(Httpd::Connection* connection, Header const& header, char const* data, std::size_t size,
                    Authenticated const& authenticated, bool post) {
    if (!authenticated.loggedOn()) return refuse(connection, header, 401);
    char const* type = header.get("content-type");
    bool json = false;
    if (type) {
        try {
            Tavolen::Mime::ContentType parsed(type, std::strlen(type), false);
            json = parsed.type().equals("application/json");
        } catch (std::exception const&) {
        }
    }
    if (!json) return refuse(connection, header, 400, "the content type must be application/json");
    // one document, read strictly; what it gives twice is known from the same reading
    std::optional<Tavolen::JSON::Parsed> body;
    try {
        if (data && size) body.emplace(data, size);
    } catch (std::exception const&) {
        body.reset();
    }
    if (!body || body->value().type() == fjson_type_null)
        return refuse(connection, header, 400, "the body is no JSON");
    Tavolen::JSON::Value const& value = body->value();
    std::string path = pathOf(header);
    auto matches = [&path](char const* row) {
        std::size_t length = std::strlen(row);
        return path.compare(0, length, row) == 0 && (path.size() == length || path[length] == '/');
    };
    // a handler that reads its members by its table reads each once (/v1/inject takes
    // the caller's whole document)
    auto twice = [&](char const* method, char const* row) {
        auto refusal = findMembers(method, row) ? repeatedMember(*body) : std::nullopt;
        if (refusal) refuse(connection, header, 400, refusal->c_str());
        return refusal.has_value();
    };
    if (post) {
        for (RestPostMethod const* row = tables_.postRest; row && row->path; ++row) {
            if (!matches(row->path)) continue;
            if (twice("POST", row->path)) return;
            Connection request(context_.get(), connection, header);
            guarded(request, [&] { row->handler(context_.get(), request, header, authenticated, value); });
            return;
        }
    } else {
        for (RestDeleteMethod const* row = tables_.deleteRest; row && row->path; ++row) {
            if (!matches(row->path)) continue;
            if (twice("DELETE", row->path)) return;
            Connection request(context_.get(), connection, header);
            guarded(request, [&] { row->handler(context_.get(), request, header, value); });
            return;
        }
    }
    refuse(connection, header, 404);
}

namespace {

// An upgrade on its way: the connect handler's answer crosses to the web loop through
// the request (Connection), which answers 503 or 500 when it goes unanswered. On the web
// thread the upgrade is logged on again: a session or token that has ended meanwhile
// gets no WebSocket.
class PendingUpgrade : public Upgrade {
public:
    PendingUpgrade(Connection request, Header const& header, Pool& pool, std::string credential,
                   std::shared_ptr<void> place, std::function<std::string(Header const&)> credentialOf)
        : request_(std::move(request)), header_(std::make_shared<Header>(header)), pool_(pool),
          credential_(std::move(credential)), place_(std::move(place)), credentialOf_(std::move(credentialOf)) {}

    void accept(Httpd::Endpoint* endpoint) override {
        // the endpoint closes unserved unless a WebSocket takes it
        struct Built {
            explicit Built(Httpd::Endpoint* built) : endpoint(built) {}
            Built(Built const&) = delete;
            Built& operator=(Built const&) = delete;
            ~Built() {
                if (endpoint) endpoint->onClosed(nullptr);
            }
            Httpd::Endpoint* endpoint;
        };
        auto built = std::make_shared<Built>(endpoint);
        request_.answer([built, header = header_, &pool = pool_, credential = credential_, place = place_,
                         credentialOf = credentialOf_](Httpd::Connection* c, Httpd::Features const& f) mutable {
            if (!built->endpoint || credentialOf(*header) != credential) return void(c->close(f, 404, ""));
            // the socket is closed when its credential ends
            pool.thread().credential(credential);
            bool taken = c->accept(*header, built->endpoint, std::move(place));
            pool.thread().credential(std::string());
            // taken: the connection is gone, the endpoint serves
            if (taken) built->endpoint = nullptr;
            else c->close(f, 404, "");
        });
    }

    void refuse(int status) override { request_.close(status); }

private:
    Connection request_;
    std::shared_ptr<Header> header_;
    Pool& pool_;
    std::string credential_;
    std::shared_ptr<void> place_;
    std::function<std::string(Header const&)> credentialOf_;
};

} // namespace

void Server::onUpgrade(Httpd::Connection* connection, Header const& header) {
    if (settings_.managementOnly()) return refuse(connection, header, 404);
    Authenticated authenticated = authenticate(header);
    if (!authenticated.loggedOn()) return refuse(connection, header, 404);
    if (crossSite(connection, header, authenticated)) return refuse(connection, header, 403);
    std::string path = pathOf(header);
    for (ConnectMethod const* row = tables_.connect; row && row->path; ++row) {
        if (path != row->path) continue;
        // the WebSocket's place comes before its endpoint: a refused one builds nothing
        int status = 503;
        auto place = server_->reserve(authenticated.credential(), status, connection->client());
        if (!place) return refuse(connection, header, status);
        Connection request(context_.get(), connection, header);
        auto upgrade = std::make_shared<PendingUpgrade>(
            request, header, pool_, authenticated.credential(), std::move(place),
            [this](Header const& again) { return authenticate(again).credential(); });
        try {
            row->handler(context_.get(), pool_, header, upgrade);
        } catch (int refusal) {
            upgrade->refuse(refusal);
        } catch (std::exception const& error) {
            Proxy(Global::log, Tavolen::Logging::info) << "Error while handling request - " << error.what() << std::endl;
            upgrade->refuse(500);
        }
        return;
    }
    refuse(connection, header, 404);
}

} // namespace Web
