// The receiver's TLS and login: STARTTLS (and TLS from the first byte on the TLS
// port), AUTH LOGIN and PLAIN against the worker's login back end, the penalty of a
// failed login, and the login protection's greeting delay and turns of the checks.
#include <strings.h>
#include <algorithm>
#include <cstring>
#include <exception>
#include "base/logging/global.h"
#include "config/sections/smtp.h"
#include "network/tcp/tcpsocket.h"
#include "openssl/crypto/base64.h"
#include "smtp/transaction/command.h"
#include "smtp/login/loginbackend.h"
#include "smtp/login/plaincredentials.h"
#include "smtp/server/receiver.h"
#include "smtp/server/server.h"
#include "smtp/login/suspectedips.h"
#include "threads/context.h"

namespace Smtp {

namespace {

// seconds a client has for its TLS handshake
constexpr double handshakeTimeout = 60;

// overwrites a secret before its memory goes
void wipe(std::string& text) {
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

void warn(char const* what, std::exception const& error) {
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning) << what << error.what() << std::endl;
}

} // namespace

bool Receiver::readsLines() const {
    return state_ == Commands || state_ == AwaitUser || state_ == AwaitPassword || state_ == AwaitCredentials;
}

double Receiver::greeting() {
    SuspectedIps* protection = server_->protection();
    if (!protection || !protection->enabled()) return 0;
    try {
        // the records keep the main loop's time; the delay counts on this loop's clock
        double const delay = protection->add(from_) - protection->now();
        return delay > 0 ? Tavolen::Event::Loop::monotonic() + delay : 0;
    } catch (std::exception const& error) {
        warn("Login protection: ", error);
        return 0;
    }
}

bool Receiver::startSecure() {
    Tavolen::OpenSSL::SslContext* tls = context_->tls();
    secure_ = tls != nullptr && socket_->startTls(*tls, handshakeTimeout, nullptr);
    return secure_;
}

// --- STARTTLS

void Receiver::onStartTls(Command const&) {
    if (secure()) return write("503 5.5.1 STARTTLS: Inception not supported");
    if (!context_->tls()) return write("502 5.5.2 Missing the key to perform this operation");
    // the plug-ins' secure step runs before the ready reply and the handshake
    plugins_.clearReply();
    plugins_.onIncomingSecured([this] {
        write("220 2.0.0 Ready to start TLS");
        // The plain reader goes with the input it still holds: commands the client sent
        // behind STARTTLS are never taken as protected ones.
        if (!startSecure()) return drop();
        clear(true);
    });
}

// --- AUTH

void Receiver::onAuth(Command const& command) {
    if (!requireHelo()) return;
    // RFC 4954: one login per session, and none inside a transaction
    if (authenticated_ && !server_->smtp().auth().empty()) return write("503 5.5.1 Already authenticated");
    if (incoming_->envelope().given()) return write("503 5.5.1 AUTH not permitted during a mail transaction");
    if (!secure()) return write("503 5.5.1 Authentication is only supported on secured connections");
    char const* argument = command.argument();
    std::size_t const size = argument ? std::strlen(argument) : 0;
    if (size == 0) return write("501 5.5.4 AUTH <mechanism>");
    // the mechanism is the whole first word
    auto mechanism = [&](char const* name) {
        return size >= 5 && strncasecmp(argument, name, 5) == 0 && (size == 5 || argument[5] == ' ');
    };
    if (mechanism("LOGIN")) {
        if (size > 5) return (void)onUsername(argument + 6, size - 6);
        state_ = AwaitUser;
        return write("334 VXNlcm5hbWU6");
    }
    if (mechanism("PLAIN")) {
        if (size > 5) return (void)onCredentials(argument + 6, size - 6);
        state_ = AwaitCredentials;
        return write("334 May I see your credentials, please?");
    }
    write("502 5.5.4 Sorry, I don't support this authentication mechanism");
}

std::size_t Receiver::onLoginLine(char const* text, std::size_t size) {
    // a running check reads nothing; the line waits
    if (operation_) return 0;
    if (size == 1 && text[0] == '*' &&
        (state_ == AwaitUser || state_ == AwaitPassword || state_ == AwaitCredentials)) {
        // the client gave up: no check, and no failed login
        state_ = Commands;
        wipe(given_);
        refresh();
        write("501 5.7.0 Authentication cancelled");
        return size;
    }
    switch (state_) {
    case AwaitUser: refresh(); return onUsername(text, size);
    case AwaitPassword: refresh(); return onPassword(text, size);
    case AwaitCredentials: refresh(); return onCredentials(text, size);
    default: return 0;
    }
}

std::size_t Receiver::onUsername(char const* text, std::size_t size) {
    // a response that is not Base64 ends the exchange (RFC 4954 4)
    if (!base64(text, size)) {
        state_ = Commands;
        write("501 5.5.2 Cannot decode response");
        return size;
    }
    state_ = AwaitPassword;
    given_ = Tavolen::OpenSSL::Base64::decode(text, size);
    write("334 UGFzc3dvcmQ6");
    return size;
}

std::size_t Receiver::onPassword(char const* text, std::size_t size) {
    state_ = Commands;
    if (!base64(text, size)) {
        wipe(given_);
        write("501 5.5.2 Cannot decode response");
        return size;
    }
    std::string password = Tavolen::OpenSSL::Base64::decode(text, size);
    std::string const user = given_;
    onAuthenticate(user.c_str(), password.c_str());
    wipe(password);
    return size;
}

std::size_t Receiver::onCredentials(char const* text, std::size_t size) {
    state_ = Commands;
    if (!base64(text, size)) {
        write("501 5.5.2 Cannot decode response");
        return size;
    }
    PlainCredentials credentials(text, size);
    if (!credentials.valid()) {
        write("501 5.5.4 Credentials could not be parsed");
        return size;
    }
    onAuthenticate(credentials.user(), credentials.password());
    return size;
}

void Receiver::onAuthenticate(char const* user, char const* password) {
    // the check may end after the line that carried the texts is gone
    given_ = user;
    wipe(password_);
    password_ = password;
    before_ = authenticated_;
    decided_ = false;
    turnSince_ = Tavolen::Event::Loop::monotonic();
    takeTurn();
}

void Receiver::takeTurn() {
    SuspectedIps* protection = server_->protection();
    double wait = 0;
    if (protection && protection->enabled()) {
        try {
            double const at = protection->turn(from_, given_, ticket_);
            if (at > 0) wait = std::max(at - protection->now(), 0.001);
        } catch (std::exception const& error) {
            warn("Login protection: ", error);
        }
    }
    if (wait > 0) {
        double const now = Tavolen::Event::Loop::monotonic();
        if (now + wait - turnSince_ > SuspectedIps::longestWait) {
            // nothing is checked, so nothing is learnt and no failure counted
            wipe(password_);
            state_ = Commands;
            write("454 4.7.0 Temporary authentication failure");
            socket_->attach(context_->loop());
            if (!inData_) socket_->report();
            return;
        }
        // the lines behind wait with the login
        state_ = AwaitTurn;
        socket_->detach();
        deadline_ = now + wait;
        arm(wait);
        return;
    }
    state_ = Commands;
    // a plug-in may decide the login itself (PV_setAuthenticated), either way; the texts
    // are the receiver's copies, which outlive the step
    plugins_.onIncomingAuthentication(given_.data(), given_.size(), password_.data(), password_.size(),
                                      [this] { checkLogin(); });
}

void Receiver::ended(SuspectedIps::Outcome outcome) {
    // a login that waited for its turn may end with the session
    wipe(password_);
    SuspectedIps* protection = server_->protection();
    if (!protection || !ticket_.held()) return;
    try {
        protection->end(ticket_, outcome);
    } catch (std::exception const& error) {
        warn("Login protection: ", error);
    }
}

void Receiver::checkLogin() {
    std::string const& url = server_->smtp().auth();
    if (decided_ || authenticated_ || url.empty()) return onAuthenticateFinished();
    Tavolen::Auth::Context* backend = nullptr;
    try {
        backend = &LoginBackend::of(context_->loop(), url);
    } catch (std::exception const& error) {
        warn("SMTP login back end not available: ", error);
    }
    if (!backend) return onAuthenticateFinished();
    // nothing is read until the verdict, which never comes inside this call
    socket_->detach();
    try {
        operation_ = backend->authenticate(given_.c_str(), password_.c_str(), this);
    } catch (std::exception const& error) {
        // the check never started (no verdict will come): the client may try again
        operation_ = nullptr;
        wipe(password_);
        ended(SuspectedIps::Outcome::abandoned);
        warn("SMTP login back end failed to start a check: ", error);
        if (state_ == Closed) return;
        state_ = Commands;
        write("454 4.7.0 Temporary authentication failure");
        socket_->attach(context_->loop());
        if (!inData_) socket_->report();
        return;
    }
    wipe(password_);
}

void Receiver::onSuccess(Tavolen::Auth::Operation const*) {
    operation_ = nullptr;
    authenticated_ = true;
    onAuthenticateFinished();
}

void Receiver::onFailed(Tavolen::Auth::Operation const*) {
    operation_ = nullptr;
    authenticated_ = false;
    onAuthenticateFinished();
}

void Receiver::onAuthenticateFinished() {
    wipe(password_);
    // the check ran: its verdict counts, also when the client has gone meanwhile
    ended(authenticated_ ? SuspectedIps::Outcome::succeeded : SuspectedIps::Outcome::failed);
    if (state_ == Closed) return;
    if (authenticated_) {
        // a connection that was logged in keeps its first user name
        if (!before_) user_ = given_;
        write("235 Welcome back");
        socket_->attach(context_->loop());
        // input that waited for the verdict (inside a line the rest follows anyway)
        if (!inData_) socket_->report();
        return;
    }
    // each failure of the connection waits one second longer; the client is heard
    // again only after the answer
    penalty_ += 1;
    deadline_ = Tavolen::Event::Loop::monotonic() + penalty_;
    state_ = LoginFailed;
    socket_->detach();
    arm(std::min(penalty_, 60.0));
}

void Receiver::refuseLogin() {
    state_ = Commands;
    write("535 5.7.1 Sorry, don't know anyone with those credentials");
    socket_->attach(context_->loop());
    socket_->report();
}

} // namespace Smtp
