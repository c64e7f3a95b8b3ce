#include "web/auth/ldap.h"
#include <strings.h>
#include <algorithm>
#include <stdexcept>
#include "base/event/loop.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "network/tcp/buffer.h"
#include "openssl/library/exception.h"
#include "openssl/tls/sslcontext.h"
#include "web/auth/server.h"

namespace Tavolen::Auth::Ldap {

namespace {

constexpr std::size_t longestUser = 255;
constexpr std::size_t longestPassword = 4096;
// input held while the answer is incomplete
constexpr std::size_t longestInput = 64 * 1024;

char const* const unresolved = "failed to resolve ldap hostname";

} // namespace

// --- operation

Operation::Operation(Engine* engine, std::string const& user, std::string const& password, Auth::Handler* handler)
    : Auth::Operation(user, handler), engine_(engine), socket_(engine->loop(), this),
      request_(DistinguishedName(user, engine->base()), password), tls_(engine->tls()), secure_(engine->secure()),
      timer_(this, 0.0) {}

Operation::~Operation() = default;

bool Operation::start() { return socket_.connect(engine_->address(), engine_->port(), engine_->limits.connect); }

void Operation::cancel() {
    handler_ = nullptr;
    socket_.disconnect();
    delete this;
}

void Operation::onConnected(Network::TcpSocket* socket) {
    if (!secure_) return send();
    // the certificate must be issued for the host of the address, by a trusted issuer
    if (!socket->startTls(*tls_, engine_->limits.tls, engine_->host().c_str())) {
        warn("could not start TLS with");
        finish(false, false);
    }
}

void Operation::onSecured(Network::TcpSocket*) { send(); }

void Operation::send() {
    socket_.write(request_.bytes().data(), request_.bytes().size());
    phase_ = Phase::waiting;
    timer_.set(engine_->limits.answer);
    timer_.start(engine_->loop());
}

void Operation::onData(Network::TcpSocket*, Network::Buffer* buffer) {
    if (phase_ != Phase::waiting) {
        // whatever follows the verdict is not read
        buffer->shrink(buffer->size());
        return;
    }
    unsigned char start[BindResponse::longest];
    std::size_t size = buffer->copyto(start, 0, std::min(buffer->size(), sizeof start));
    BindResponse response;
    switch (response.parse(start, size)) {
    case Parse::incomplete:
        if (buffer->size() <= longestInput) return;
        warn("an answer too long from");
        buffer->shrink(buffer->size());
        return finish(false, false);
    case Parse::malformed:
        warn("an unreadable answer from");
        buffer->shrink(buffer->size());
        return finish(false, false);
    case Parse::parsed:
        buffer->shrink(buffer->size());
        return finish(response.result() == 0, true);
    }
}

void Operation::verdict(bool success) {
    if (reported_) return;
    reported_ = true;
    report(success);
}

void Operation::finish(bool success, bool answered) {
    verdict(success);
    if (phase_ == Phase::closing) return;
    phase_ = Phase::closing;
    if (answered) {
        UnbindRequest unbind;
        socket_.write(unbind.bytes().data(), unbind.bytes().size());
    }
    socket_.close();
    timer_.set(engine_->limits.close);
    timer_.start(engine_->loop());
}

void Operation::onExpired() {
    if (phase_ == Phase::waiting) {
        warn("no answer in time from");
        return finish(false, false);
    }
    // the server did not end the connection in time
    socket_.disconnect();
    delete this;
}

void Operation::onFailure(Network::TcpSocket*) {
    warn("could not connect to");
    verdict(false);
    delete this;
}

void Operation::onTimeout(Network::TcpSocket*) {
    warn("no connection in time to");
    verdict(false);
    delete this;
}

void Operation::onLost(Network::TcpSocket*) {
    // a failed TLS handshake ends here too
    if (!reported_) warn("lost the connection before the answer to");
    verdict(false);
    delete this;
}

void Operation::onClosed(Network::TcpSocket*) {
    verdict(false);
    delete this;
}

void Operation::warn(char const* what) const {
    Logging::Proxy(Global::log, Logging::warning)
        << "LDAP login back end: " << what << " " << engine_->address() << " port " << engine_->port();
}

// --- engine

Engine::Engine(Event::Loop* loop, std::string const& url) : loop_(loop) {
    secure_ = url.size() >= 8 && strncasecmp(url.data(), "ldaps://", 8) == 0;
    if (!secure_ && (url.size() < 7 || strncasecmp(url.data(), "ldap://", 7) != 0))
        throw std::runtime_error("not an LDAP address");
    std::string rest = url.substr(secure_ ? 8 : 7);
    // the ldaps port by default for ldaps: TLS to the plain port would fail every time
    ServerAddress server(rest, "/", secure_ ? 636 : 389);
    if (server.host.empty()) throw std::runtime_error(unresolved);
    host_ = server.host;
    port_ = server.port;
    if (server.end < rest.size()) base_ = rest.substr(server.end + 1);
    address_ = resolveServer(host_, unresolved);
    if (secure_) {
        trust(nullptr);
    } else if (!loopback(address_)) {
        Logging::Proxy(Global::log, Logging::warning)
            << "the LDAP login back end sends passwords unencrypted to " << host_ << "; use an ldaps:// address";
    }
}

Engine::~Engine() = default;

void Engine::trust(char const* caFile) {
    auto context = std::make_shared<OpenSSL::SslContext>(OpenSSL::SslContext::clientVerify);
    if (caFile && context->set_CAfile(caFile) != 1) throw std::runtime_error(std::string("cannot load CA file ") + caFile);
    tls_ = std::move(context);
}

bool Engine::acceptable(std::string const& user, std::string const& password) {
    if (user.empty() || user.size() > longestUser) return false;
    for (unsigned char c : user)
        if (c < 0x20 || c == 0x7f) return false;
    return !password.empty() && password.size() <= longestPassword;
}

Auth::Operation* Engine::authenticate(char const* user, char const* password, Auth::Handler* handler) {
    std::string name(user), secret(password);
    Auth::Operation* result = nullptr;
    if (acceptable(name, secret)) {
        auto* operation = new Operation(this, name, secret, handler);
        if (operation->start()) {
            result = operation;
        } else {
            // no socket: the verdict still comes from the loop
            delete operation;
        }
    }
    OpenSSL::wipe(secret);
    return result ? result : new ResolvedOperation(loop_, name, handler, false);
}

} // namespace Tavolen::Auth::Ldap
