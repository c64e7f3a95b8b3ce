#pragma once
// Whether one request of the management interface is logged on: by its session cookie
// or by a REST token in its "Authorization" header, and under which user name.
#include <string>

namespace Tavolen::Httpd {
class Cookies;
class Header;
} // namespace Tavolen::Httpd
namespace Local {
class Tokens;
}

namespace Web {

class Sessions;

// The "Authorization" header split at its first blank. Throws std::runtime_error
// "authorization missing" when the header is absent or empty.
class Authorization {
public:
    explicit Authorization(Tavolen::Httpd::Header const& header);
    virtual ~Authorization() = default;
    std::string const& scheme() const { return scheme_; }
    std::string const& credentials() const { return credentials_; }

private:
    std::string scheme_;
    std::string credentials_;
};

class Authenticated {
public:
    // the session cookie alone
    Authenticated(Sessions const& sessions, Tavolen::Httpd::Cookies const& cookies);
    // the session cookie, then a "Bearer" token (exact scheme, one blank), whose name
    // replaces the session's user; tokens may be null (no snapshot yet)
    // (and then those just made, which the snapshot may not hold yet: may be null)
    Authenticated(Sessions const& sessions, Local::Tokens const* tokens, Tavolen::Httpd::Header const& header,
                  Local::Tokens const* fresh = nullptr);
    virtual ~Authenticated() = default;

    // "none" unless a session or a token was found
    std::string const& user() const { return user_; }
    bool session() const { return session_; }
    bool token() const { return token_; }
    bool loggedOn() const { return session_ || token_; }
    // what logged the request on, as one text ("token " or "session " and the
    // credential); empty when not logged on. Never logged or answered.
    std::string const& credential() const { return credential_; }

private:
    void check(Sessions const& sessions, Tavolen::Httpd::Cookies const& cookies);

    std::string user_ = "none";
    std::string credential_;
    bool session_ = false;
    bool token_ = false;
};

} // namespace Web
