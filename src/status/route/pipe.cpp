#include "status/route/pipe.h"
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include "capacity/reduced.h"
#include "capacity/settings.h"
#include "config/sections/sections.h"
#include "config/sections/smtp.h"
#include "email/message/message.h"
#include "result/error.h"
#include "result/success.h"
#include "smtp/shared/connections.h"
#include "smtp/shared/credentials.h"
#include "status/route/certificate.h"
#include "status/route/cipher.h"
#include "status/core/clock.h"
#include "status/core/mtainfo.h"
#include "threads/context.h"
#include "threads/master.h"

namespace Status {

namespace {

// The most bytes of a server's text that a result (and so a send-log line) carries: a
// reply may join up to 64 KB of lines, and a hostile server fills them. Longer texts are
// cut at a character boundary and end in "...".
constexpr std::size_t longestText = 1024;

std::string clipped(char const* text, std::size_t size) {
    if (size <= longestText) return std::string(text, size);
    std::size_t end = longestText - 3;
    // not inside a UTF-8 sequence
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text, end) + "...";
}

// the text of a reply: its joined text, else what follows the code on its line
std::string replyText(Smtp::Multiline const& reply) {
    std::string text = reply.text();
    if (text.empty() && reply.last() != nullptr) text.assign(reply.last()->text(), reply.last()->textSize());
    return text.size() > longestText ? clipped(text.data(), text.size()) : text;
}

// what a delivery over a connection without STARTTLS after a failed handshake records
char const inTheClear[] = "not tried: the TLS handshake with this server failed, sent in the clear";

bool same(char const* a, char const* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

bool credentials(Email::Smarthost const& smarthost) {
    return smarthost.username() != nullptr && smarthost.password() != nullptr;
}

// whether two messages may share one connection as far as their smarthosts go
bool sameSmarthost(Email::Smarthost const& a, Email::Smarthost const& b) {
    bool hasA = !a.hostname().empty(), hasB = !b.hostname().empty();
    if (!hasA && !hasB) return true;
    if (hasA != hasB || !(a.hostname() == b.hostname()) || a.port() != b.port()) return false;
    if (credentials(a) || credentials(b)) return same(a.username(), b.username()) && same(a.password(), b.password());
    return true;
}

} // namespace

Pipe::Pipe(PipeRoute* route, PipeNode* node, std::shared_ptr<MtaInfo> mtainfo, double when,
           Tavolen::Dns::Hostname hostname, Email::Smarthost const& smarthost, Tags tags, DomainGroup const* group)
    : mtainfo_(std::move(mtainfo)),
      route_(route),
      smarthost_(smarthost),
      hostname_(std::move(hostname)),
      node_(node),
      tags_(std::move(tags)),
      notls_(route->tlsFailed()),
      scheduled_(when),
      group_(group),
      timer_(this, 0.0) {
    node_->pipes(1);
    if (auto* connections = route_->connections()) connections->outgoing(1);
}

Pipe::~Pipe() {
    if (auto* connections = route_->connections()) connections->outgoing(-1);
    Email::Deliverable carried, ahead, promised;
    bool settled;
    std::vector<std::pair<Email::Deliverable, bool>> finished;
    {
        std::lock_guard<std::mutex> lock(handover_);
        carried = std::move(deliverable_);
        settled = settled_;
        ahead = std::move(ahead_);
        promised = std::move(promised_);
        finished.swap(finished_);
    }
    finished.emplace_back(std::move(carried), settled);
    for (auto& [parcel, done] : finished)
        if (auto* domain = PipeDomain::of(parcel); parcel && !done && domain) domain->requeue(parcel.message(), false);
    finished.clear();
    std::deque<Email::Deliverable> waiting;
    waiting.swap(queue_);
    // the messages ahead waited like the others, in front of them (a promised one never
    // got its content)
    if (ahead) waiting.push_front(std::move(ahead));
    if (promised) waiting.push_front(std::move(promised));
    for (auto& parcel : waiting)
        if (auto* domain = PipeDomain::of(parcel)) domain->requeue(parcel.message(), true);
    waiting.clear();
    node_->pipes(-1);
}

// --- main loop

bool Pipe::send(Email::Deliverable const& parcel, Tags const& tags, double when) {
    if (state_ != IDLING) return false;
    {
        std::lock_guard<std::mutex> lock(handover_);
        if (deliverable_ || parcel.empty()) return false;
        scheduled_ = when;
        deliverable_ = parcel;
        settled_ = false;
        ++handed_;
    }
    // the group whose response patterns judge the replies to this message
    PipeDomain const* domain = PipeDomain::of(parcel);
    group_.store(domain ? domain->domaingroup() : nullptr);
    if (&tags != &tags_) tags_ = tags;
    ++count_;
    state_ = BUSY;
    post(DELIVER);
    return true;
}

bool Pipe::takesAhead() const {
    // only a slot that runs on a worker takes one
    if (state_ != BUSY || context_.load() == nullptr) return false;
    int maxmessages = capacity().connection.connection_maxmessages.get();
    if (maxmessages > 0 && count_.load() >= std::uint64_t(maxmessages)) return false;
    return !hasAhead();
}

bool Pipe::ahead(Email::Deliverable const& parcel, Tags const& tags, double when) {
    if (parcel.empty() || !takesAhead()) return false;
    PipeDomain const* domain = PipeDomain::of(parcel);
    {
        std::lock_guard<std::mutex> lock(handover_);
        if (ahead_) return false;
        ahead_ = parcel;
        aheadWhen_ = when;
        aheadGroup_ = domain ? domain->domaingroup() : nullptr;
    }
    aheadTags_.push_back(tags);
    ++count_;
    return true;
}

bool Pipe::hasAhead() const {
    std::lock_guard<std::mutex> lock(handover_);
    return bool(ahead_);
}

void Pipe::releaseAhead(std::function<bool(Email::Deliverable const&)> const& drop) {
    Email::Deliverable dropped;
    {
        std::lock_guard<std::mutex> lock(handover_);
        // (a promised one is on the wire already: it goes with the connection)
        if (!ahead_ || (drop && !drop(ahead_))) return;
        dropped = std::move(ahead_);
        ahead_ = Email::Deliverable();
    }
    // the one ahead is the last given
    if (!aheadTags_.empty()) aheadTags_.pop_back();
    --count_;
}

void Pipe::requeueAhead() {
    Email::Deliverable parcel;
    {
        std::lock_guard<std::mutex> lock(handover_);
        parcel = std::move(ahead_);
        ahead_ = Email::Deliverable();
    }
    if (!parcel) return;
    if (!aheadTags_.empty()) aheadTags_.pop_back();
    --count_;
    if (auto* domain = PipeDomain::of(parcel)) domain->requeue(parcel.message(), false);
}

bool Pipe::close() {
    if (state_ == ENDED) return true;
    bool started = state_ != CREATED;
    state_ = ENDED;
    if (started) post(CLOSE);
    return true;
}

bool Pipe::usable(Email::Deliverable const& parcel, Capacity::Connection const& settings, bool flag) const {
    if (parcel.empty() || !route_->usable(parcel, flag)) return false;
    int maxmessages = settings.connection_maxmessages.get();
    if (maxmessages > 0 && count_.load() >= std::uint64_t(maxmessages)) return false;
    int maxbytes = settings.connection_maxbytes.get();
    if (maxbytes > 0 && sent_.load() >= std::uint64_t(maxbytes)) return false;
    Email::Message const& message = *parcel.message();
    if (!sameSmarthost(message.smarthost(), smarthost_)) return false;
    if (state_ == CREATED || state_ == CONNECTING) return true;
    auto* domain = PipeDomain::of(parcel);
    Tavolen::Dns::Hostname name = domain ? domain->ipname(route_->remoteIp()) : hostname_;
    return secure(name, message.security().value(), settings.security.mode());
}

bool Pipe::secure(Tavolen::Dns::Hostname const& hostname, int demand, int mode) const {
    auto cipher = cipher_.load();
    auto certificate = certificate_.load();
    bool tls = cipher != nullptr;
    auto strong = [&] { return tls && cipher->secure() && certificate && certificate->secure(hostname); };
    switch (mode) {
    case Capacity::Security::NEVER:
        if (tls) return false;
        break;
    case Capacity::Security::OPPORTUNISTIC: break;
    case Capacity::Security::ALWAYS:
        if (!tls) return false;
        break;
    default:
        if (!strong()) return false;
        break;
    }
    switch (demand) {
    case 2: return tls;
    case 3: return strong();
    default: return true;
    }
}

void Pipe::add(Email::Deliverable parcel) {
    queue_.push_back(std::move(parcel));
    updateDeadline();
}

Email::Deliverable Pipe::take() {
    if (queue_.empty()) return Email::Deliverable();
    Email::Deliverable parcel = std::move(queue_.front());
    queue_.pop_front();
    updateDeadline();
    return parcel;
}

void Pipe::updateDeadline() {
    double earliest = 0, latest = 0;
    bool unbounded = false;
    for (auto const& parcel : queue_) {
        double deadline = parcel.message()->expires();
        if (deadline <= 0) {
            unbounded = true;
            continue;
        }
        if (earliest == 0 || deadline < earliest) earliest = deadline;
        latest = std::max(latest, deadline);
    }
    waitingDeadline_ = earliest;
    waitingLatest_ = unbounded ? 0.0 : latest;
}

std::vector<Email::Deliverable> Pipe::expire(double time) {
    auto past = [time](Email::Deliverable const& parcel) {
        double deadline = parcel.message()->expires();
        return deadline > 0 && deadline <= time;
    };
    std::vector<Email::Deliverable> due;
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (!past(*it)) {
            ++it;
            continue;
        }
        due.push_back(std::move(*it));
        it = queue_.erase(it);
    }
    if (!due.empty()) updateDeadline();
    Email::Deliverable ahead;
    {
        // (a promised one is on the wire already: it goes with the connection)
        std::lock_guard<std::mutex> lock(handover_);
        if (!ahead_ || !past(ahead_)) return due;
        ahead = std::move(ahead_);
        ahead_ = Email::Deliverable();
    }
    if (!aheadTags_.empty()) aheadTags_.pop_back();
    --count_;
    due.push_back(std::move(ahead));
    return due;
}

double Pipe::waitingUntil() const {
    double earliest = waitingDeadline_.load();
    std::lock_guard<std::mutex> lock(handover_);
    double deadline = ahead_ ? ahead_->expires() : 0;
    if (deadline > 0 && (earliest == 0 || deadline < earliest)) earliest = deadline;
    return earliest;
}

Pipe::Flood Pipe::flood() const {
    std::lock_guard<std::mutex> lock(handover_);
    return flood_;
}

std::size_t Pipe::queue(Tag const& tag) const {
    std::size_t count = 0;
    for (auto const& parcel : queue_) {
        Tags tags = Tags::of(parcel.message()->document());
        for (auto const& own : tags) {
            if (own == tag) {
                ++count;
                break;
            }
        }
    }
    return count;
}

std::size_t Pipe::queue(std::function<void(Tag const&, std::size_t)> const& callback) const {
    for (auto const& parcel : queue_)
        for (auto const& tag : Tags::of(parcel.message()->document())) callback(tag, 1);
    return queue_.size();
}

void Pipe::releaseIf(std::function<bool(Email::Deliverable const&)> const& drop) {
    std::deque<Email::Deliverable> kept, dropped;
    for (auto& parcel : queue_) (drop(parcel) ? dropped : kept).push_back(std::move(parcel));
    queue_.swap(kept);
    updateDeadline();
    // the dropped ones go after the queue is whole again
    dropped.clear();
}

void Pipe::release() {
    std::deque<Email::Deliverable> dropped;
    dropped.swap(queue_);
    updateDeadline();
    releaseAhead(nullptr);
}

void Pipe::release(Tag const& tag) {
    auto drop = [&tag](Email::Deliverable const& parcel) {
        for (auto const& own : Tags::of(parcel.message()->document()))
            if (own == tag) return true;
        return false;
    };
    releaseIf(drop);
    releaseAhead(drop);
}

void Pipe::release(DomainGroup const* group) {
    auto drop = [group](Email::Deliverable const& parcel) {
        auto* domain = PipeDomain::of(parcel);
        return domain && domain->domaingroup() == group;
    };
    releaseIf(drop);
    releaseAhead(drop);
}

void Pipe::release(Tag const& tag, DomainGroup const* group) {
    auto drop = [&tag, group](Email::Deliverable const& parcel) {
        auto* domain = PipeDomain::of(parcel);
        if (!domain || domain->domaingroup() != group) return false;
        for (auto const& own : Tags::of(parcel.message()->document()))
            if (own == tag) return true;
        return false;
    };
    releaseIf(drop);
    releaseAhead(drop);
}

std::int64_t Pipe::share(Capacity::Connection const& limits) {
    std::int64_t share = std::max(limits.connection_minmessages.get(), 1);
    std::int64_t most = limits.connection_maxmessages.get();
    return most > 0 ? std::min(share, most) : share;
}

double Pipe::deadline() const { return scheduled_.load() + idleLimit(capacity().connection.connection_maxidletime.get()); }

void Pipe::post(Instruction bit) {
    // a slot that has not woken yet is queued by its awake report
    Threads::Context* context = context_.load();
    if (instructions_.set(bit) && state_ != CREATED && context != nullptr) context->transfer(this);
}

void Pipe::report() {
    switch (reports_.take()) {
    case AWAKE: return reportAwake();
    case READY: return reportReady();
    case LOST: return reportLost();
    case CLOSED: delete this; return;
    case ROOM: return reportRoom();
    default: return;
    }
}

void Pipe::reportAwake() {
    if (state_ == CREATED) {
        state_ = CONNECTING;
        return post(CONNECT);
    }
    // closed before the worker woke up
    post(CLOSE);
}

void Pipe::reportReady() {
    if (state_ == ENDED) return;
    if (state_ == CONNECTING) return reportConnected();
    reportIdle();
}

void Pipe::reportConnected() {
    auto certificate = certificate_.load();
    auto cipher = cipher_.load();
    long seconds = static_cast<long>(capacity().connection.connection_featurestime.get());
    if (seconds < 0) seconds = 0;
    if (certificate && certificate->remaining() < seconds) seconds = static_cast<long>(certificate->remaining());
    route_->onConnected(this, tags_, hostname_, starttls_.load(), certificate, cipher, seconds);
    if (state_ == ENDED) return;
    state_ = IDLING;
    route_->onIdle(this, tags_);
}

void Pipe::reportIdle() {
    if (!update(IDLING)) return;
    // the worker went on with the message ahead
    if (state_ == BUSY) return route_->onBusy(this, tags_);
    // one ahead that the worker did not take (the delivery failed, the byte limit, or it
    // came after the worker went idle): back to its domain, the route decides again
    requeueAhead();
    auto const& connection = capacity().connection;
    int maxmessages = connection.connection_maxmessages.get();
    int maxbytes = connection.connection_maxbytes.get();
    if ((maxmessages > 0 && count_.load() >= std::uint64_t(maxmessages)) ||
        (maxbytes > 0 && sent_.load() >= std::uint64_t(maxbytes))) {
        close();
        return route_->onLost(this, tags_);
    }
    route_->onIdle(this, tags_);
}

void Pipe::reportRoom() {
    // the slot may be given the next one while it delivers
    if (state_ == BUSY) route_->onBusy(this, tags_);
}

void Pipe::reportLost() {
    if (!update(ENDED)) return;
    route_->onLost(this, tags_);
    post(CLOSE);
}

bool Pipe::update(State state) {
    // the list kept from the last report (its room goes to the worker in the swap
    // below, so that neither side allocates per message), unless a report is under way
    std::vector<std::pair<Email::Deliverable, bool>> local;
    bool const reuse = !updating_;
    auto& ended = reuse ? ends_ : local;
    // the worker carries a message (not when the connection ended): the one it went on
    // with, or the one this loop handed over last and the worker has not ended yet. A
    // report of an earlier end can come after that hand-over: when the worker ended two
    // deliveries in a row (it went on with the one ahead) before this loop read the
    // first report, that report already found it idle, and the second tells nothing new.
    bool busy;
    std::size_t taken;
    std::shared_ptr<Result::Failure> failure;
    bool recorded;
    Flood flood;
    {
        // the list is emptied and given back when the requeues below are done, also when
        // one throws
        struct Done {
            Pipe* pipe;
            std::vector<std::pair<Email::Deliverable, bool>>& ended;
            bool reuse;
            ~Done() {
                ended.clear();
                if (!reuse) return;
                pipe->updating_ = false;
                // a list grown by a burst of ends is let go
                if (ended.capacity() > 64) std::vector<std::pair<Email::Deliverable, bool>>().swap(ended);
            }
        } done{this, ended, reuse};
        if (reuse) updating_ = true;
        {
            std::lock_guard<std::mutex> lock(handover_);
            ended.swap(finished_);
            busy = state != ENDED && (moved_ || lastEnded_ != handed_);
            taken = taken_;
            taken_ = 0;
            if (!busy) {
                ended.emplace_back(std::move(deliverable_), settled_);
                deliverable_ = Email::Deliverable();
                settled_ = false;
            }
            failure = std::move(failure_);
            failure_.reset();
            recorded = recorded_;
            recorded_ = false;
            flood = std::move(flood_);
            flood_ = Flood();
        }
        // a delivery that ended without being settled goes back to its domain
        for (auto& [carried, settled] : ended)
            if (auto* domain = PipeDomain::of(carried); carried && !settled && domain)
                domain->requeue(carried.message(), false);
    }
    if (state_ == ENDED) return false;
    state_ = busy ? BUSY : state;

    if (auto delivered = delivered_.exchange(0)) route_->onDelivered(this, tags_, delivered);
    if (flood.id != 0) node_->reduce(flood.id, flood.code, flood.text);
    if (failure) {
        route_->onError(this, tags_, failure);
        // a failure before or between messages belongs to the first waiting one
        if (!recorded && !queue_.empty()) {
            auto message = queue_.front().message();
            if (append(*message, *failure) != 0) queue_.pop_front();
        }
    }
    // the slot carries (or carried) the messages given ahead: the last one's tags from now on
    for (; taken > 0 && !aheadTags_.empty(); --taken) {
        tags_ = std::move(aheadTags_.front());
        aheadTags_.pop_front();
    }
    // a worker that went on keeps the matches of its current delivery (it clears them
    // itself when it goes on)
    if (!busy) {
        matches_.store(nullptr);
        heard_ = false;
    }
    return true;
}

// --- worker

// the date of the slot's results
double Pipe::now() const {
    Threads::Context* context = context_.load();
    return context ? context->loop()->now() : 0.0;
}

// the tree's time, for the slot's schedule (a wall clock set meanwhile moves no wait)
double Pipe::instant() const { return context_.load() ? Clock::steady() : 0.0; }

void Pipe::process(Threads::Context* context) {
    if (context_.load() == nullptr) {
        context_ = context;
        return signal(AWAKE);
    }
    switch (instructions_.take()) {
    case CONNECT: return processConnect();
    case DELIVER: return processDelivery();
    case CLOSE: return processClose();
    case IDLE:
        if (client_) client_->idle();
        return;
    default: return;
    }
}

void Pipe::signal(Report bit) {
    // the last touch of the slot on this side: the main loop may delete it at once
    if (reports_.set(bit)) context_.load()->report(this);
}

void Pipe::processConnect() {
    double time = instant();
    double when = scheduled_.load();
    if (time >= when) return doConnect();
    setTimeout(when - time, TIMEOUT_CONNECT);
}

void Pipe::doConnect() {
    timer_.stop();
    if (client_) return;
    // no connection is opened for messages past their deadline: the slot ends, and they
    // go back to their domains, which end them
    if (double latest = waitingLatest_.load(); latest > 0 && latest <= instant()) return signal(LOST);
    Threads::Context* context = context_.load();
    client_ = new Smtp::Client(context, context->master()->smtp(), this);
}

void Pipe::processDelivery() {
    if (!client_) return;
    double time = instant();
    double when = scheduled_.load();
    if (time >= when) return doDelivery();
    client_->idle(when - time);
    // one whose deadline comes first is given back then (a little after, so that it has
    // passed when the timer runs)
    double wait = when - time;
    double deadline = 0;
    {
        std::lock_guard<std::mutex> lock(handover_);
        if (!settled_ && deliverable_) deadline = deliverable_->expires();
    }
    if (deadline > 0) wait = std::min(wait, std::max(deadline - time, 0.0) + 0.01);
    setTimeout(wait, TIMEOUT_DELIVERY);
}

void Pipe::doDelivery() {
    timer_.stop();
    std::shared_ptr<Email::Message> message;
    bool expired = false;
    double time = instant();
    {
        std::lock_guard<std::mutex> lock(handover_);
        if (!settled_) message = deliverable_.message();
        // from here the worker carries what the main loop handed over last
        if (message) carrying_ = handed_;
        // one past its deadline is not begun: its delivery ends unsettled, and the main
        // loop hands it back to its domain, which ends it
        double deadline = message ? message->expires() : 0;
        if (deadline > 0 && deadline <= time) {
            lastEnded_ = carrying_;
            moved_ = false;
            expired = true;
        }
    }
    if (expired) {
        // the connection idles as after a delivery
        setIdle(capacity().connection.connection_maxidletime.get());
        return signal(READY);
    }
    // woken early for a deadline that has not come yet
    if (message && time < scheduled_.load()) return processDelivery();
    if (message && client_) client_->send(message);
}

void Pipe::processClose() {
    timer_.stop();
    if (!client_) return signal(CLOSED);
    // forgotten first: the end that follows is the one asked for
    Smtp::Client* client = client_;
    client_ = nullptr;
    client->close();
}

void Pipe::onExpired() {
    switch (reason_) {
    case TIMEOUT_CONNECT: return doConnect();
    case TIMEOUT_DELIVERY: return doDelivery();
    case TIMEOUT_IDLE: return doTimeout();
    }
}

void Pipe::doTimeout() {
    timer_.stop();
    // the client stays known, so the end counts as lost
    if (client_) client_->close();
}

void Pipe::setTimeout(double seconds, Timeout reason) {
    timer_.stop();
    reason_ = reason;
    timer_.set(seconds);
    timer_.start(context_.load()->loop());
}

void Pipe::setIdle(double limit) {
    scheduled_ = instant();
    setTimeout(idleLimit(limit), TIMEOUT_IDLE);
}

std::shared_ptr<Email::Message> Pipe::carried() const {
    std::lock_guard<std::mutex> lock(handover_);
    return settled_ ? nullptr : deliverable_.message();
}

void Pipe::settle(std::shared_ptr<Email::Message> const& message) {
    // the main loop drops the settled message at its next report (the domain's count
    // of messages in flight belongs to the main loop)
    std::lock_guard<std::mutex> lock(handover_);
    if (deliverable_.message() == message) settled_ = true;
}

void Pipe::forget(Smtp::Client* client) {
    // deleted from the worker's queue, after the client's own callback has returned
    context_.load()->transfer(new Threads::Function([client] { delete client; }));
}

void Pipe::finish(Smtp::Client* client, Report bit) {
    // a client reports its end once; a second report of the one waiting for deletion
    // must not delete it twice
    if (client == ended_) return;
    ended_ = client;
    sent_ = client->bytes();
    if (client_ == client) client_ = nullptr;
    speaking_ = nullptr;
    forget(client);
    timer_.stop();
    signal(bit);
}

void Pipe::onLost(Smtp::Client* client) {
    // a close asked for by the main loop ends here too
    finish(client, client_ == nullptr ? CLOSED : LOST);
}

void Pipe::onClosed(Smtp::Client* client) {
    // a close that the main loop did not ask for is a lost connection
    finish(client, client_ != nullptr ? LOST : CLOSED);
}

void Pipe::onConnected(Smtp::Client const* client, Smtp::Features const& features) {
    // after STARTTLS the second EHLO answer no longer offers it: the server did
    starttls_ = features.starttls() || client->secure();
    setIdle(capacity().connection.connection_maxidletime.get());
    sent_ = client->bytes();
    signal(READY);
}

void Pipe::onSecured(Smtp::Client const*, Tavolen::Network::TcpSocket const* socket) {
    try {
        auto certificate = std::make_shared<Certificate const>(socket, hostname_, now());
        auto cipher = std::make_shared<Cipher const>(socket);
        certificate_.store(std::move(certificate));
        cipher_.store(std::move(cipher));
    } catch (std::exception const&) {
        certificate_.store(nullptr);
        cipher_.store(nullptr);
    }
}

void Pipe::onSecureFailed(Smtp::Client const*, Tavolen::Network::TcpSocket const*) { tlsfailed_ = true; }

void Pipe::onConfirmedDelivery(Smtp::Client const* client, Smtp::Multiline const& reply) {
    speaking_ = client;
    std::string text = replyText(reply);
    Result::Success success(Result::State::message, Result::Type::accepted, this, client->greeting(), 250,
                            text.data(), text.size(), client->features().dsn());
    if (notls_) success.set("starttls", Tavolen::JSON::Value(inTheClear));
    if (auto message = carried()) {
        message->append(mtainfo_, success);
        settle(message);
    }
    ++delivered_;
}

void Pipe::onUnconfirmedDelivery(Smtp::Client const* client) {
    speaking_ = client;
    Result::Success success(Result::State::message, Result::Type::accepted, this, client->greeting(),
                            client->features().dsn());
    if (notls_) success.set("starttls", Tavolen::JSON::Value(inTheClear));
    if (auto message = carried()) {
        message->append(mtainfo_, success);
        settle(message);
    }
    ++delivered_;
    setIdle(capacity().connection.connection_maxidletime.get());
}

void Pipe::onReusable(Smtp::Client const*) {
    if (!client_) return;
    setIdle(capacity().connection.connection_maxidletime.get());
    sent_ = client_->bytes();
    bool moved = advance();
    signal(READY);
    // the next message goes now, the report of the last one crosses meanwhile
    if (moved) processDelivery();
}

bool Pipe::continues(std::uint64_t bytes) const {
    int maxbytes = capacity().connection.connection_maxbytes.get();
    // one past its deadline is not begun: it goes back to its domain, which ends it
    double deadline = ahead_ ? ahead_->expires() : 0;
    if (deadline > 0 && deadline <= instant()) return false;
    // a failure not yet reported, or the byte limit reached: the main loop decides
    return ahead_ && !failure_ && (maxbytes <= 0 || bytes < std::uint64_t(maxbytes));
}

bool Pipe::advance() {
    std::lock_guard<std::mutex> lock(handover_);
    // the delivery the worker carried has ended
    lastEnded_ = carrying_;
    moved_ = false;
    bool promised = bool(promised_);
    if (!promised && !continues(sent_.load())) return false;
    if (deliverable_) finished_.emplace_back(std::move(deliverable_), settled_);
    settled_ = false;
    double time = instant();
    if (promised) {
        // it goes at once: the server already has its commands
        deliverable_ = std::move(promised_);
        promised_ = Email::Deliverable();
        scheduled_ = time;
        group_.store(promisedGroup_);
    } else {
        deliverable_ = std::move(ahead_);
        ahead_ = Email::Deliverable();
        scheduled_ = aheadWhen_ > time ? aheadWhen_ : time;
        group_.store(aheadGroup_);
    }
    ++taken_;
    matches_.store(nullptr);
    heard_ = false;
    moved_ = true;
    return true;
}

void Pipe::onReset(Smtp::Client const* client) { onReusable(client); }

std::shared_ptr<Email::Message> Pipe::upcoming(Smtp::Client const* client, std::uint64_t bytes) {
    if (client != client_) return nullptr;
    std::lock_guard<std::mutex> lock(handover_);
    // one that is to wait (a later time) goes the usual way
    if (promised_ || !continues(bytes) || aheadWhen_ > instant()) return nullptr;
    // and so does one whose deadline comes before the reply to this content may be
    // awaited: promised, it would wait past its deadline behind that reply (kept ahead,
    // it goes back to its domain at its deadline)
    if (double deadline = ahead_->expires(); deadline > 0) {
        double time = instant();
        double end = time + capacity().connection.timeout_message.get();
        double current = deliverable_ ? deliverable_->expires() : 0;
        if (current > time) end = std::min(end, current);
        if (deadline < end) return nullptr;
    }
    return ahead_.message();
}

bool Pipe::promise(Smtp::Client const* client, std::shared_ptr<Email::Message> const& message) {
    if (client != client_ || !message) return false;
    {
        // the main loop may have taken it back meanwhile
        std::lock_guard<std::mutex> lock(handover_);
        if (promised_ || ahead_.message() != message) return false;
        promised_ = std::move(ahead_);
        ahead_ = Email::Deliverable();
        promisedGroup_ = aheadGroup_;
    }
    signal(ROOM);
    return true;
}

bool Pipe::limited() const {
    auto const& connection = capacity().connection;
    int maxmessages = connection.connection_maxmessages.get();
    int maxbytes = connection.connection_maxbytes.get();
    return (maxmessages > 0 && count_.load() >= std::uint64_t(maxmessages)) ||
           (maxbytes > 0 && sent_.load() >= std::uint64_t(maxbytes));
}

void Pipe::onInvalid(Smtp::Client const*) {
    if (!client_) return;
    if (limited()) client_->close();
    else client_->reset();
}

void Pipe::onReschedule(Smtp::Client const* client, long) {
    auto message = carried();
    if (!message) return;
    // A body the store could not give (in time) is a temporary failure of this message
    // alone: it is retried on its own schedule until its deadline, and its results (the
    // expiry's among them) say why. No failure of the route.
    static char const text[] = "4.3.0 The message body could not be read from storage";
    Result::Failure failure(Result::State::storage, Result::Type::timeout, this,
                            client ? client->greeting() : std::string(), text, sizeof text - 1);
    if (append(*message, failure) != 0) settle(message);
}

void Pipe::onPatterns(Smtp::Client const*, Smtp::Answer const& answer,
                      std::shared_ptr<Responses::Matches const> const& matches) {
    std::shared_ptr<Responses::Matches const> found = matches;
    // a client without a pattern list: the patterns of the message's group decide
    if (!found) {
        if (PipePatterns const* patterns = route_->patterns()) {
            std::string text(answer.text(), answer.textSize());
            found = patterns->match(group_.load(), route_->localIp(), text.c_str());
        }
    }
    matches_.store(found);
    heard_ = true;
}

void Pipe::onCapacity(Smtp::Client const*, Smtp::Answer const& answer, Capacity::Reduced const* reduced) {
    char const* line = answer.line();
    std::size_t size = line ? answer.size() : 0;
    int code = 0;
    if (size >= 3) {
        for (std::size_t i = 0; i < 3; ++i) {
            if (line[i] < '0' || line[i] > '9') {
                code = 0;
                break;
            }
            code = code * 10 + (line[i] - '0');
        }
    }
    std::lock_guard<std::mutex> lock(handover_);
    flood_.id = reduced ? reduced->id : 0;
    flood_.code = code;
    flood_.text = size > 4 ? Tavolen::JSON::Value(clipped(line + 4, size - 4)) : Tavolen::JSON::Value("");
}

void Pipe::onError(Smtp::Client const* client, Result::State state, Result::Internal code) {
    speaking_ = client;
    record(std::make_shared<Result::Failure>(state, code, this));
}

void Pipe::onError(Smtp::Client const* client, Result::State state, Result::Type type, Smtp::Multiline const& reply) {
    speaking_ = client;
    std::string text = replyText(reply);
    record(std::make_shared<Result::Failure>(state, type, this, client->greeting(),
                                             static_cast<unsigned long>(reply.code()), text.data(), text.size()));
}

void Pipe::onError(Smtp::Client const* client, Result::State state, Result::Type type, char const* text,
                   std::size_t size) {
    // a TLS handshake that failed is the route's to learn (the next connections go
    // without STARTTLS), no failure of the route or of a message
    if (state == Result::State::starttls && tlsfailed_.load()) return;
    speaking_ = client;
    std::string kept = clipped(text, size);
    record(std::make_shared<Result::Failure>(state, type, this, client->greeting(), kept.data(), kept.size()));
}

void Pipe::applyPatterns(Result::Failure& failure, Email::Message& message) const {
    if (!heard_.load()) return;
    auto matches = matches_.load();
    Tavolen::JSON::Value triggered(fjson_type_array);
    // without a matches object (the client knows no pattern list) nothing matched
    if (matches) {
        PipePatterns const* patterns = route_->patterns();
        if (patterns == nullptr) return;
        patterns->apply(*matches, failure, message);
        for (auto id : patterns->ids(*matches)) triggered.append(Tavolen::JSON::Value(static_cast<unsigned long>(id)));
    }
    failure.set("patterns-triggered", triggered);
}

void Pipe::record(std::shared_ptr<Result::Failure> failure) {
    auto message = carried();
    if (message) applyPatterns(*failure, *message);
    {
        std::lock_guard<std::mutex> lock(handover_);
        failure_ = failure;
        recorded_ = message != nullptr;
    }
    if (message && append(*message, *failure) != 0) settle(message);
}

std::size_t Pipe::append(Email::Message& message, Result::Failure const& failure) const {
    std::size_t results = message.append(mtainfo_, failure);
    // a failure that would move on to the next server of the same attempt (another
    // sending address, another exchanger) does not once the deadline has passed: each
    // further server would hold the message a little longer; the retry decision ends it
    if (results == 0 && message.deadline() > 0 && failure.time() >= message.deadline()) results = message.republish(mtainfo_, failure);
    return results;
}

// --- what results and the client read

Tavolen::JSON::Value Pipe::authentication() const {
    if (speaking_ == nullptr || speaking_->mechanism().c_str() == nullptr) return Tavolen::JSON::Value();
    Tavolen::JSON::Value json(fjson_type_object);
    json.set("mechanism", speaking_->mechanism());
    Threads::Context* context = context_.load();
    if (context && context->master()) {
        Smtp::Credentials credentials(context->master()->smtp().sink(), smarthost_);
        if (credentials.user()) json.set("username", Tavolen::JSON::Value(credentials.user()));
    }
    return json;
}

std::uint64_t Pipe::messages() const { return speaking_ ? speaking_->messages() : 0; }
std::uint64_t Pipe::bytes() const { return speaking_ ? speaking_->bytes() : 0; }
std::uint64_t Pipe::dataBytes() const { return speaking_ ? speaking_->messageBytes() : 0; }

Tavolen::JSON::Value Pipe::cipher() const {
    auto cipher = cipher_.load();
    return cipher ? cipher->json() : Tavolen::JSON::Value();
}

Tavolen::JSON::Value Pipe::certificate() const {
    auto certificate = certificate_.load();
    return certificate ? certificate->json() : Tavolen::JSON::Value();
}

Tavolen::Dns::IpAddress const& Pipe::from() const { return route_->localIp(); }
Tavolen::Dns::IpAddress const& Pipe::to() const { return route_->remoteIp(); }
Tavolen::Dns::IpAddress const& Pipe::localIp() const { return route_->localIp(); }
Tavolen::Dns::IpAddress const& Pipe::remoteIp() const { return route_->remoteIp(); }
Capacity::Flags Pipe::flags() const { return capacity().connection.flags; }
Capacity::Setting const& Pipe::capacity() const { return node_->capacity(); }

Email::Smarthost const* Pipe::smarthost() const { return smarthost_.hostname().empty() ? nullptr : &smarthost_; }

} // namespace Status
