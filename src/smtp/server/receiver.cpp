#include "smtp/server/receiver.h"
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include "network/localips/localips.h"
#include "rabbit/clients/operation.h"
#include "base/logging/global.h"
#include "base/json/utf8.h"
#include "base/json/value.h"
#include "config/sections/rabbit.h"
#include "config/sections/smtp.h"
#include "database/snapshot.h"
#include "email/message/address.h"
#include "email/message/message.h"
#include "local/addresses.h"
#include "mail/message.h"
#include "mime/limits.h"
#include "mime/object.h"
#include "network/tcp/buffer.h"
#include "network/tcp/tcpsocket.h"
#include "rabbit/clients/publisher.h"
#include "rabbit/clients/publishers.h"
#include "smtp/transaction/command.h"
#include "smtp/shared/connections.h"
#include "smtp/shared/data.h"
#include "smtp/transaction/decoders.h"
#include "smtp/server/proxyprefix.h"
#include "smtp/server/server.h"
#include "events/connection.h"
#include "threads/master.h"
#include "status/core/mtainfo.h"
#include "threads/context.h"
#include "threads/master.h"
#include "threads/worker.h"

namespace Smtp {

using Tavolen::JSON::Value;
using Tavolen::Network::Buffer;
using Tavolen::Network::TcpSocket;

double Receiver::proxyTimeout = 5.0;
double Receiver::stopTime = 10.0;

namespace {
// the reply to a message whose document the broker would not take
char const* const tooLarge = "552 5.3.4 Message too large to be queued";
} // namespace

// Lets completions from the publisher threads find the receiver while it exists. The
// receiver pointer is read and cleared on the worker thread only. The worker's context
// is reached under the lock while the receiver lives: a confirm that comes after the
// session ended (at shutdown, after the worker pool went, when the broker connection
// ends its operations) is dropped instead of reaching a context that is gone.
class Receiver::Token : public std::enable_shared_from_this<Token> {
public:
    Token(Receiver* receiver, Threads::Context* context) : receiver(receiver), context_(context) {}

    // any thread: the outcome goes to the receiver on its worker, if it is still there
    void confirm(bool confirmed, std::size_t index) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!context_) return;
        context_->transfer(new Threads::Function([token = shared_from_this(), confirmed, index] {
            if (token->receiver) token->receiver->onConfirmed(confirmed, index);
        }));
    }
    // worker thread: the receiver goes
    void detach() {
        receiver = nullptr;
        std::lock_guard<std::mutex> guard(mutex_);
        context_ = nullptr;
    }

    Receiver* receiver;

private:
    std::mutex mutex_;
    Threads::Context* context_;
};

// Watches the client's socket for room while reading is stopped because our replies
// pile up unread.
class Receiver::Drain : public Tavolen::Event::IoHandler {
public:
    Drain(Receiver* receiver, int fd) : receiver_(receiver), watcher_(this, fd, EV_WRITE) {}
    void start(Tavolen::Event::Loop* loop) { watcher_.start(loop); }
    void stop() { watcher_.stop(); }
    void onWritable(int) override {
        watcher_.stop();
        receiver_->onDrained();
    }

private:
    Receiver* receiver_;
    Tavolen::Event::IoWatcher watcher_;
};

// Looks every goneCheck seconds, while the message waits for the broker and the socket is
// not read, whether the client has closed or shut its side of the connection.
class Receiver::Gone : public Tavolen::Event::TimerHandler {
public:
    explicit Gone(Receiver* receiver) : receiver_(receiver), timer_(this, goneCheck, goneCheck) {}
    ~Gone() { timer_.stop(); }
    void start(Tavolen::Event::Loop* loop) {
        if (!timer_.active()) timer_.start(loop);
    }
    void stop() { timer_.stop(); }
    void onExpired() override {
        pollfd probe{receiver_->socket_->fd(), POLLRDHUP, 0};
        if (::poll(&probe, 1, 0) <= 0 || (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return;
        timer_.stop();
        receiver_->onGone();
    }

private:
    Receiver* receiver_;
    Tavolen::Event::TimerWatcher timer_;
};

namespace {

// an address and port of a socket end
void endpoint(int fd, bool peer, DNS::Ip& address, std::uint16_t& port) {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    auto* raw = reinterpret_cast<sockaddr*>(&storage);
    if ((peer ? getpeername(fd, raw, &size) : getsockname(fd, raw, &size)) != 0)
        throw std::runtime_error(std::strerror(errno));
    address = DNS::Ip(raw);
    // an IPv4 client on an IPv6 socket counts as IPv4
    if (address.version() == 6 && IN6_IS_ADDR_V4MAPPED(static_cast<in6_addr const*>(address))) {
        in_addr v4;
        std::memcpy(&v4, address.data() + 12, 4);
        address = DNS::Ip(v4);
    }
    port = storage.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

std::string text(DNS::Ip const& address) { return DNS::Printable(address).data(); }

bool startsWith(char const* text, char const* prefix) {
    return text && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// the verb as the client wrote it, without control characters
std::string printable(char const* verb) {
    std::string out(verb ? verb : "");
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// a parameter's value by its name in any case (null: not given)
char const* parameter(Command const& command, char const* name) { return command[name]; }

} // namespace

Receiver::Receiver(Server* server, Threads::Context* context, TcpSocket* listener, bool secure)
    : TcpLineHandler(maximumLine), server_(server), context_(context),
      socket_(std::make_unique<TcpSocket>(*listener, this)), timer_(this, 0.0),
      idle_(this), secure_(secure), authenticated_(server->smtp().auth().empty()),
      token_(std::make_shared<Token>(this, context)),
      incoming_(std::make_unique<Incoming>(this, server->smtp(), context->resolver(), context->spam())),
      plugins_(context->plugins().list(), context->plugins().contexts(), this) {
    // the addresses first: a connection its client reset before it was taken has none,
    // and a session that throws here was never registered (its destructor does not run)
    endpoint(socket_->fd(), true, from_, fromPort_);
    endpoint(socket_->fd(), false, to_, toPort_);
    server_->opened(context_, this);
    try {
        start();
    } catch (...) {
        // nothing of a session that could not start stays behind
        token_->detach();
        if (counted_) context_->master()->connections()->incoming(-1);
        if (!client_.empty()) server_->leave(client_);
        if (drain_) drain_->stop();
        timer_.stop();
        idle_.stop();
        server_->closed(context_, this);
        throw;
    }
}

void Receiver::start() {
    socket_->setNodelay(true);
    context_->master()->connections()->incoming(1);
    counted_ = true;
    tlsPort_ = secure_;
    clear(true);
    if (server_->smtp().proxy().contains(from_)) {
        // the header is read as it arrives; the connection is dropped when it is late
        state_ = AwaitProxy;
        deadline_ = Tavolen::Event::Loop::monotonic() + proxyTimeout;
        socket_->attach(context_->loop());
        arm(proxyTimeout);
        return;
    }
    admit();
}

Receiver::~Receiver() {
    server_->closed(context_, this);
    token_->detach();
    gone_.reset();
    if (operation_) operation_->cancel();
    ended(SuspectedIps::Outcome::abandoned);
    if (counted_) context_->master()->connections()->incoming(-1);
    if (!client_.empty()) server_->leave(client_);
    if (drain_) drain_->stop();
    timer_.stop();
    idle_.stop();
    if (socket_ && socket_->state() != TcpSocket::Idle) socket_->disconnect();
}

Value Receiver::json() const {
    Value out(fjson_type_object);
    out.set("local-ip", Value(text(to_)));
    out.set("local-port", Value(int64_t(toPort_)));
    out.set("remote-ip", Value(text(from_)));
    out.set("remote-port", Value(int64_t(fromPort_)));
    out.set("secure", Value(secure()));
    if (authenticated_ && !user_.empty()) out.set("user", Value(user_));
    return out;
}

void Receiver::admit() {
    state_ = server_->smtp().range().contains(from_) ? Admitted : Refused;
    if (state_ == Admitted) {
        // one client (an IPv4 address, an IPv6 /64) holds a bounded share of the sessions
        std::string const client = DNS::clientKey(from_);
        if (server_->enter(client, context_->master()->connections()->incomingLimit())) client_ = client;
        else crowded_ = true, state_ = Refused;
    }
    info_ = server_->state().info(Tavolen::Dns::IpAddress(to_));
    if (!info_) info_ = std::make_shared<Status::MtaInfo>(Tavolen::Dns::IpAddress(to_), Tavolen::Dns::Error(0));
    incoming_->address(info_);
    deadline_ = 0;
    if (tlsPort_ && !startSecure()) return drop();
    // a refusal goes out at once: one held for a guesser's delay would keep an incoming
    // place that the per-client bound does not count
    deadline_ = state_ == Admitted ? greeting() : 0;
    onExpired();
}

void Receiver::arm(double seconds) {
    timer_.stop();
    timer_.set(std::max(seconds, 0.001));
    timer_.start(context_->loop());
}

void Receiver::refresh() { deadline_ = Tavolen::Event::Loop::monotonic() + double(server_->smtp().timeout()); }

void Receiver::onExpired() {
    // session time-outs count on the monotonic clock: setting the system's clock
    // neither ends a session early nor keeps an idle one
    double const now = Tavolen::Event::Loop::monotonic();
    if (state_ == Closed) {
        // a stopping session waits for its socket's end within the bound only (a close
        // step that plug-ins hold ends it when they let go)
        if (!stopping_ || plugins_.busy() > 0) return;
        if (deadline_ > now) return arm(deadline_ - now);
        if (socket_->state() != TcpSocket::Idle) socket_->disconnect();
        idle_.start(context_->loop());
        return;
    }
    if (deadline_ > now) return arm(std::min(deadline_ - now, 60.0));
    if (state_ == AwaitProxy) return drop();
    // the checks of a message (their lookups have time-outs of their own) and the steps
    // plug-ins hold are never cut short; waiting for the broker is
    if (held() && !stopping_) {
        refresh();
        return arm(double(server_->smtp().timeout()));
    }
    if (state_ == Publishing && !withdraw()) {
        // a copy is queued, or written and not confirmed: no 4xx may answer the message
        // (it would be sent twice); its answer is awaited, at a stop within the bound
        if (!stopping_) {
            refresh();
            return arm(double(server_->smtp().timeout()));
        }
        Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
            << "received message " << (outcomes_.empty() ? std::string() : outcomes_[0].identifier)
            << " not yet confirmed by the broker at the stop: the connection is closed without a reply" << std::endl;
        return drop();
    }
    // a client that does not read its replies would not read this one either
    if (paused_) return drop();
    if (stopping_) return shutDown();
    if (!proceed()) {
        plugins_.clearReply();
        write("421 4.4.2 Timeout");
        return close();
    }
    // closed, or a login failed again among the input that waited (or waits for its turn)
    if (state_ == Closed || state_ == LoginFailed || state_ == AwaitTurn) return;
    refresh();
    arm(double(server_->smtp().timeout()));
}

bool Receiver::proceed() {
    if (held()) return true;
    switch (state_) {
    case Admitted: greet(); return true;
    case Refused:
        socket_->attach(context_->loop());
        write(crowded_ ? "421 4.7.0 Too many connections from your address" : "554 5.7.1 Access denied");
        close();
        return true;
    case LoginFailed: refuseLogin(); return true;
    case AwaitTurn: takeTurn(); return true;
    default: return false;
    }
}

// the pool of idle message spies (null: none)
static Web::Sockets* watchers(Threads::Context* context) {
    return context->master() ? context->master()->spies() : nullptr;
}

void Receiver::watch() {
    if (auto* pool = watchers(context_)) spies_.update(*pool, context_->loop()->now(), from_, to_);
}

void Receiver::shown(std::string const& line) {
    // what a login sends stays out of the events: the command and its mechanism only
    if (line.size() >= 5 && strncasecmp(line.c_str(), "AUTH ", 5) == 0) {
        std::size_t end = line.find(' ', 5);
        std::string masked = line.substr(0, end) + (end == std::string::npos ? "" : " ****");
        spies_.send(Events::Received(masked.data(), masked.size()));
        return;
    }
    spies_.send(Events::Received(line.data(), line.size()));
}

void Receiver::greet() {
    plugins_.clearReply();
    plugins_.onIncomingConnection([this] {
        socket_->attach(context_->loop());
        watch();
        if (!spies_.empty())
            spies_.send(Events::Connect(Events::Connect::Address(from_, Tavolen::Dns::Hostname()),
                                        Events::Connect::Address(to_, info_->hostname())));
        write("220 " + std::string(info_->hostname().ascii()) + " Postvane ESMTP");
        state_ = Commands;
        // what the client sent early is handled now
        socket_->report();
    });
}

void Receiver::write(std::string const& text) {
    if (state_ == Closed || plugins_.reply().written()) return;
    std::string line = text + "\r\n";
    socket_->write(line.data(), line.size());
    if (!spies_.empty()) spies_.send(Events::Sent(line));
    written_ += line.size();
}

std::size_t Receiver::send(char const* data, std::size_t size) {
    if (state_ == Closed) return 0;
    Response& reply = plugins_.reply();
    bool const fresh = !reply.written();
    std::size_t const taken = reply.take(data, size);
    if (state_ == Publishing) {
        if (fresh) stepReply_.clear();
        stepReply_.append(data, taken);
    } else if (taken > 0) {
        socket_->write(data, taken);
    }
    return taken;
}

int Receiver::fd() const { return socket_->fd(); }

bool Receiver::held() const { return plugins_.busy() > 0 || checking_; }

void Receiver::onBusy(Plugins const*) { socket_->detach(); }

void Receiver::onReady(Plugins const*) {
    // the greeting and the final reply attach the socket themselves
    if (state_ == AwaitProxy || state_ == Admitted || state_ == Refused || state_ == Publishing || state_ == Closed)
        return;
    socket_->attach(context_->loop());
    refresh();
    // the lines that waited
    if (!inData_) socket_->report();
}

void Receiver::stop() {
    if (stopping_) return;
    stopping_ = true;
    deadline_ = Tavolen::Event::Loop::monotonic() + stopTime;
    // the broker's answer for the message comes first (finish), within the bound
    if (state_ == Publishing) return arm(stopTime);
    if (state_ == Closed) return arm(stopTime);
    shutDown();
}

void Receiver::shutDown() {
    // a balancer's connection without its header, or a client that reads nothing, hears nothing
    if (state_ == AwaitProxy || paused_) return drop();
    plugins_.clearReply();
    socket_->attach(context_->loop());
    write("421 4.3.2 Service shutting down");
    close();
    // the close waits for the client within the bound
    arm(std::max(deadline_ - Tavolen::Event::Loop::monotonic(), 0.0));
}

void Receiver::close() {
    if (!spies_.empty() && state_ != Closed) spies_.send(Events::Closed());
    state_ = Closed;
    timer_.stop();
    if (gone_) gone_->stop();
    socket_->attach(context_->loop());
    socket_->close();
}

void Receiver::drop() {
    if (!spies_.empty() && state_ != Closed) spies_.send(Events::Closed());
    state_ = Closed;
    timer_.stop();
    if (gone_) gone_->stop();
    socket_->disconnect();
    idle_.start(context_->loop());
}

void Receiver::clear(bool helo) {
    incoming_->clear(helo);
    data_.reset();
    outcomes_.clear();
    steps_ = 0;
    stepReply_.clear();
    outstanding_ = 0;
    handedOver_ = false;
    lost_ = false;
    waiting_.clear();
    publishing_ = 0;
    oversized_ = false;
    withdrawn_ = false;
    traceId_.clear();
    size_ = 0;
}

// --- input

void Receiver::onData(TcpSocket* socket, Buffer* buffer) {
    if (state_ == AwaitProxy) {
        std::size_t const size = std::min(buffer->size(), ProxyPrefix::maximum);
        auto const* data = reinterpret_cast<unsigned char const*>(buffer->buffer(0, size));
        ProxyPrefix prefix;
        switch (data ? prefix.parse(data, size) : ProxyPrefix::Invalid) {
        case ProxyPrefix::Incomplete: return;
        case ProxyPrefix::Invalid: return drop();
        case ProxyPrefix::Complete: break;
        }
        buffer->shrink(prefix.length());
        if (prefix.command() == 1) {
            if (prefix.family() == 1 || prefix.family() == 2) {
                from_ = Tavolen::Dns::IpAddress(prefix.source());
                to_ = Tavolen::Dns::IpAddress(prefix.destination());
                fromPort_ = prefix.sourcePort();
                toPort_ = prefix.destinationPort();
            } else {
                fromPort_ = toPort_ = 0;
            }
            secure_ = secure_ || prefix.secure();
        }
        // nothing more is read before the greeting
        socket_->detach();
        return admit();
    }
    inData_ = true;
    // TLS may start during a line: the plain input goes with its reader
    Tavolen::Event::Monitor monitor(buffer);
    // Input alone does not extend the deadline: each command line and the whole data of
    // a message have their own, so a client trickling bytes is cut off in time.
    while (monitor.valid() && buffer->size() > 0 && (readsLines() || state_ == Collecting)) {
        if (state_ == Collecting) {
            collect(buffer);
            continue;
        }
        std::size_t const before = buffer->size();
        TcpLineHandler::onData(socket, buffer);
        if (!monitor.valid()) break;
        // a line without its end: wait for more (unless DATA switched to collecting)
        if (readsLines() && buffer->size() == before) break;
        if (readsLines() && buffer->find('\n') == Buffer::npos) break;
    }
    inData_ = false;
}

std::size_t Receiver::onLine(TcpSocket*, char const* text, std::size_t length) {
    // a held step: the line waits in the buffer
    if (plugins_.busy() > 0) return 0;
    if (state_ != Commands || operation_) return onLoginLine(text, length);
    if (backlogged()) return 0;
    refresh();
    // a plug-in's reply replaces the reply of its own step only
    plugins_.clearReply();
    std::string line(text, length);
    if (!spies_.empty()) shown(line);
    // a line past the limit is not run at all (the limit counts the line end)
    bool const auth = length >= 5 && strncasecmp(text, "AUTH ", 5) == 0;
    if (length + 2 > (auth ? maximumAuthCommand : maximumCommand)) {
        write("500 5.5.2 Line too long");
        return length;
    }
    Command command(line.data(), line.size(), server_->smtp().strictAddresses());
    Methods::instance().forward(command, this);
    return length;
}

bool Receiver::backlogged() {
    if (paused_) return true;
    if (written_ < backlogCheck) return false;
    written_ = 0;
    pollfd probe{socket_->fd(), POLLOUT, 0};
    if (::poll(&probe, 1, 0) != 0) return false;
    // The client's socket takes nothing more: our replies would pile up in memory. The
    // line waits, nothing is read and the command deadline runs on.
    paused_ = true;
    socket_->detach();
    if (!drain_) drain_ = std::make_unique<Drain>(this, socket_->fd());
    drain_->start(context_->loop());
    return true;
}

void Receiver::onDrained() {
    paused_ = false;
    if (state_ != Commands) return;
    socket_->attach(context_->loop());
    socket_->report();
}

void Receiver::onOverflow(TcpSocket*, Buffer*) {
    if (readsLines()) close();
}

void Receiver::onClosed(TcpSocket*) {
    // a client that goes while its message waits for the broker takes back what it can
    if (state_ == Publishing) withdraw();
    if (!spies_.empty() && state_ != Closed) spies_.send(Events::Closed());
    state_ = Closed;
    timer_.stop();
    // replaces a held step; the receiver goes once the plug-ins let it
    plugins_.onIncomingClose([this] { idle_.start(context_->loop()); });
}

void Receiver::onGone() {
    if (state_ != Publishing) return;
    // what is not written to the broker yet is taken back; when nothing of the message is
    // or may be queued the session ends now (a client that only shut its side hears that
    // the message was not queued), else it waits on for the broker's answer
    if (!withdraw()) return;
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::info)
        << "received message " << (outcomes_.empty() ? std::string() : outcomes_[0].identifier)
        << " taken back: its client went while it waited for the broker" << std::endl;
    plugins_.clearReply();
    state_ = Commands;
    socket_->attach(context_->loop());
    write("451 4.3.0 Message not queued, please try again later");
    clear(false);
    close();
}

void Receiver::onLost(TcpSocket* socket) {
    if (state_ == Publishing) withdraw();
    if (!spies_.empty() && state_ != Closed) spies_.send(Events::Lost());
    state_ = Closed;
    onClosed(socket);
}

void Receiver::onIdle() { delete this; }

// --- commands

bool Receiver::requireHelo() {
    if (!incoming_->helo().empty()) return true;
    write("503 5.5.1 It's polite to say HELO first");
    return false;
}

bool Receiver::requireMailFrom() {
    if (!requireHelo()) return false;
    if (incoming_->envelope().given()) return true;
    write("503 5.5.1 Send Mail From: first");
    return false;
}

bool Receiver::requireRecipients() {
    if (!requireMailFrom()) return false;
    if (incoming_->recipients().size() > 0) return true;
    write("503 5.5.1 No recipients");
    return false;
}

void Receiver::onHelo(Command const& command) {
    if (!command.argument() || !*command.argument()) return write("501 5.5.4 Syntax: HELO hostname");
    // a new greeting ends a transaction under way
    clear(false);
    extended_ = false;
    incoming_->helo(command.argument());
    write("250 Pleased to meet you");
}

void Receiver::onEhlo(Command const& command) {
    if (!command.argument() || !*command.argument()) return write("501 5.5.4 Syntax: EHLO hostname");
    clear(false);
    extended_ = true;
    incoming_->helo(command.argument());
    // the server's name and greeting first, then one extension a line (RFC 5321 4.1.1.1)
    std::vector<std::string> lines{std::string(info_->hostname().ascii()) + " Pleased to meet you", "PIPELINING",
                                   "SIZE " + std::to_string(sizeLimit()), "8BITMIME",
                                   "ENHANCEDSTATUSCODES", "SMTPUTF8"};
    if (server_->smtp().dsnAdvertise()) lines.emplace_back("DSN");
    if (!authenticated_ && secure()) lines.emplace_back("AUTH LOGIN PLAIN");
    if (!secure() && context_->tls()) lines.emplace_back("STARTTLS");
    std::string reply;
    for (std::size_t i = 0; i < lines.size(); ++i)
        reply += (i + 1 < lines.size() ? "250-" : "250 ") + lines[i] + (i + 1 < lines.size() ? "\r\n" : "");
    write(reply);
}

void Receiver::onMailFrom(Command const& command) {
    // a new message: sleeping spies wake, idle spies that match join
    if (!spies_.empty()) spies_.wakeup(context_->loop()->now());
    watch();
    if (!requireHelo()) return;
    char const* argument = command.argument();
    if (!argument || std::strlen(argument) < 5 || !startsWith(argument, "FROM:"))
        return write("501 5.5.4 Syntax: MAIL FROM:<address>");
    if (incoming_->envelope().given()) return write("503 5.5.1 Sender already specified");
    std::string const unknown = unsupported(command, true);
    if (!unknown.empty()) return write("555 5.5.4 Unsupported parameter " + unknown);
    // the body types of the EHLO reply only (BINARYMIME would need CHUNKING)
    if (char const* body = parameter(command, "BODY"); body && strcasecmp(body, "7BIT") != 0 && strcasecmp(body, "8BITMIME") != 0)
        return write("555 5.5.4 Unsupported BODY type " + printable(std::string(body).substr(0, 64).c_str()));
    // DSN parameters (RFC 3461 4) are taken as given or not at all
    if (char const* ret = parameter(command, "RET"); ret && !Dsn::validReturn(ret))
        return write("501 5.5.4 Syntax: RET=FULL|HDRS");
    if (char const* envid = parameter(command, "ENVID"); envid && !Dsn::validEnvelopeId(envid))
        return write("501 5.5.4 Syntax error in ENVID");
    if (char const* size = command["SIZE"]) {
        // the declared size (RFC 1870) is refused before any data is sent
        char* end = nullptr;
        errno = 0;
        unsigned long long const declared = std::strtoull(size, &end, 10);
        if (!std::isdigit(static_cast<unsigned char>(*size)) || *end || errno == ERANGE)
            return write("501 5.5.4 Syntax: SIZE=<number>");
        if (declared > sizeLimit()) return write("552 5.3.4 Message size exceeds fixed maximum message size");
    }
    if (command.address() && !Tavolen::JSON::validUtf8(command.address()->utf8()))
        return write("553 5.6.7 Address is not valid UTF-8");
    if (!incoming_->mailfrom(command)) return write("501 5.1.7 Invalid email address");
    plugins_.clearReply();
    plugins_.onIncomingMailFrom(&incoming_->envelope(), [this] { write("250 2.1.0 Sender OK"); });
}

void Receiver::onRecipient(Command const& command) {
    if (!requireMailFrom()) return;
    char const* argument = command.argument();
    if (!argument || std::strlen(argument) < 3 || !startsWith(argument, "TO:"))
        return write("501 5.5.4 Syntax: RCPT TO:<address>");
    // "postmaster" without a domain is this host's postmaster, accepted from everyone
    std::string postmaster;
    std::unique_ptr<Command> rewritten;
    if (strncasecmp(argument + 3, "<postmaster>", 12) == 0 &&
        (argument[15] == '\0' || argument[15] == ' ')) {
        postmaster = "RCPT TO:<postmaster@" + std::string(info_->hostname().ascii()) + ">" + (argument + 15);
        rewritten = std::make_unique<Command>(postmaster.data(), postmaster.size(), server_->smtp().strictAddresses());
    }
    Command const& given = rewritten ? *rewritten : command;
    if (!given.address() || given.invalid()) return write("501 5.1.3 Invalid email address");
    if (!Tavolen::JSON::validUtf8(given.address()->utf8())) return write("553 5.6.7 Address is not valid UTF-8");
    std::string const unknown = unsupported(given, false);
    if (!unknown.empty()) return write("555 5.5.4 Unsupported parameter " + unknown);
    if (char const* notify = parameter(given, "NOTIFY"); notify && !Dsn::validNotify(notify))
        return write("501 5.5.4 Syntax: NOTIFY=NEVER|SUCCESS,FAILURE,DELAY");
    if (char const* orcpt = parameter(given, "ORCPT"); orcpt && !Dsn::validOriginal(orcpt))
        return write("501 5.5.4 Syntax error in ORCPT");
    Recipients& recipients = incoming_->recipients();
    // a repeated recipient gets one copy
    if (recipients.contains(*given.address())) return write("250 2.1.5 Recipient OK");
    if (recipients.size() >= server_->smtp().maxRecipients()) return write("452 4.5.3 Too many recipients");
    Local::Address const* entry = nullptr;
    auto const& snapshot = context_->data().snapshot();
    if (snapshot && snapshot->addresses) entry = snapshot->addresses->find(given.address()->utf8());
    Recipient* recipient = recipients.add(given, entry);
    if (!recipient) return write("501 5.1.3 Invalid email address");
    plugins_.clearReply();
    plugins_.onIncomingRecipient(recipient, [this, recipient] { relay(recipient); });
}

void Receiver::relay(Recipient* recipient) {
    // a plug-in's reply decides: accepted when it starts with 2, refused otherwise
    Response const& reply = plugins_.reply();
    bool const replied = reply.written();
    bool const positive = replied && reply.code()[0] == '2';
    // this host's postmaster is accepted from everyone (RFC 5321 4.5.1)
    std::string const postmaster = "postmaster@" + std::string(info_->hostname().ascii());
    bool const allowed = authenticated_ || recipient->local() ||
                         (recipient->email() && strcasecmp(recipient->email(), postmaster.c_str()) == 0);
    if ((allowed && (!replied || positive)) || (!allowed && positive)) return write("250 2.1.5 Recipient OK");
    Recipients& recipients = incoming_->recipients();
    // not for us: kept only when refused mail has a queue to go to
    Rabbit::Publishers* publishers = server_->publishers();
    if (publishers && publishers->current().hasRefused()) {
        recipients.setAccepting(false);
        return write("250 2.1.5 Recipient-OK");
    }
    recipients.removeLast();
    write("554 5.7.1 Relay access denied");
}

void Receiver::onData(Command const&) {
    if (!requireRecipients()) return;
    write("354 End data with <CR><LF>.<CR><LF>");
    data_ = std::make_unique<Data>(sizeLimit(), Data::Mode::Strict);
    state_ = Collecting;
    // the whole message has one deadline, however the bytes arrive
    deadline_ = Tavolen::Event::Loop::monotonic() + double(server_->smtp().dataTimeout());
}

void Receiver::onReset(Command const&) {
    clear(false);
    write("250 2.0.0 Ok");
}

void Receiver::onNoop(Command const&) { write("250 2.0.0 Ok"); }

void Receiver::onQuit(Command const&) {
    write("221 2.0.0 Bye");
    close();
}

void Receiver::onUnknown(Command const& command) {
    write("502 5.5.1 Command " + printable(command.verb()) + " not recognized");
}

// --- the message

void Receiver::collect(Buffer* buffer) {
    while (buffer->size() > 0 && !data_->complete()) {
        std::size_t const size = buffer->contiguous();
        char* block = buffer->buffer(0, size);
        bool const ended = data_->decode(block, size);
        buffer->shrink(ended ? data_->position() : size);
    }
    if (!data_->complete()) return;
    state_ = Commands;
    refresh();
    if (data_->tooLarge()) {
        // permanent: the same message would be too large again
        write("552 5.3.4 Message size exceeded");
        return clear(false);
    }
    if (incoming_->helo().empty() || incoming_->recipients().size() == 0) {
        write("503 5.5.1 No recipients");
        return clear(false);
    }
    deliver();
}

std::string Receiver::unsupported(Command const& command, bool mail) const {
    static char const* const forMail[] = {"BODY", "SIZE", "RET", "ENVID", "SMTPUTF8", "AUTH"};
    static char const* const forRecipient[] = {"NOTIFY", "ORCPT"};
    for (auto const& [name, value] : command.parameters()) {
        (void)value;
        bool known = false;
        if (mail) {
            for (char const* word : forMail) known = known || strcasecmp(name.c_str(), word) == 0;
        } else {
            for (char const* word : forRecipient) known = known || strcasecmp(name.c_str(), word) == 0;
        }
        if (!known) return printable(name.substr(0, 64).c_str());
    }
    return {};
}

namespace {

// the number of Received fields in the header of a message
std::size_t hops(std::string const& text) {
    std::size_t count = 0;
    std::size_t line = 0;
    while (line < text.size()) {
        // the header ends at the first empty line
        if (text[line] == '\r' || text[line] == '\n') break;
        // the obsolete form with white space before the colon counts as well
        if (text.size() - line >= 8 && strncasecmp(text.data() + line, "received", 8) == 0) {
            std::size_t colon = line + 8;
            while (colon < text.size() && (text[colon] == ' ' || text[colon] == '\t')) ++colon;
            if (colon < text.size() && text[colon] == ':') ++count;
        }
        std::size_t const end = text.find('\n', line);
        if (end == std::string::npos) break;
        line = end + 1;
    }
    return count;
}

// a name from the client as a Received field may carry it: printable ASCII only
std::string traced(std::string const& name) {
    std::string out = name.substr(0, 255);
    for (char& c : out)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '(' || c == ')')
            c = '?';
    return out;
}

} // namespace

std::string Receiver::trace(std::string const& identifier) const {
    // RFC 5321 4.4 with the protocol names of RFC 3848
    std::string with = extended_ ? "ESMTP" : "SMTP";
    if (extended_ && secure()) with += 'S';
    if (extended_ && authenticated_ && !server_->smtp().auth().empty()) with += 'A';
    std::string const address = from_.version() == 6 ? "IPv6:" + text(from_) : text(from_);
    std::string out = "Received: from " + traced(incoming_->helo()) + " ([" + address + "])\r\n\tby " +
                      std::string(info_->hostname().ascii()) + " (Postvane) with " + with + " id " + identifier;
    Recipients const& recipients = incoming_->recipients();
    if (recipients.size() == 1 && recipients[0]->email()) out += "\r\n\tfor <" + std::string(recipients[0]->email()) + ">";
    // the date as RFC 5322 writes it, in UTC
    std::time_t const now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char date[64];
    static char const* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static char const* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(date, sizeof date, "%s, %d %s %d %02d:%02d:%02d +0000", days[parts.tm_wday % 7], parts.tm_mday,
                  months[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return out + ";\r\n\t" + date + "\r\n";
}

namespace {

// the received message as the spies render it (subject, bodies, addresses); text that
// does not parse gives no copy. The text itself stays as it is.
void render(Web::Spies const& spies, std::string const& text) {
    try {
        Tavolen::Mime::Object object(text.data(), text.size());
        Tavolen::Mail::Message mail(&object);
        spies.render(Events::Email(&mail));
    } catch (std::exception const&) {
    }
}

} // namespace

void Receiver::deliver() {
    text_ = data_->text();
    data_.reset();
    if (hops(text_) > server_->smtp().maxReceived()) {
        // it has been here, or elsewhere, too often: a mail loop
        text_.clear();
        write("554 5.4.6 Too many hops, mail loop suspected");
        return clear(false);
    }
    if (Tavolen::Mime::tooComplex(text_.data(), text_.size())) {
        text_.clear();
        write("552 5.3.4 Message too complex");
        return clear(false);
    }
    // the trace field every relay adds, in front of the message; its id is the queue id
    // of the first copy
    traceId_ = Email::Identifier(server_->smtp().identifier(), context_->loop()->now()).str();
    text_.insert(0, trace(traceId_));
    size_ = text_.size();
    // the MIME text and the rendered copy only when a spy asked for them
    if (!spies_.empty() && spies_.wantmime()) spies_.mime(Events::Received(text_.data(), text_.size()));
    if (!spies_.empty() && spies_.wantrender()) render(spies_, text_);
    state_ = Publishing;
    // nothing is read until the broker answered for every copy; a client that goes
    // meanwhile is noticed all the same
    socket_->detach();
    if (!gone_) gone_ = std::make_unique<Gone>(this);
    gone_->start(context_->loop());
    outcomes_.clear();
    outcomes_.resize(incoming_->recipients().size());
    outstanding_ = steps_ = publishing_ = 0;
    waiting_.clear();
    handedOver_ = checking_ = lost_ = oversized_ = withdrawn_ = false;
    documentBytes_ = 0;
    plugins_.clearReply();
    plugins_.onIncomingData(text_.data(), text_.size(), [this] { transact(); });
}

void Receiver::transact() {
    // publishes at once, or starts the checks (onBusy, later onReady)
    incoming_->send(std::move(text_));
    text_.clear();
    if (state_ == Publishing && !checking_) {
        handedOver_ = true;
        finish();
    }
}

std::function<void(bool)> Receiver::completion(std::size_t index) {
    ++outstanding_;
    // Runs on the publisher thread; the result goes back to the worker at once. An
    // operation that goes without an answer was published nowhere: never a confirm.
    class Report {
    public:
        Report(std::shared_ptr<Token> token, std::size_t index) : token_(std::move(token)), index_(index) {}
        Report(Report const&) = delete;
        Report& operator=(Report const&) = delete;
        ~Report() { send(false); }
        void send(bool confirmed) {
            if (!token_) return;
            auto token = std::move(token_);
            token_.reset();
            token->confirm(confirmed, index_);
        }

    private:
        std::shared_ptr<Token> token_;
        std::size_t index_;
    };
    auto report = std::make_shared<Report>(token_, index);
    return [report](bool confirmed) { report->send(confirmed); };
}

void Receiver::onReceived(unsigned long index, Recipient* recipient, Value& document, bool report) {
    if (index >= outcomes_.size()) return;
    std::string identifier = std::move(traceId_);
    traceId_.clear();
    if (identifier.empty()) identifier = Email::Identifier(server_->smtp().identifier(), context_->loop()->now()).str();
    document.set("message-id", Value(identifier));
    document.set("report", Value(report));
    Outcome& outcome = outcomes_[index];
    outcome.reported = true;
    outcome.identifier = identifier;
    outcome.recipient = document.get("recipient").str();
    outcome.document = document;
    outcome.report = report;
    outcome.address = std::make_unique<StepAddress>(recipient->email(), recipient->local(), recipient->routing());
    ++steps_;
    // the steps of the recipients run one after the other; each settles its own copy
    plugins_.onIncomingMessage(outcome.document, outcome.address.get(), [this, index] { settle(index); });
}

void Receiver::settle(std::size_t index) {
    Outcome& outcome = outcomes_[index];
    if (steps_ > 0) --steps_;
    Response const& reply = plugins_.reply();
    bool const refused = reply.written() && reply.code()[0] != '2';
    if (!server_->publishers()) {
        lost_ = true;
    } else if (refused) {
        // a plug-in refused this recipient: the copy goes where refused mail goes
        std::string line = stepReply_;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        outcome.line = line;
        outcome.refused = true;
        waiting_.push_back(index);
    } else {
        outcome.accepted = true;
        waiting_.push_back(index);
    }
    pump();
    finish();
}

std::uint64_t Receiver::sizeLimit() const {
    std::uint64_t const most = server_->smtp().maxSize();
    Rabbit::Publishers* publishers = server_->publishers();
    if (!publishers) return most;
    Config::Rabbit const& rabbit = publishers->current().rabbit();
    // compressed, a document is smaller than its message as a rule
    if (rabbit.encoding().gzip()) return most;
    // A message that is no UTF-8 goes in base64 (4 bytes for 3) beside members of a
    // few kilobytes, and the JSON text writes each "/" of the base64 as "\/": 8 bytes for
    // 3 at worst (bytes 0xff give nothing else; Latin-1 text costs about 1.42 times its
    // size). What is advertised fits the broker's limit setting that way whatever the
    // message's bytes are, so a message below it is not refused after its data for its
    // document's size. (A lower limit the broker named later refuses documents as they
    // come: the advertised size stays the same for every session.)
    std::uint64_t const broker = rabbit.maxMessageSize();
    std::uint64_t const members = std::min<std::uint64_t>(64 * 1024, broker / 8);
    std::uint64_t const queueable = broker > members ? (broker - members) / 8 * 3 : 0;
    return std::min(most, queueable);
}

bool Receiver::fits(Value const& document) {
    Rabbit::Publishers* publishers = server_->publishers();
    if (!publishers) return true;
    Config::Rabbit const& rabbit = publishers->current().rabbit();
    // compressed, only the publisher knows the size: it refuses what is too large, and
    // the copy's completion hears why (552 as without compression)
    if (rabbit.encoding().gzip()) return true;
    // the setting, or the lower limit the broker named when it refused a publish
    std::uint64_t const most = Rabbit::maximum(rabbit);
    // a document is its message's text written as JSON (at most 6 bytes a byte) with
    // members taken from it: a small message needs no count (below the broker's usual
    // limits too, which may be below the setting until a refusal names them)
    if (size_ < std::min<std::uint64_t>(most, std::uint64_t(16) << 20) / 16) return true;
    class Count : public Tavolen::JSON::Processor {
    public:
        std::size_t process(char const*, std::size_t size) override { return size; }
    };
    Count count;
    std::size_t const bytes = document.dumpto(count);
    documentBytes_ = std::max(documentBytes_, std::uint64_t(bytes));
    return bytes <= most;
}

bool Receiver::fitsTrimmed(Value& document) {
    std::uint64_t const counted = documentBytes_;
    if (fits(document)) return true;
    // The summary of the header ("extracted": its fields, subject, to and from, on the
    // documents of logged-on clients) writes again what the message holds already, six
    // bytes in JSON for a byte that is no UTF-8: without it the message is queued whole
    // within the advertised size (its recipient and envelope forms stay).
    Value extracted = document.type() == fjson_type_object ? document.get("extracted") : Value();
    if (extracted.type() != fjson_type_object) return false;
    bool trimmed = false;
    for (char const* name : {"headers", "subject", "to", "from"}) {
        if (!extracted.contains(name)) continue;
        extracted.unset(name);
        trimmed = true;
    }
    if (!trimmed) return false;
    documentBytes_ = counted;
    if (!fits(document)) return false;
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
        << "received message " << document.get("message-id").str()
        << ": the header summary (extracted headers, subject, to, from) left out of its document, which would be "
           "above the broker's limit with it"
        << std::endl;
    return true;
}

bool Receiver::refusedForSize() const {
    Rabbit::Publishers* publishers = server_->publishers();
    return publishers && documentBytes_ > Rabbit::maximum(publishers->current().rabbit());
}

void Receiver::pump() {
    Rabbit::Publishers* publishers = server_->publishers();
    // once a copy was lost or the copies were taken back, no other starts while none is
    // queued: the message may still be answered 4xx, nothing of it queued
    if ((lost_ || withdrawn_) && !queued()) return;
    // Copies go to the broker a few at a time: each is written out as a whole text by
    // its publisher, so a message for many recipients holds a bounded number of them.
    while (!waiting_.empty() && (publishing_ == 0 || (publishing_ + 1) * size_ <= publishWindow)) {
        std::size_t const index = waiting_.front();
        waiting_.pop_front();
        Outcome& outcome = outcomes_[index];
        if (!publishers) {
            lost_ = true;
            continue;
        }
        if (outcome.refused && !publishers->current().hasRefused()) {
            // refused mail has no queue: its copy goes nowhere, the refusal answers
            outcome.document = Value();
            continue;
        }
        if (!fitsTrimmed(outcome.document)) {
            // the broker would not take the copy: the message fails, the session goes on
            outcome.accepted = false;
            outcome.line = tooLarge;
            outcome.document = Value();
            oversized_ = true;
            continue;
        }
        ++publishing_;
        Rabbit::Publisher& publisher = publishers->next();
        // the publisher owns the document from here; a message of several copies keeps
        // a copy of it while it is in flight, to publish again should the broker not
        // take it once others are queued (bounded by the window)
        Value document = std::move(outcome.document);
        outcome.document = Value();
        if (outcomes_.size() > 1) outcome.kept = document.clone(true);
        outcome.copy = Outcome::Copy::published;
        outcome.withdrawal = std::make_shared<Rabbit::Withdrawable>();
        // a copy that goes again (others are queued) is published until the broker takes
        // it: the message can no longer be answered 4xx
        if (outcome.republished > 0) outcome.withdrawal->insist();
        auto done = completion(index);
        if (outcome.refused) publisher.toRefused(std::move(document), std::move(done), outcome.withdrawal);
        else if (!outcome.address->local()) publisher.toInbox(std::move(document), std::move(done), outcome.withdrawal);
        else if (outcome.report) publisher.toReports(std::move(document), std::move(done), outcome.withdrawal);
        else publisher.toLocal(outcome.address->routing(), std::move(document), std::move(done), outcome.withdrawal);
    }
}

bool Receiver::queued() const {
    for (auto const& outcome : outcomes_)
        if (outcome.copy == Outcome::Copy::confirmed || outcome.copy == Outcome::Copy::unsure) return true;
    return false;
}

void Receiver::republish() {
    if (!queued()) return;
    for (std::size_t index = 0; index < outcomes_.size(); ++index) {
        Outcome& outcome = outcomes_[index];
        if (outcome.copy != Outcome::Copy::failed || outcome.kept.type() == fjson_type_null ||
            outcome.republished >= republishes)
            continue;
        ++outcome.republished;
        outcome.copy = Outcome::Copy::waiting;
        outcome.document = std::move(outcome.kept);
        outcome.kept = Value();
        waiting_.push_front(index);
    }
}

bool Receiver::withdraw() {
    // once a copy is or may be queued no 4xx answers the message: the others go on and
    // none is taken back (the queued one would be sent again with it)
    if (queued()) return false;
    withdrawn_ = true;
    bool open = false;
    for (auto& outcome : outcomes_)
        if (outcome.copy == Outcome::Copy::published && outcome.withdrawal && !outcome.withdrawal->withdraw())
            open = true;
    return !open;
}

void Receiver::onRejected(unsigned long index, Value const& document, bool refused) {
    if (index < outcomes_.size()) {
        Outcome& outcome = outcomes_[index];
        outcome.reported = true;
        outcome.line = refused ? "550 5.7.1 Sorry, don't recognize you"
                               : "550 5.6.0 Sorry, your input data could not be recognized";
    }
    Rabbit::Publishers* publishers = server_->publishers();
    if (!publishers) {
        lost_ = true;
    } else if (index < outcomes_.size()) {
        // the refused queue takes the copies a window at a time as well (the document is
        // this recipient's own)
        Outcome& outcome = outcomes_[index];
        outcome.document = document;
        outcome.refused = true;
        waiting_.push_back(index);
        pump();
    } else if (!publishers->current().hasRefused()) {
        // refused mail has no queue: the refusal answers
    } else if (!fits(document)) {
        oversized_ = true;
    } else {
        publishers->next().toRefused(document, completion());
    }
}

void Receiver::onBusy(Incoming const*) { checking_ = true; }

void Receiver::onReady(Incoming const*) {
    checking_ = false;
    if (state_ != Publishing) return;
    // from here on the session waits for the broker, under the idle time-out
    refresh();
    handedOver_ = true;
    finish();
}

void Receiver::confirm(Value const& notification) {
    // the notification is part of what the final reply answers for
    Rabbit::Publishers* publishers = server_->publishers();
    if (!publishers) {
        lost_ = true;
    } else if (!publishers->current().hasNotifications()) {
        // no queue for notifications: none is sent, the message is kept
    } else if (!fits(notification)) {
        // as a notification that cannot be composed: not sent, the message is kept
        Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
            << "success notification not sent: larger than the broker takes" << std::endl;
    } else {
        publishers->next().toDeliveryStatusNotifications(notification, completion());
    }
}

void Receiver::onConfirmed(bool confirmed, std::size_t index) {
    if (outstanding_ > 0) --outstanding_;
    bool const copy = index < outcomes_.size();
    if (copy && publishing_ > 0) --publishing_;
    // a copy the broker refused for its size (its channel closed over it, and the limit
    // it named is known before the completion runs) fails the message for good
    bool const oversized =
        !confirmed && (refusedForSize() || (copy && outcomes_[index].withdrawal &&
                                            outcomes_[index].withdrawal->refusedForSize()));
    if (oversized) oversized_ = true;
    else if (!confirmed) lost_ = true;
    if (copy) {
        Outcome& outcome = outcomes_[index];
        // written and gone without the broker's answer (a connection lost): it may be
        // queued, so no 4xx may answer the message
        bool const unsure = !confirmed && !oversized && outcome.withdrawal && outcome.withdrawal->mayBeQueued();
        outcome.withdrawal.reset();
        outcome.copy = confirmed   ? Outcome::Copy::confirmed
                       : oversized ? Outcome::Copy::waiting
                       : unsure    ? Outcome::Copy::unsure
                                   : Outcome::Copy::failed;
        if (confirmed || oversized || unsure) outcome.kept = Value();
    }
    if (state_ == Publishing) {
        republish();
        pump();
    }
    finish();
}

void Receiver::finish() {
    if (state_ != Publishing || !handedOver_ || steps_ > 0 || outstanding_ > 0) return;
    bool const queued = this->queued();
    // the copies that wait go on, unless nothing is queued after a loss or a withdrawal
    if (!waiting_.empty() && (queued || !(lost_ || withdrawn_))) return;
    if (queued) {
        bool missing = false, unsure = false;
        for (auto const& outcome : outcomes_) {
            missing = missing || outcome.copy == Outcome::Copy::failed;
            unsure = unsure || outcome.copy == Outcome::Copy::unsure;
        }
        if (missing || unsure) {
            // some copies are or may be queued and the broker took the others not even
            // again (or its answer was lost with its connection): no reply is true (a 4xx
            // would have the queued ones sent twice, a 250 lose the others), so none is
            // given; the client sends the message again (at least once)
            Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::critical)
                << "received message " << outcomes_[0].identifier
                << (missing ? ": the broker did not take every copy, some are queued"
                            : ": the broker's answer for a copy written to it was lost, it may be queued")
                << "; the connection is closed without a reply, the client may send the message again"
                << std::endl;
            clear(false);
            return drop();
        }
    }
    std::size_t last = outcomes_.size();
    for (std::size_t i = 0; i < outcomes_.size(); ++i)
        if (outcomes_[i].accepted) last = i;
    std::string reply;
    if (lost_ && !queued) {
        // nothing of it queued: the client keeps the message and tries again
        reply = "451 4.3.0 Message not queued, please try again later";
    } else if (oversized_) {
        // the same message would be too large again: it fails for good (a copy that was
        // queued before is not taken back)
        reply = tooLarge;
    } else if (last < outcomes_.size()) {
        // one line per queued copy in position order (a recipient a plug-in refused has
        // none: its copy went to the refused queue), the last one ending the reply
        reply = "250-2.0.0 Ok, your message has been queued using the following identifiers:";
        for (std::size_t i = 0; i <= last; ++i) {
            Outcome const& outcome = outcomes_[i];
            if (!outcome.accepted) continue;
            reply += std::string(i < last ? "\r\n250-2.0.0 " : "\r\n250 2.0.0 ") + outcome.identifier + " for " +
                     outcome.recipient;
        }
    } else {
        // refused: the line of the first position answers for all
        reply = outcomes_.empty() ? std::string() : outcomes_[0].line;
        bool const refusal = reply.size() >= 4 && (reply[0] == '4' || reply[0] == '5') &&
                             std::isdigit(static_cast<unsigned char>(reply[1])) &&
                             std::isdigit(static_cast<unsigned char>(reply[2]));
        if (!refusal) reply = "550 5.7.1 Sorry, don't recognize you";
    }
    state_ = Commands;
    if (gone_) gone_->stop();
    // the message was handed on
    if (!spies_.empty()) spies_.sleep(context_->loop()->now());
    // the reply is the server's own, whatever plug-ins wrote in the message steps
    plugins_.clearReply();
    write(reply);
    clear(false);
    socket_->attach(context_->loop());
    // the worker ends: the message was answered, the session closes
    if (stopping_) return shutDown();
    refresh();
    // commands that came after the data
    if (!inData_) socket_->report();
}

} // namespace Smtp
