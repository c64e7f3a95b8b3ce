#pragma once
// The HTTP and HTTPS server of the management interface, on a thread of its own ("web"):
// every request is authenticated, logged and dispatched through the endpoint tables;
// what no GET row claims is served from the web directory. The TLS certificate and key
// are reloaded when their files change.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "config/files/dirmonitor.h"
#include "http/server/handler.h"
#include "web/context/authenticated.h"
#include "web/context/delays.h"
#include "web/context/sessions.h"
#include "web/server/tables.h"

namespace Config {
class File;
class Web;
} // namespace Config
namespace Database {
class Snapshot;
}
namespace Log {
class Attempts;
class Files;
class Www;
} // namespace Log
namespace Tavolen::Httpd {
class Directory;
class Server;
} // namespace Tavolen::Httpd
namespace Tavolen::OpenSSL {
class SslContext;
}
namespace Tavolen::Sql {
class Dsn;
}

namespace Tavolen::Dns {
class Context;
}

namespace Web {

class Context;
class Host;
class Pool;

class Server : public Tavolen::Httpd::Handler, private Tavolen::Event::SyncHandler, private Config::FileHandler {
public:
    // what the server uses besides its settings; none of it is owned
    struct Setup {
        // the configuration database (login sessions and database work)
        Tavolen::Sql::Dsn const* dsn = nullptr;
        Log::Files* files = nullptr;
        std::shared_ptr<Database::Snapshot> snapshot;
        Log::Attempts* attempts = nullptr;
        Config::File const* file = nullptr;
        Tables tables;
        Sessions::Limits sessions;
        LoginDelays::Limits delays;
        // the clock of the sessions; null: the system's
        Clock const* clock = nullptr;
        // the WebSockets served at once (they hold no connection slot): in all, and for
        // one session or token; past either the upgrade is refused (503, 429)
        std::size_t websockets = 1024;
        std::size_t websocketsPerLogin = 32;
        // and per client address (none while www-connections-per-client is 0, as behind
        // a reverse proxy)
        std::size_t websocketsPerClient = 64;
        // request worker threads and their queue
        std::size_t threads = 4;
        std::size_t queue = 256;
        // the blocking resolver settings of the DNS views (null: the system's)
        std::function<std::unique_ptr<Tavolen::Dns::Context>()> resolver;
    };

    // builds everything and starts the web thread; throws std::runtime_error with the
    // texts of the listeners, the web directory and the watches
    Server(Tavolen::Event::Loop* main, Host* host, Pool& pool, Config::Web const& settings, Setup const& setup);
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;
    // stops the hand-off and the workers (waiting requests get 503), closes the
    // listeners and joins the web thread once the open connections have ended
    virtual ~Server();

    Context* context() const { return context_.get(); }
    Sessions& sessions() const { return *sessions_; }
    // the first port listened on, plain or secure (for tests that listen on port 0)
    std::uint16_t port(bool secure) const;
    // main thread: the main loop has ended; what waits for it is cancelled
    void stopMain();
    // any thread: the listeners close, and the open connections end (those whose
    // answer is pending after it)
    void close() { stop_.synchronize(); }

    // Tavolen::Httpd::Handler
    Tavolen::Httpd::Receiver* onFetch(Tavolen::Httpd::Connection* connection, Header const& header) override;
    Tavolen::Httpd::Receiver* onSubmit(Tavolen::Httpd::Connection* connection, Header const& header,
                                       Variables const& variables) override;
    Tavolen::Httpd::Receiver* onSubmit(Tavolen::Httpd::Connection* connection, Header const& header, char const* data,
                                       std::size_t size) override;
    // a request that is not logged on sends a body of anonymousBodyLimit bytes at most
    // (413 beyond, before it comes): a login, a test notification
    Tavolen::Httpd::Collector* onHeader(Tavolen::Httpd::Connection* connection, Header const& header) override;
    static constexpr std::uint64_t anonymousBodyLimit = 65536;
    void onUpgrade(Tavolen::Httpd::Connection* connection, Header const& header) override;

private:
    void run();
    void onSynchronize() override;
    void onModified(std::string const& path) override;

    // the login state of a request, and its access record
    Authenticated authenticate(Header const& header) const;
    // the same for a request on the connection; a logged-on one vouches for its client
    // (its connections give way last when every slot is held)
    Authenticated authenticate(Tavolen::Httpd::Connection* connection, Header const& header) const;
    void log(Tavolen::Httpd::Connection* connection, Header const& header, Authenticated const& authenticated);
    // a POST, DELETE or upgrade logged on by its session cookie alone whose Origin (or
    // Referer) is neither the request's own origin nor that of www-url
    bool crossSite(Tavolen::Httpd::Connection* connection, Header const& header,
                   Authenticated const& authenticated) const;
    // a request with a body goes on: POST or DELETE (else 501) and not across sites
    // (else 403)
    bool admit(Tavolen::Httpd::Connection* connection, Header const& header, Authenticated const& authenticated);
    // an answer of the dispatcher with an empty body, closing the connection
    static void refuse(Tavolen::Httpd::Connection* connection, Header const& header, int status, char const* reason = "");
    void onForm(Tavolen::Httpd::Connection* connection, Header const& header, Variables const& variables,
                Authenticated const& authenticated, FormMethod const* table);
    void onRest(Tavolen::Httpd::Connection* connection, Header const& header, char const* data, std::size_t size,
                Authenticated const& authenticated, bool post);
    // a new TLS context of the configured files, null when they do not fit
    std::unique_ptr<Tavolen::OpenSSL::SslContext> loadContext() const;
    void listen(bool secure);

    // the web thread's loop: a child loop when the server runs beside the process's main
    // loop, so that a login back end may run commands ("exec://") and hear them end
    std::unique_ptr<Tavolen::Event::ThreadLoop> ownLoop_;
    Tavolen::Event::ThreadLoop& loop_;
    Tavolen::Event::SyncWatcher stop_;
    std::thread thread_;
    Config::Web const& settings_;
    Pool& pool_;
    Tables tables_;
    std::unique_ptr<Clock> loopClock_;
    std::unique_ptr<Sessions> sessions_;
    std::unique_ptr<Context> context_;
    std::unique_ptr<Tavolen::OpenSSL::SslContext> tls_;
    // contexts replaced by a reload, kept while connections may use them
    std::vector<std::unique_ptr<Tavolen::OpenSSL::SslContext>> retired_;
    std::unique_ptr<Tavolen::Httpd::Server> server_;
    std::unique_ptr<Config::DirMonitor> monitor_;
    std::unique_ptr<Tavolen::Httpd::Directory> directory_;
    std::unique_ptr<Log::Www> log_;
};

// whether the request's Origin, or its Referer when it has no Origin, is the request's
// own origin (the listener's scheme and the Host header) or that of the URL; a request
// with neither header passes
bool sameOrigin(Header const& header, bool secure, std::string const& url);

// the resource as the access log shows it: the values of secret query variables
// (privatekey, password, token, secret, subscription) become "xxxx", control bytes and
// backslashes are escaped
std::string loggedResource(char const* data, std::size_t size);
// a text with control bytes and backslashes escaped ("\x0a")
std::string escaped(std::string const& text);

} // namespace Web
