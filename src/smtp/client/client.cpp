#include "smtp/client/client.h"
#include <linux/sockios.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include "capacity/capacities.h"
#include "capacity/reduced.h"
#include "capacity/settings.h"
#include "config/sections/sections.h"
#include "config/sections/smtp.h"
#include "database/snapshot.h"
#include "dkim/cache.h"
#include "email/message/message.h"
#include "events/connection.h"
#include "mail/message.h"
#include "mime/capabilities.h"
#include "network/tcp/buffer.h"
#include "network/peers/certificate.h"
#include "openssl/library/exception.h"
#include "openssl/library/functions.h"
#include "smtp/client/commands.h"
#include "smtp/shared/connections.h"
#include "smtp/client/envelope.h"
#include "smtp/client/filters.h"
#include "smtp/client/socket.h"
#include "status/core/clock.h"
#include "status/core/mtainfo.h"
#include "status/core/tag.h"
#include "threads/context.h"
#include "threads/master.h"

namespace Smtp {

namespace {
// read by every client thread, written once at the start
std::atomic<bool> plaintextToSmarthost{false};
std::atomic<bool> unverifiedSmarthost{false};
} // namespace

bool Route::plaintextSmarthostAuth() { return plaintextToSmarthost.load(std::memory_order_relaxed); }

void Route::plaintextSmarthostAuth(bool allowed) { plaintextToSmarthost.store(allowed, std::memory_order_relaxed); }

bool Route::unverifiedSmarthostTls() { return unverifiedSmarthost.load(std::memory_order_relaxed); }

void Route::unverifiedSmarthostTls(bool allowed) { unverifiedSmarthost.store(allowed, std::memory_order_relaxed); }

Status::Tags const& Route::tags() const {
    static Status::Tags const none;
    return none;
}

std::shared_ptr<Email::Message> Sender::upcoming(Client const*, std::uint64_t) { return nullptr; }

bool Sender::promise(Client const*, std::shared_ptr<Email::Message> const&) { return false; }

namespace {

using State = Result::State;
using Tavolen::Network::TcpSocket;

// the longest stretch the step timer runs before it looks at the deadline again (and
// at whether the process stops)
constexpr double slice = 5.0;

Connections* counters(Threads::Context* context) {
    return context->master() ? context->master()->connections() : nullptr;
}

// the pool of idle message spies (null: none)
Web::Sockets* watchers(Threads::Context* context) {
    return context->master() ? context->master()->spies() : nullptr;
}

bool loopback(DNS::Ip const& ip) {
    if (ip.version() == 4) return ip.data()[0] == 127;
    if (ip.version() == 6) {
        static unsigned char const one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(ip.data(), one, 16) == 0;
    }
    return false;
}

// a local part (before the last '@') with a byte outside ASCII
bool internationalLocal(char const* address) {
    if (!address) return false;
    char const* at = std::strrchr(address, '@');
    std::size_t length = at ? std::size_t(at - address) : std::strlen(address);
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(address[i]) >= 0x80) return true;
    return false;
}

char const noSmtpUtf8[] = "the server does not accept a non-ASCII local part (no SMTPUTF8)";
// a message larger than the server's SIZE limit
struct TooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// how far a step may run past the deadline that ends it: every wait, the content's
// drain included, ends at the deadline plus this, however many steps come after it
constexpr double deadlineGrace = 1.0;

// the final reply to content that the server took right at the deadline is still
// awaited this long: a server that answers at once is heard
constexpr double finalReplyFloor = 0.5;

// the shortest time-out handed to the socket for a connection or a TLS handshake (the
// socket takes 0 for none)
constexpr double shortestSocketWait = 0.1;

// how often the progress of content on its way out is looked at
constexpr double drainCheck = 1.0;

// how long a connection we ended may take to close: a server that goes on sending (a
// greeting of megabytes) or never closes its side is reset then
constexpr double closingWait = 1.0;

// the greeting name kept (a host name is at most 253 bytes): a hostile server's endless
// first word does not go into every result
constexpr std::size_t longestGreetingName = 255;

std::string sslErrors(Tavolen::OpenSSL::Errors const& errors) {
    std::string text = "SSL error: ";
    bool first = true;
    for (auto const& message : errors.messages()) {
        if (!first) text += "; ";
        text += message;
        first = false;
    }
    return text;
}

} // namespace

Client::Client(Threads::Context* context, Config::SMTP const& config, Sender* owner)
    : context_(context),
      owner_(owner),
      timer_(this, 0.0),
      credentials_(owner->smarthost() ? Credentials(config.sink(), *owner->smarthost())
                                      : Credentials(config.sink(), nullptr, nullptr)),
      features_(credentials_),
      socket_(context->loop(), this),
      sink_(&config.sink()),
      plugins_(context->plugins().list(), context->plugins().contexts(), this) {
    if (auto* connections = counters(context_)) ++connections->connecting;
    counted_ = 1;

    Tavolen::Dns::IpAddress const& local = owner_->localIp();
    Status::MtaInfo const& mta = owner_->mta();
    bool started;
    if (sink_->ip() != nullptr) {
        port_ = sink_->port() ? sink_->port() : 25;
        started = socket_.connect(mta.bind(local), *sink_->ip(), port_, connectWait());
    } else {
        unsigned short port = 25;
        if (auto const* smarthost = owner_->smarthost(); smarthost && !smarthost->hostname().empty())
            port = smarthost->port() > 0 ? static_cast<unsigned short>(smarthost->port()) : 25;
        port_ = port;
        started = socket_.connect(mta.bind(local), mta.connect(owner_->remoteIp()), mta.port(port), connectWait());
    }
    if (started) socket_.setNodelay(true);
    // a failure at once is reported from the loop, in state "connect"
    else wait(0);
    if (auto* pool = watchers(context_))
        spies_.update(*pool, now(), local, owner_->remoteIp(), owner_->group(), owner_->tags(), false);
    if (!spies_.empty()) {
        Events::Connect event(Events::Connect::Address(local, mta.hostname()),
                              Events::Connect::Address(owner_->remoteIp(), Tavolen::Dns::Hostname()));
        spies_.send(event);
    }
}

Client::~Client() {
    if (loader_) loader_->detach();
    uncount();
}

double Client::now() const { return context_->loop()->now(); }

double Client::connectWait() const {
    return std::max(bounded(owner_->capacity().connection.timeout_connect), shortestSocketWait);
}

void Client::uncount() {
    auto* connections = counters(context_);
    if (connections && counted_ == 1) --connections->connecting;
    if (connections && counted_ == 2) --connections->connected;
    counted_ = 0;
}

double Client::finishBy() const {
    auto* connections = counters(context_);
    if (!connections || state_ != State::message || !connections->stopping.load()) return 0.0;
    return connections->finishBy.load();
}

void Client::wait(double seconds) {
    // a message on its way while the process stops: no wait past the stop's bound for it
    if (double until = finishBy(); until > 0)
        seconds = std::max(0.0, std::min(seconds, until - Tavolen::Event::Loop::monotonic()));
    double remaining = timer_.active() ? timer_.remaining() : 0.0;
    bool keep = deadline_ > 0 && timer_.active() && remaining <= seconds;
    // the step's time-out is a duration: on the monotonic clock
    deadline_ = Tavolen::Event::Loop::monotonic() + seconds;
    if (keep) return;
    timer_.stop();
    timer_.set(std::min(seconds, slice));
    timer_.start(context_->loop());
}

double Client::timeLeft() const {
    // deadlines are instants of the delivery tree's clock, which the wall clock's steps
    // do not move
    double deadline = message_ ? message_->expires() : owner_->messagesDeadline();
    if (deadline <= 0) return -1;
    return std::max(deadline + deadlineGrace - Status::Clock::steady(), 0.0);
}

double Client::bounded(double seconds) const {
    double until = timeLeft();
    return until < 0 ? seconds : std::min(seconds, until);
}

std::size_t Client::unsent() const {
    std::size_t left = socket_.pending();
    int queued = 0;
    if (socket_.fd() >= 0 && ::ioctl(socket_.fd(), SIOCOUTQ, &queued) == 0 && queued > 0) left += std::size_t(queued);
    return left;
}

void Client::onExpired() {
    if (state_ == State::connect) return onFailure(&socket_);
    // ended by us and still not closed
    if (state_ == State::unknown || state_ == State::close) return abort();
    if (state_ == State::idle || state_ == State::storage || plugins_.busy() > 0) {
        deadline_ = 0;
        return;
    }
    // a stopping process does not wait for a silent server: the step times out now,
    // unless it is a message on its way (its content, its final reply), which goes on
    // until the stop's bound for it
    auto* connections = counters(context_);
    double const until = finishBy();
    bool stopping = connections && connections->stopping.load() && until <= 0;
    if (until > 0 && deadline_ > until) deadline_ = until;
    if (draining_ && !stopping) {
        // the content on its way: every byte the server takes starts the time-out anew
        // (a slow reader is no silent one); once all of it is taken, the final reply is
        // awaited from then on
        std::size_t left = unsent();
        if (left == 0) {
            draining_ = false;
            return wait(finalReplyWait());
        }
        if (left != left_) {
            left_ = left;
            // the message's deadline caps the drain like every other wait, and so does
            // the stop's bound
            deadline_ = Tavolen::Event::Loop::monotonic() + bounded(owner_->capacity().connection.timeout_message);
            if (until > 0 && deadline_ > until) deadline_ = until;
        }
        double remaining = deadline_ - Tavolen::Event::Loop::monotonic();
        if (remaining > 0) {
            timer_.stop();
            timer_.set(std::min(remaining, drainCheck));
            timer_.start(context_->loop());
            return;
        }
    }
    double left = stopping ? 0.0 : deadline_ - Tavolen::Event::Loop::monotonic();
    if (left > 0) {
        timer_.stop();
        timer_.set(std::min(left, slice));
        timer_.start(context_->loop());
        return;
    }
    if (!spies_.empty()) spies_.send(Events::Timeout());
    if (!failedpipeline()) {
        dropMessage();
        if (state_ == State::message) {
            auto const& flags = owner_->capacity().connection.flags;
            if (flags.value(Capacity::Flags::TIMEOUT_MEANS_DELIVERED) == 1) owner_->onUnconfirmedDelivery(this);
            else owner_->onError(this, state_, Result::TIMEOUT);
        } else if (state_ != State::rset && state_ != State::close) {
            owner_->onError(this, state_, Result::TIMEOUT);
        }
    }
    // once the content has begun, no further byte of it may reach the server: a late
    // end marker would deliver a message already reported as not delivered
    if (state_ == State::message) return abort();
    quit(false);
}

void Client::abort() {
    state_ = State::unknown;
    if (loader_) loader_->detach();
    loader_ = nullptr;
    sizing_ = false;
    preloading_ = false;
    draining_ = false;
    timer_.stop();
    deadline_ = 0;
    if (socket_.fd() >= 0) {
        // a reset: the kernel drops what it still holds instead of sending it
        linger reset{1, 0};
        ::setsockopt(socket_.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    socket_.disconnect();
    if (!spies_.empty()) spies_.send(Events::Lost());
    uncount();
    owner_->onLost(this);
}

void Client::write(std::string const& text, char const* shown) {
    socket_.write(text.data(), text.size());
    bytes_ += text.size();
    if (spies_.empty() || shown == nullptr) return;
    spies_.send(*shown ? Events::Sent(shown, std::strlen(shown)) : Events::Sent(text));
}

std::size_t Client::send(char const* data, std::size_t size) {
    std::size_t written = socket_.write(data, size);
    bytes_ += size;
    if (!spies_.empty()) spies_.send(Events::Sent(data, size));
    return written;
}

bool Client::authenticated() const {
    if (credentials_.user() == nullptr) return false;
    return state_ == State::storage || (state_ >= State::mailfrom && state_ <= State::idle);
}

void Client::onBusy(Plugins const*) { socket_.detach(); }

void Client::onReady(Plugins const*) {
    socket_.attach(context_->loop());
    socket_.report();
}

bool Client::failedpipeline() const {
    return !message_ && features_.pipelining() &&
           (state_ == State::rcptto || state_ == State::data || state_ == State::message);
}

void Client::dropMessage() {
    // a load still running for the dropped message reports to nobody
    if (loader_) loader_->detach();
    loader_ = nullptr;
    sizing_ = false;
    preloading_ = false;
    message_.reset();
    wrapped_.clear();
}

void Client::quit(bool sendQuit) {
    state_ = State::unknown;
    // the server waits for the content of the transaction that went out behind the
    // last one: a QUIT would be read as content; the connection just ends
    if (following_) sendQuit = false;
    following_.reset();
    // a load still running reports to nobody
    if (loader_) loader_->detach();
    loader_ = nullptr;
    sizing_ = false;
    preloading_ = false;
    draining_ = false;
    if (sendQuit) write("QUIT\r\n");
    socket_.close();
    timer_.stop();
    deadline_ = 0;
    timer_.set(closingWait);
    timer_.start(context_->loop());
}

// --- connecting

void Client::onFailure(TcpSocket*) {
    timer_.stop();
    dropMessage();
    if (!spies_.empty()) spies_.send(Events::Failure());
    uncount();
    owner_->onError(this, state_, Result::CONNECT_REFUSED);
    owner_->onLost(this);
}

void Client::onTimeout(TcpSocket*) {
    timer_.stop();
    dropMessage();
    if (!spies_.empty()) spies_.send(Events::Failure());
    uncount();
    owner_->onError(this, state_, Result::CONNECT_NO_RESPONSE);
    owner_->onLost(this);
}

void Client::onConnected(TcpSocket* socket) {
    if (sink_->ip() == nullptr &&
        owner_->mta().handshake(socket, owner_->remoteIp(), port_, static_cast<Net::HandshakeHandler*>(this))) {
        // a proxy that never answers must not hold the connection for ever
        state_ = State::handshake;
        return wait(bounded(owner_->capacity().connection.timeout_connect));
    }
    onCompleted();
}

void Client::onCompleted() {
    // a handshake that completes after the owner closed the connection changes nothing
    if (state_ != State::connect && state_ != State::handshake) return;
    if (auto* connections = counters(context_)) {
        if (counted_ == 1) --connections->connecting;
        ++connections->connected;
    }
    counted_ = 2;
    state_ = State::intro;
    wait(bounded(owner_->capacity().connection.timeout_intro));
}

void Client::onFailed(char const*) {
    if (state_ != State::handshake) return;
    dropMessage();
    if (!spies_.empty()) spies_.send(Events::Failure());
    uncount();
    owner_->onError(this, State::handshake, Result::CONNECT_REFUSED);
    quit(false);
}

// --- the end of the socket

void Client::onClosed(TcpSocket*) {
    timer_.stop();
    if (!spies_.empty()) spies_.send(Events::Closed());
    uncount();
    if (state_ == State::close) owner_->onClosed(this);
    else owner_->onLost(this);
}

void Client::onLost(TcpSocket* socket) {
    if (state_ == State::rset || state_ == State::close || state_ == State::unknown) return onClosed(socket);
    timer_.stop();
    if (!spies_.empty()) spies_.send(Events::Lost());
    uncount();
    if (failedpipeline()) return owner_->onLost(this);
    dropMessage();
    if (state_ == State::message) {
        auto const& flags = owner_->capacity().connection.flags;
        if (flags.value(Capacity::Flags::LOST_MEANS_DELIVERED) == 0) owner_->onError(this, state_, Result::LOST);
        else owner_->onUnconfirmedDelivery(this);
    } else if (state_ == State::starttls) {
        owner_->onSecureFailed(this, socket);
        Tavolen::OpenSSL::Errors errors;
        if (!errors.empty()) {
            std::string text = sslErrors(errors);
            owner_->onError(this, state_, Result::Type::error, text.data(), text.size());
        }
    } else if (state_ != State::idle) {
        owner_->onError(this, state_, Result::LOST);
    }
    owner_->onLost(this);
}

void Client::onOverflow(TcpSocket*, Tavolen::Network::Buffer* buffer) {
    dropMessage();
    std::string held;
    held.resize(buffer->size());
    buffer->copyto(held.data(), 0, held.size());
    owner_->onError(this, state_, Result::Type::invalid, held.data(), held.size());
    reply_.clear();
    quit(false);
}

// --- reply lines

std::size_t Client::onLine(TcpSocket*, char const* line, std::size_t size) {
    if (plugins_.busy() > 0) return 0;
    if (!spies_.empty()) spies_.send(Events::Received(line, size));
    // what comes once we ended the connection means nothing (a QUIT's answer, or more
    // of an outsized reply): it is not parsed
    if (state_ == State::unknown || state_ == State::close) return size;
    Answer answer(line, size);
    try {
        if (!reply_.add(&answer)) throw std::runtime_error("invalid response from server");
        // the state at dispatch decides what the line means
        process(answer);
        if (!answer.more()) reply_.clear();
    } catch (std::exception const&) {
        dropMessage();
        static char const tooLong[] = "reply from server too long";
        if (reply_.tooLong()) owner_->onError(this, state_, Result::Type::invalid, tooLong, sizeof tooLong - 1);
        else owner_->onError(this, state_, Result::Type::invalid, line, size);
        reply_.clear();
        quit(false);
    }
    return size;
}

void Client::process(Answer const& answer) {
    switch (state_) {
    case State::intro: return processIntro(answer);
    case State::ehlo: return processEhlo(answer);
    case State::helo: return processHelo(answer);
    case State::starttls: return processStartTls(answer);
    case State::authplain:
    case State::authlogin:
    case State::authusername:
    case State::authpassword:
    case State::authcram:
    case State::authresponse: return processAuth(answer);
    case State::mailfrom: return processMailFrom(answer);
    case State::rcptto: return processRcptTo(answer);
    case State::data: return processData(answer);
    case State::message: return processMessage(answer);
    case State::rset: return processRset(answer);
    case State::idle:
        if (!answer.more()) quit(true);
        return;
    case State::storage:
        if (answer.more()) return;
        dropMessage();
        owner_->onError(this, State::storage, Result::Type::invalid, reply_);
        if (loader_) loader_->detach();
        loader_ = nullptr;
        return quit(false);
    default: return;
    }
}

void Client::report(Answer const& answer) {
    std::string text = reply_.text();
    if (auto const& snapshot = context_->data().snapshot(); snapshot && snapshot->capacities) {
        if (auto const* reduced = snapshot->capacities->reduced().match(text)) owner_->onCapacity(this, answer, reduced);
    }
    // response patterns of the domain group: none are known on this side yet
    owner_->onPatterns(this, answer, std::shared_ptr<Responses::Matches const>());
    if (failedpipeline()) return;
    dropMessage();
    owner_->onError(this, state_, Result::Type::error, reply_);
}

void Client::processIntro(Answer const& answer) {
    if (answer.more()) return;
    if (answer.code() != 220) {
        report(answer);
        return quit(false);
    }
    std::string text = reply_.text();
    greeting_ = text.substr(0, std::min(text.find(' '), longestGreetingName));
    ehlo();
}

void Client::ehlo() {
    state_ = State::ehlo;
    write(EhloMessage(owner_->mta().hostname().ascii(), owner_->localIp()).text());
    wait(bounded(owner_->capacity().connection.timeout_ehlo));
}

void Client::processEhlo(Answer const& answer) {
    if (answer.code() == 250) features_.parse(answer);
    if (answer.more()) return;
    int code = answer.code();
    auto const& capacity = owner_->capacity().connection;
    if (code == 250) {
        if (!secure() && features_.starttls() && !owner_->nostarttls() &&
            capacity.security.mode() != Capacity::Security::NEVER) {
            state_ = State::starttls;
            write("STARTTLS\r\n");
            return wait(bounded(capacity.timeout_starttls));
        }
        return authenticate();
    }
    if (code >= 400 && code <= 499) {
        report(answer);
        return quit(true);
    }
    state_ = State::helo;
    write(HeloMessage(owner_->mta().hostname().ascii(), owner_->localIp()).text());
    wait(bounded(capacity.timeout_helo));
}

void Client::authenticate() {
    auto const& capacity = owner_->capacity().connection;
    // a password in the clear only over TLS, to a loopback server or when allowed
    bool clear = secure() || owner_->plaintextAuth() || loopback(sink_->ip() ? *sink_->ip() : owner_->remoteIp());
    if (features_.crammd5()) {
        state_ = State::authcram;
        mechanism_ = Tavolen::JSON::Value("cram-md5");
        write("AUTH CRAM-MD5\r\n");
        return wait(bounded(capacity.timeout_authcram));
    }
    if ((features_.login() || features_.plain()) && !clear) {
        // no mail may leave unauthenticated: the login step fails
        static char const text[] = "AUTH refused: no password is sent over a connection without TLS";
        owner_->onError(this, features_.login() ? State::authlogin : State::authplain, Result::Type::error, text,
                        sizeof text - 1);
        return quit(true);
    }
    if (features_.login()) {
        state_ = State::authlogin;
        mechanism_ = Tavolen::JSON::Value("login");
        write("AUTH LOGIN\r\n");
        return wait(bounded(capacity.timeout_authlogin));
    }
    if (features_.plain()) {
        state_ = State::authplain;
        mechanism_ = Tavolen::JSON::Value("plain");
        write(AuthPlainMessage(credentials_).text(), "AUTH PLAIN ****");
        return wait(bounded(capacity.timeout_authplain));
    }
    state_ = State::idle;
    if (connectedReported_) return;
    connectedReported_ = true;
    owner_->onConnected(this, features_);
}

void Client::processHelo(Answer const& answer) {
    if (answer.more()) return;
    if (answer.code() != 250) {
        report(answer);
        return quit(true);
    }
    state_ = State::idle;
    if (!connectedReported_) {
        connectedReported_ = true;
        owner_->onConnected(this, features_);
    }
}

void Client::processStartTls(Answer const& answer) {
    if (answer.more()) return;
    if (answer.code() != 220) {
        state_ = State::idle;
        if (!connectedReported_) {
            connectedReported_ = true;
            owner_->onConnected(this, features_);
        }
        return;
    }
    Tavolen::OpenSSL::clearErrors();
    timer_.stop();
    deadline_ = 0;
    // bytes the server sent after its 220 go with the plain watcher
    double handshake = std::max(bounded(owner_->capacity().connection.timeout_tls), shortestSocketWait);
    if (socket_.startTls(handshake, owner_->serverName())) return;
    Tavolen::OpenSSL::Errors errors;
    if (errors.empty()) report(answer);
    else {
        dropMessage();
        std::string text = sslErrors(errors);
        owner_->onError(this, State::starttls, Result::Type::error, text.data(), text.size());
    }
    quit(false);
}

void Client::onSecured(TcpSocket* socket) {
    if (state_ != State::starttls) return;
    owner_->onSecured(this, socket);
    if (std::string why = untrustedSmarthost(); !why.empty()) {
        // no credential goes to a server that cannot show it is the smarthost; a
        // certificate may be renewed, so the message is not failed for good
        dropMessage();
        owner_->onError(this, State::starttls, Result::Type::invalid, why.data(), why.size());
        return quit(true);
    }
    features_.clear();
    ehlo();
}

std::string Client::untrustedSmarthost() const {
    Email::Smarthost const* smarthost = owner_->smarthost();
    if (smarthost == nullptr || smarthost->hostname().empty() || credentials_.user() == nullptr) return {};
    if (sink_->ip() != nullptr || !owner_->verifySmarthost()) return {};
    char const* name = smarthost->hostname().ascii();
    std::string prefix = std::string("4.7.5 the smarthost ") + (name ? name : "") + " was not verified: ";
    try {
        Tavolen::Network::Certificate certificate(&socket_);
        long verification = certificate.verification();
        if (verification != 0) {
            char const* text = Tavolen::OpenSSL::X509_verify_cert_error_string(verification);
            return prefix + (text ? text : "certificate chain not trusted");
        }
        if (!certificate.secure(smarthost->hostname(), 0)) return prefix + "certificate not valid for that name";
    } catch (std::exception const&) {
        return prefix + "no certificate";
    }
    return {};
}

void Client::processAuth(Answer const& answer) {
    if (answer.more()) return;
    auto const& capacity = owner_->capacity().connection;
    int code = answer.code();
    switch (state_) {
    case State::authlogin:
        if (code != 334) break;
        state_ = State::authusername;
        write(Base64Message(credentials_.user()).text(), nullptr);
        return wait(bounded(capacity.timeout_authusername));
    case State::authusername:
        if (code != 334) break;
        state_ = State::authpassword;
        write(Base64Message(credentials_.password()).text(), nullptr);
        return wait(bounded(capacity.timeout_authpassword));
    case State::authcram:
        if (code != 334) break;
        state_ = State::authresponse;
        write(AuthResponseMessage(credentials_, answer).text(), nullptr);
        return wait(bounded(capacity.timeout_authresponse));
    default:
        if (code != 235) break;
        state_ = State::idle;
        if (!connectedReported_) {
            connectedReported_ = true;
            owner_->onConnected(this, features_);
        }
        return;
    }
    report(answer);
    quit(true);
}

// --- the transaction

bool Client::send(std::shared_ptr<Email::Message> const& message) {
    if (state_ != State::idle || !message) return false;
    // its commands went out behind the last content
    bool written = following_ && following_ == message;
    if (following_ && !written) {
        // another message than the one promised: the open transaction is not its own
        quit(false);
        return false;
    }
    following_.reset();
    ++messages_;
    message_ = message;
    messageBytes_ = 0;
    if (!spies_.empty()) spies_.wakeup(now());
    // the message's tags are read only when some spy waits
    if (auto* pool = watchers(context_); pool && Web::Spies::any(*pool))
        spies_.update(*pool, now(), owner_->localIp(), owner_->remoteIp(), owner_->group(),
                      Status::Tags::of(message->document()), true);
    if (!message->mail()) {
        loader_ = new Email::Loader(context_, message_, this);
        // a server that offers SIZE hears the size with MAIL FROM, so the body is loaded first
        if (features_.size() && !written) {
            state_ = State::storage;
            timer_.stop();
            deadline_ = 0;
            sizing_ = true;
            return true;
        }
        // otherwise the body is built while the commands travel: the 354 finds it ready
        // and the content goes out in the round that reads it
        preloading_ = true;
    }
    mailFrom(written);
    return true;
}

namespace {

// counts the bytes of a stream and keeps none
class Counter : public Tavolen::Filter::Result {
public:
    std::size_t append(char const*, std::size_t size, bool) override {
        bytes_ += size;
        return size;
    }
    using Tavolen::Filter::Result::append;
    std::uint64_t bytes() const { return bytes_; }

private:
    std::uint64_t bytes_ = 0;
};

// a message that needs a conversion for this server that cannot be made (RFC 3463 5.6.3)
char const unconvertible[] =
    "Conversion required but not supported: the message needs 8-bit data, lines over 998 bytes or NUL bytes, "
    "which this server does not take, and cannot be converted without breaking its DKIM signature, or has such "
    "data in a header field, outside its parts or in a part under an encoding of its own (x-)";

class Unconvertible : public std::runtime_error {
public:
    Unconvertible() : std::runtime_error(unconvertible) {}
};

} // namespace

std::uint64_t Client::measure(Tavolen::Mail::Message* mail) {
    Counter counter;
    Tavolen::Mime::Capabilities const* capabilities = prepare(mail);
    if (!capabilities) throw Unconvertible();
    mail->object()->encode(&counter, *capabilities, true);
    return counter.bytes();
}

std::string const& Client::commands(Email::Message const& message) {
    // one buffer for every message of the connection
    commands_.clear();
    MessageEnvelope envelope(message);
    // an address whose local part needs UTF-8 cannot go to a server without it
    if (!features_.smtputf8() && (internationalLocal(envelope.senderUtf8) || internationalLocal(envelope.recipientUtf8)))
        throw InvalidCommand(noSmtpUtf8);
    if (features_.size() && message.mail()) {
        // the size as sent (RFC 1870: without the end marker and the doubled dots)
        envelope.size = measure(message.mail());
        std::uint64_t limit = features_.sizeLimit();
        if (limit != 0 && envelope.size > limit)
            throw TooLarge("the server's SIZE limit of " + std::to_string(limit) + " bytes is below the message's " +
                           std::to_string(envelope.size) + " bytes");
    }
    if (features_.pipelining()) appendPipeline(commands_, features_, envelope, features_.dsn());
    else appendMailFrom(commands_, features_, envelope, features_.dsn());
    return commands_;
}

bool Client::following() {
    // Only where the commands of a message depend on nothing the content's reply or a
    // watcher could change: no SIZE (the next body would have to be built and signed
    // now), no plug-ins (their hooks hold steps), nobody watching the session.
    if (!features_.pipelining() || features_.size() || plugins_.loaded() || !spies_.empty()) return false;
    auto next = owner_->upcoming(this, bytes_);
    if (!next) return false;
    try {
        commands(*next);
    } catch (std::exception const&) {
        // it goes the usual way, where its refusal is reported
        return false;
    }
    if (!owner_->promise(this, next)) return false;
    following_ = std::move(next);
    return true;
}

void Client::mailFrom(bool written) {
    state_ = State::mailfrom;
    if (written) return wait(bounded(owner_->capacity().connection.timeout_mailfrom));
    std::string const* text = nullptr;
    try {
        text = &commands(*message_);
    } catch (Unconvertible const& error) {
        refuse(error.what(), "5.6.3 ");
        return;
    } catch (TooLarge const& error) {
        // nothing was sent: larger than this server takes (RFC 1870), final for it
        refuse(error.what(), "5.3.4 ");
        return;
    } catch (InvalidCommand const& error) {
        // nothing was sent: the message itself cannot go (an error with an enhanced
        // status, which is final), the connection stays usable; RFC 6531 for a
        // non-ASCII address the server cannot take, any other address that cannot be
        // written as a command
        refuse(error.what(), error.what() == std::string(noSmtpUtf8) ? "5.6.7 " : "5.1.0 ");
        return;
    } catch (std::exception const& error) {
        dropMessage();
        state_ = State::idle;
        std::string reason = error.what();
        owner_->onError(this, State::mailfrom, Result::Type::invalid, reason.data(), reason.size());
        owner_->onReusable(this);
        return;
    }
    write(*text);
    commandsWritten();
    wait(bounded(owner_->capacity().connection.timeout_mailfrom));
}

void Client::commandsWritten() {
    // a buffer that grew for outsized parameters goes once they are out
    if (commands_.capacity() > commandsKept) std::string().swap(commands_);
}

void Client::refuse(std::string const& reason, char const* status) {
    dropMessage();
    state_ = State::idle;
    std::string text = status + reason;
    owner_->onError(this, State::mailfrom, Result::Type::error, text.data(), text.size());
    owner_->onReusable(this);
}

void Client::processMailFrom(Answer const& answer) {
    if (answer.more()) return;
    auto const& capacity = owner_->capacity().connection;
    if (answer.code() == 250) {
        state_ = State::rcptto;
        if (!features_.pipelining()) {
            MessageEnvelope envelope(*message_);
            commands_.clear();
            appendRcptTo(commands_, features_, envelope, features_.dsn());
            write(commands_);
            commandsWritten();
        }
        return wait(bounded(capacity.timeout_rcptto));
    }
    report(answer);
    if (!features_.pipelining()) {
        state_ = State::idle;
        return owner_->onReusable(this);
    }
    state_ = State::rcptto;
    wait(bounded(capacity.timeout_rcptto));
}

void Client::processRcptTo(Answer const& answer) {
    if (answer.more()) return;
    int code = answer.code();
    if (code == 250 || code == 251 || code == 252) {
        state_ = State::data;
        if (!features_.pipelining()) write("DATA\r\n");
        return wait(bounded(owner_->capacity().connection.timeout_data));
    }
    report(answer);
    if (!features_.pipelining()) {
        state_ = State::idle;
        return owner_->onInvalid(this);
    }
    state_ = State::data;
    wait(bounded(owner_->capacity().connection.timeout_data));
}

void Client::processData(Answer const& answer) {
    if (answer.more()) return;
    if (answer.code() == 354) {
        if (!message_) return quit(false);
        return content();
    }
    report(answer);
    quit(true);
}

void Client::content() {
    wrapped_.assign(message_);
    plugins_.onOutData(&wrapped_, [this] {
        // closed by the owner while a plug-in held the step
        if (state_ != State::data || !message_) return;
        // a replacement set by a plug-in goes instead of the message's own content
        if (Tavolen::Mail::Message* replacement = wrapped_.replacement()) return send(replacement);
        if (Tavolen::Mail::Message* mail = message_->mail()) return send(mail);
        state_ = State::storage;
        timer_.stop();
        deadline_ = 0;
        // a load started with the commands goes on; its end sends the content
        if (!loader_) loader_ = new Email::Loader(context_, message_, this);
    });
}

void Client::onSuccess(Email::Loader const*) {
    loader_ = nullptr;
    if (sizing_) {
        sizing_ = false;
        return mailFrom();
    }
    if (preloading_) {
        preloading_ = false;
        // loaded before the 354: the content goes when it comes
        if (state_ != State::storage) return;
    }
    send(message_->mail());
}

void Client::onFailure(Email::Loader const*, Result::State state, Result::Internal code, char const*) {
    // the loader ends itself after this call
    loader_ = nullptr;
    dropMessage();
    // also when the commands are out: the connection ends before any content, so the
    // server keeps nothing
    quit(false);
    owner_->onError(this, state, code);
}

void Client::onReschedule(Email::Loader const*, long seconds) {
    loader_ = nullptr;
    dropMessage();
    quit(false);
    owner_->onReschedule(this, seconds);
}

Tavolen::Mime::Capabilities const* Client::prepare(Tavolen::Mail::Message* mail) {
    char const* host = owner_->mta().hostname().ascii();
    auto carries = [mail] { return !mail->dkimKeys().empty() || !mail->arcKeys().empty(); };
    if (!carries()) {
        // the configured keys of the From domain first, then the message's own
        context_->data().cache().applyto(mail, host);
        message_->keys().applyto(mail, host);
    }
    Tavolen::Mime::Capabilities const& hop = features_;
    // what we sign goes 7-bit; when a foreign signature keeps it as it is, the hop's own
    // capabilities may still take it
    if (carries() && mail->fix(Tavolen::Mime::Capabilities::standard())) return &Tavolen::Mime::Capabilities::standard();
    return mail->fix(hop) ? &hop : nullptr;
}

void Client::send(Tavolen::Mail::Message* mail) {
    Tavolen::Mime::Capabilities const* fitting = prepare(mail);
    if (!fitting) {
        // never sent in a form the server does not take: the connection ends before the
        // end marker, so the server keeps nothing
        dropMessage();
        quit(false);
        std::string text = std::string("5.6.3 ") + unconvertible;
        owner_->onError(this, State::message, Result::Type::error, text.data(), text.size());
        return;
    }
    Tavolen::Mime::Capabilities const& capabilities = *fitting;
    state_ = State::message;
    {
        Smtp::Socket out(&socket_, spies_.empty() ? nullptr : &spies_);
        {
            Tavolen::Filter::SMTPEncode encode(&out);
            Tavolen::Filter::CombineCalls combine(&encode);
            mail->object()->encode(&combine, capabilities, true);
        }
        if (!spies_.empty() && spies_.wantrender()) spies_.render(Events::Email(mail));
        messageBytes_ = out.bytes();
        bytes_ += messageBytes_;
        // the next transaction's commands go in the same write, behind the end marker
        // (RFC 2920: the content may open a group of pipelined commands)
        if (following()) {
            out.append(commands_.data(), commands_.size(), false);
            bytes_ += commands_.size();
            commandsWritten();
        }
    }
    // the content is out (end marker included); the reply is awaited once the plug-ins
    // let the step pass
    plugins_.onOutSent(capabilities, message_, mail,
                       [this] {
                           if (state_ != State::message) return;
                           // the final reply's wait starts once the server has taken
                           // the content; until then its progress is watched
                           left_ = unsent();
                           if (left_ == 0) return wait(finalReplyWait());
                           draining_ = true;
                           deadline_ = Tavolen::Event::Loop::monotonic() +
                                       bounded(owner_->capacity().connection.timeout_message);
                           timer_.stop();
                           timer_.set(drainCheck);
                           timer_.start(context_->loop());
                       });
}

double Client::finalReplyWait() const {
    double seconds = owner_->capacity().connection.timeout_message;
    // the message's deadline ends the wait, also when none of it is left: a silent
    // server does not hold the message beyond
    double until = timeLeft();
    if (until < 0) return seconds;
    return std::min(seconds, std::max(until, finalReplyFloor));
}

void Client::processMessage(Answer const& answer) {
    if (answer.more()) return;
    draining_ = false;
    if (!spies_.empty()) spies_.sleep(now());
    if (answer.code() == 250) {
        dropMessage();
        state_ = State::idle;
        owner_->onConfirmedDelivery(this, reply_);
        owner_->onReusable(this);
        // the owner did not go on with the message it promised: its transaction is
        // open on the server and ends with the connection, without content
        if (following_ && state_ == State::idle) quit(false);
        return;
    }
    report(answer);
    owner_->onInvalid(this);
}

void Client::reset() {
    // a transaction is open behind the failed one: the server reads everything as its
    // content now, so the connection ends instead
    if (following_) return close();
    state_ = State::rset;
    write("RSET\r\n");
    // (capped by the deadline of the messages waiting for the connection)
    wait(bounded(owner_->capacity().connection.timeout_rset));
}

void Client::processRset(Answer const& answer) {
    if (answer.more()) return;
    if (answer.code() == 250) {
        state_ = State::idle;
        return owner_->onReset(this);
    }
    quit(true);
}

void Client::close() {
    if (state_ == State::close) return;
    bool idle = state_ == State::idle;
    quit(idle);
    state_ = State::close;
}

void Client::idle() {
    if (!spies_.empty()) spies_.send(Events::Idle());
    spies_.detach();
}

void Client::idle(double seconds) {
    if (!spies_.empty()) spies_.send(Events::Idle(seconds));
}

} // namespace Smtp
