#include "web/auth/radius.h"
#include <string.h>
#include <strings.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <ev.h>
#include "base/event/loop.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "base/toolbox/random.h"
#include "openssl/library/exception.h"
#include "openssl/library/functions.h"
#include "web/auth/server.h"

namespace Tavolen::Auth::Radius {

namespace {

constexpr unsigned char accessRequest = 1;
constexpr unsigned char accessAccept = 2;
constexpr std::size_t header = 20;
constexpr unsigned char messageAuthenticator = 80;
constexpr std::size_t messageAuthenticatorSize = 18;

char const* const noSecret = "cannot parse radius URL, missing shared secret";
char const* const noIdentifier = "cannot parse radius URL, missing identifier:secret combination";

Authenticator md5(std::string const& data) {
    Authenticator digest{};
    OpenSSL::MD5(reinterpret_cast<unsigned char const*>(data.data()), data.size(), digest.data());
    return digest;
}

Authenticator hmac(std::string const& secret, std::string const& data) {
    Authenticator digest{};
    unsigned int length = 0;
    OpenSSL::HMAC(OpenSSL::EVP_md5(), secret.data(), int(secret.size()),
                  reinterpret_cast<unsigned char const*>(data.data()), data.size(), digest.data(), &length);
    return digest;
}

// compares every octet, whatever differs first
bool same(unsigned char const* a, unsigned char const* b) {
    unsigned char difference = 0;
    for (std::size_t i = 0; i < 16; ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

void attribute(std::string& out, unsigned char type, std::string const& value) {
    out.push_back(char(type));
    out.push_back(char(value.size() + 2));
    out += value;
}

void clear(std::string& text) {
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
    text.clear();
}

} // namespace

// --- packets

CipherText::CipherText(std::string const& secret, unsigned char const* previous, unsigned char const* plain) {
    std::string input = secret;
    input.append(reinterpret_cast<char const*>(previous), 16);
    bytes_ = md5(input);
    clear(input);
    for (std::size_t i = 0; i < 16; ++i) bytes_[i] ^= plain[i];
}

Password::Password(std::string const& password, std::string const& secret, Authenticator const& authenticator) {
    std::size_t blocks = password.empty() ? 1 : (password.size() + 15) / 16;
    std::string plain = password;
    plain.resize(blocks * 16, '\0');
    unsigned char const* previous = authenticator.data();
    for (std::size_t i = 0; i < blocks; ++i) {
        CipherText block(secret, previous, reinterpret_cast<unsigned char const*>(plain.data()) + 16 * i);
        bytes_.append(reinterpret_cast<char const*>(block.data()), 16);
        previous = reinterpret_cast<unsigned char const*>(bytes_.data()) + 16 * i;
    }
    clear(plain);
}

bool AccessRequest::fits(std::string const& user, std::string const& password, std::string const& nas) {
    return !user.empty() && user.size() <= 253 && !nas.empty() && nas.size() <= 253 && password.size() <= 128;
}

AccessRequest::AccessRequest(unsigned char identifier, Authenticator const& authenticator, std::string const& user,
                             std::string const& plain, std::string const& nas, std::string const& secret)
    : identifier_(identifier), authenticator_(authenticator) {
    if (!fits(user, plain, nas)) throw std::runtime_error("a value that does not fit its attribute");
    Password password(plain, secret, authenticator);
    bytes_.push_back(char(accessRequest));
    bytes_.push_back(char(identifier));
    bytes_.append(2, '\0');
    bytes_.append(reinterpret_cast<char const*>(authenticator.data()), 16);
    // signed first, over the whole packet with its own value zero (RFC 3579)
    attribute(bytes_, messageAuthenticator, std::string(16, '\0'));
    attribute(bytes_, 1, user);
    attribute(bytes_, 2, password.bytes());
    attribute(bytes_, 32, nas);
    attribute(bytes_, 61, std::string("\0\0\0\5", 4));
    bytes_[2] = char(bytes_.size() >> 8);
    bytes_[3] = char(bytes_.size() & 0xff);
    Authenticator signature = hmac(secret, bytes_);
    bytes_.replace(header + 2, 16, reinterpret_cast<char const*>(signature.data()), 16);
}

AccessRequest::~AccessRequest() { clear(bytes_); }

Reply::Verdict Reply::judge(AccessRequest const& request, std::string const& secret) const {
    if (size_ < header || size_ > longest) return Verdict::ignore;
    if (data_[1] != request.identifier()) return Verdict::ignore;
    // octets past the length are padding (RFC 2865 section 3)
    std::size_t length = std::size_t(data_[2]) << 8 | data_[3];
    if (length < header || length > size_) return Verdict::ignore;
    std::string packet(reinterpret_cast<char const*>(data_), length);
    // Response Authenticator: MD5(code, identifier, length, request authenticator,
    // attributes, secret)
    std::string signed_ = packet;
    signed_.replace(4, 16, reinterpret_cast<char const*>(request.authenticator().data()), 16);
    if (!same(md5(signed_ + secret).data(), data_ + 4)) return Verdict::ignore;
    // the attributes fill the packet exactly; at most one Message-Authenticator
    std::size_t found = 0;
    for (std::size_t offset = header; offset < length;) {
        if (length - offset < 2) return Verdict::ignore;
        std::size_t size = data_[offset + 1];
        if (size < 2 || size > length - offset) return Verdict::ignore;
        if (data_[offset] == messageAuthenticator) {
            if (found || size != messageAuthenticatorSize) return Verdict::ignore;
            found = offset;
        }
        offset += size;
    }
    if (found) {
        // HMAC-MD5 over the packet with the request authenticator and its own value zero
        signed_.replace(found + 2, 16, 16, '\0');
        if (!same(hmac(secret, signed_).data(), data_ + found + 2)) return Verdict::ignore;
    }
    return data_[0] == accessAccept && found ? Verdict::accept : Verdict::refuse;
}

// --- operation

namespace {

Authenticator randomAuthenticator() {
    Authenticator authenticator{};
    OpenSSL::ERR_clear_error();
    if (OpenSSL::RAND_bytes(authenticator.data(), int(authenticator.size())) != 1)
        throw OpenSSL::Exception(OpenSSL::ERR_get_error());
    return authenticator;
}

} // namespace

Operation::Operation(Engine* engine, std::string const& user, std::string const& password, Auth::Handler* handler)
    : Auth::Operation(user, handler), engine_(engine),
      request_(static_cast<unsigned char>(Toolbox::Random::rand() & 0xff), randomAuthenticator(), user, password,
               engine->identifier(), engine->secret()),
      socket_(engine->loop(), this, engine->address().version()), timer_(this, engine->interval, engine->interval) {
    if (!socket_.connect(engine->address(), engine->port()))
        throw std::runtime_error(std::string("cannot address the RADIUS server: ") + std::strerror(errno));
    socket_.write(request_.bytes().data(), request_.bytes().size());
    sent_ = 1;
    // the schedule counts from this send, not from the start of the loop's iteration
    ev_now_update(engine->loop()->loop());
    timer_.start(engine->loop());
}

Operation::~Operation() = default;

void Operation::cancel() { delete this; }

void Operation::onData(Network::UdpSocket*, Network::NetAddress const&, char const* data, ssize_t size) {
    // the socket is connected: only the server's datagrams arrive
    Reply reply(reinterpret_cast<unsigned char const*>(data), std::size_t(size));
    Reply::Verdict verdict = reply.judge(request_, engine_->secret());
    if (verdict == Reply::Verdict::ignore) return;
    report(verdict == Reply::Verdict::accept);
    delete this;
}

void Operation::onExpired() {
    if (sent_ < engine_->transmissions) {
        // the same datagram: same identifier and authenticator
        socket_.write(request_.bytes().data(), request_.bytes().size());
        ++sent_;
        return;
    }
    report(false);
    delete this;
}

// --- engine

Engine::Engine(Event::Loop* loop, std::string const& url) : loop_(loop) {
    if (url.size() < 9 || strncasecmp(url.data(), "radius://", 9) != 0) throw std::runtime_error("not a RADIUS address");
    std::string rest = url.substr(9);
    std::size_t at = rest.find('@');
    if (rest.empty() || at == std::string::npos) throw std::runtime_error(noSecret);
    std::size_t colon = rest.find(':');
    if (colon == std::string::npos || colon > at || colon == 0) throw std::runtime_error(noIdentifier);
    identifier_ = rest.substr(0, colon);
    secret_ = rest.substr(colon + 1, at - colon - 1);
    if (secret_.empty()) throw std::runtime_error(noSecret);
    ServerAddress server(rest.substr(at + 1), "", 1812);
    if (server.host.empty()) throw std::runtime_error("cannot parse radius URL, missing host");
    port_ = server.port;
    address_ = resolveServer(server.host, ("no address for the RADIUS server " + server.host).c_str());
}

Engine::~Engine() { clear(secret_); }

Auth::Operation* Engine::authenticate(char const* user, char const* password, Auth::Handler* handler) {
    std::string name(user), secret(password);
    Auth::Operation* result = nullptr;
    // a value too long for its attribute is refused, never sent with a wrong length
    if (AccessRequest::fits(name, secret, identifier_)) {
        try {
            result = new Operation(this, name, secret, handler);
        } catch (std::exception const& error) {
            // the verdict still comes from the loop
            Logging::Proxy(Global::log, Logging::warning) << "RADIUS login back end: " << error.what();
        }
    }
    clear(secret);
    return result ? result : new ResolvedOperation(loop_, name, handler, false);
}

} // namespace Tavolen::Auth::Radius
