#include "web/auth/context.h"
#include <strings.h>
#include <cstring>
#include <stdexcept>
#include "base/event/loop.h"
#include "web/auth/account.h"
#include "web/auth/basic.h"
#include "web/auth/exec.h"
#include "web/auth/http.h"
#include "web/auth/ldap.h"
#include "web/auth/radius.h"

namespace Tavolen::Auth {

namespace {

bool prefixed(std::string const& url, char const* prefix) {
    size_t length = std::strlen(prefix);
    return url.size() >= length && strncasecmp(url.data(), prefix, length) == 0;
}

char const* const invalid = "invalid address, cannot create authentication backend";

Engine* orThrow(Engine* engine) {
    if (!engine) throw std::runtime_error(invalid);
    return engine;
}

} // namespace

bool sameText(std::string const& a, std::string const& b) {
    // every byte of the given text is looked at, whatever differs first
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char other = b.empty() ? 0 : static_cast<unsigned char>(b[i % b.size()]);
        difference |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ other);
    }
    return difference == 0;
}

void Operation::report(bool success) {
    Auth::Handler* handler = handler_;
    handler_ = nullptr;
    if (!handler) return;
    if (success) {
        handler->onSuccess(this);
    } else {
        handler->onFailed(this);
    }
}

ResolvedOperation::ResolvedOperation(Event::Loop* loop, std::string user, Auth::Handler* handler, bool result)
    : Operation(std::move(user), handler), timer_(loop, this, 0.0), result_(result) {}

void ResolvedOperation::cancel() { delete this; }

void ResolvedOperation::onExpired() {
    report(result_);
    delete this;
}

Engine* Context::engine(Event::Loop* loop, std::string const& url) {
    // nobody logs in through an empty address
    if (url.empty()) return new Hardcoded::Engine(loop, "");
    if (prefixed(url, "ldap://") || prefixed(url, "ldaps://")) return new Ldap::Engine(loop, url);
    if (prefixed(url, "hardcoded://")) return new Hardcoded::Engine(loop, url.substr(12));
    if (prefixed(url, accountScheme)) {
        std::string account = url.substr(sizeof accountScheme - 1);
        std::size_t colon = account.find(':');
        if (colon == std::string::npos) return new Hardcoded::Engine(loop, Hardcoded::Engine::Account{account, ""});
        return new Hardcoded::Engine(loop,
                                     Hardcoded::Engine::Account{account.substr(0, colon), account.substr(colon + 1)});
    }
    if (prefixed(url, "users://")) return new Users::Engine(loop, url.substr(8));
    if (prefixed(url, "http://") || prefixed(url, "https://")) return new Http::Engine(loop, url);
    if (prefixed(url, "file://")) return new File::Engine(loop, url.substr(7));
    if (prefixed(url, "radius://")) return new Radius::Engine(loop, url);
    return nullptr;
}

Context::Context(Event::Loop* loop, std::string const& url) : engine_(orThrow(engine(loop, url))) {}

Context::Context(Event::MainLoop* loop, std::string const& url)
    : engine_(prefixed(url, "exec://") ? new Exec::Engine<Event::MainLoop>(loop, url.substr(7))
                                       : orThrow(engine(loop, url))) {}

Context::Context(Event::ChildLoop* loop, std::string const& url)
    : engine_(prefixed(url, "exec://") ? new Exec::Engine<Event::ChildLoop>(loop, url.substr(7))
                                       : orThrow(engine(loop, url))) {}

Context::~Context() = default;

} // namespace Tavolen::Auth
