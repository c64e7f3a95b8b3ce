#include "status/route/mtaip.h"
#include <algorithm>
#include <utility>
#include "base/logging/global.h"
#include "base/toolbox/datetime.h"
#include "capacity/settings.h"
#include "dns/core/ip.h"
#include "email/message/message.h"
#include "events/message.h"
#include "events/tree.h"
#include "local/pauses.h"
#include "openssl/library/functions.h"
#include "result/error.h"
#include "result/extended.h"
#include "smtp/shared/connections.h"
#include "status/route/certificate.h"
#include "status/route/cipher.h"
#include "status/core/mtainfo.h"
#include "status/route/pipe.h"

namespace Status {

namespace {

// The nodes as they were, for a walk in which a node may join or leave: a few
// held in place, more in a copy.
class Snapshot {
public:
    explicit Snapshot(std::vector<MtaIp::Node*> const& nodes) : size_(nodes.size()) {
        if (size_ <= few) std::copy(nodes.begin(), nodes.end(), few_);
        else more_ = nodes;
    }
    MtaIp::Node* const* begin() const { return size_ <= few ? few_ : more_.data(); }
    MtaIp::Node* const* end() const { return begin() + size_; }

private:
    static constexpr std::size_t few = 8;
    std::size_t size_;
    MtaIp::Node* few_[few];
    std::vector<MtaIp::Node*> more_;
};

} // namespace

namespace {

// the spacing of a per-minute limit; 0 when unset
double spacing(int limit) { return limit > 0 ? 60.0 / limit : 0.0; }

double offlinetime(Capacity::Connection const& connection) {
    double value = connection.connection_offlinetime.get();
    return value > 0 ? value : 0.0;
}

// the same certificate: both absent, or both present and equal
bool same(std::shared_ptr<Certificate const> const& a, std::shared_ptr<Certificate const> const& b) {
    if (!a || !b) return !a && !b;
    return Tavolen::OpenSSL::X509_cmp(a->certificate().handle(), b->certificate().handle()) == 0;
}

} // namespace

MtaIp::MtaIp(Tree* tree, Sender* sender, Ip* ip)
    : Watchable(tree->clock()), tree_(tree), sender_(sender), ip_(ip), counters_(tree->clock()), idle_(this),
      resumer_(this), timer_(&resumer_, 0.0), expirer_(this), expiry_(&expirer_, 0.0) {
    auto pauses = tree_->pauses();
    paused_ = build(pauses.get());
    ip_->add(static_cast<Ip::Route*>(this));
}

MtaIp::~MtaIp() {
    ip_->remove(static_cast<Ip::Route*>(this));
    idle_.stop();
    timer_.stop();
    expiry_.stop();
}

Paused MtaIp::build(Local::Pauses const* pauses) const {
    if (!pauses) return Paused();
    return Paused(*pauses, Local::Source(sender_->address()), ip_->address());
}

// --- queries

Tavolen::Dns::IpAddress const& MtaIp::from() const { return sender_->address(); }

Tavolen::Dns::IpAddress const& MtaIp::to() const { return ip_->address(); }

Tavolen::Dns::Hostname const& MtaIp::reverse() const { return ip_->hostname(); }

bool MtaIp::paused(bool all) const {
    if (paused_.stops() || ip_->paused().stops()) return true;
    if (!all) return false;
    if (sender_->paused(nullptr)) return true;
    auto info = sender_->info();
    if (info && info->error() == Tavolen::Dns::Temporary) return true;
    return sender_->poolPaused(ip_, nullptr) || tree_->paused(nullptr);
}

bool MtaIp::paused(Tag const& tag, bool all) const {
    if (paused_.paused(tag) || ip_->paused().paused(tag)) return true;
    if (!all) return false;
    return sender_->paused(&tag) || sender_->poolPaused(ip_, &tag) || tree_->paused(&tag);
}

bool MtaIp::offline(Capacity::Connection const& connection) const {
    return failure_ && failedAt_ > now() - offlinetime(connection);
}

std::shared_ptr<Result::Failure const> MtaIp::offline() const {
    if (!failure_) return nullptr;
    for (auto* node : nodes_)
        if (offline(node->capacity().connection)) return failure_;
    return nullptr;
}

bool MtaIp::mayConnect(Capacity::Setting const& setting) const {
    if (auto* counter = tree_->connections()) {
        std::int64_t total = counter->incoming() + counter->outgoing();
        if (counter->totalLimit() != 0 && total >= std::int64_t(counter->totalLimit())) return false;
        if (counter->outgoingLimit() != 0 && counter->outgoing() >= std::int64_t(counter->outgoingLimit()))
            return false;
    }
    if (pipes_.scheduled(now()) != 0) return false;
    int connections = setting.ip.maxconnections.get();
    if (connections > 0 && pipes_.size() >= std::size_t(connections)) return false;
    int connecting = setting.ip.maxconnecting.get();
    if (connecting > 0 && pipes_.connecting() >= std::size_t(connecting)) return false;
    return rateAllows();
}

bool MtaIp::rateAllows() const {
    int rate = tree_->connectRate();
    if (rate <= 0) return true;
    double current = now();
    std::size_t recent = 0;
    for (double opened : opened_)
        if (opened > current - 1.0) ++recent;
    if (recent < std::size_t(rate)) return true;
    if (!logged_) {
        logged_ = true;
        Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
            << "[CONNECTIONS] " << DNS::Printable(from()).data() << " opened " << rate
            << " connections to " << DNS::Printable(to()).data()
            << " within one second; further ones wait (smtp-connect-rate)" << std::endl;
    }
    return false;
}

double MtaIp::lastConnect() const { return std::max(lastConnect_, pipes_.lastScheduledConnect()); }

double MtaIp::lastAttempt() const { return std::max(lastAttempt_, pipes_.lastScheduledAttempt()); }

double MtaIp::nextConnect(Node const& node) const {
    return nextConnect(node.capacity(), node.lastConnect(), node.lastAttempt());
}

double MtaIp::nextConnect(Capacity::Setting const& setting, double nodeConnect, double nodeAttempt) const {
    double next = now();
    double domain = std::max(spacing(setting.domain.maxmessages.get()), spacing(setting.domain.maxconnects.get()));
    if (domain > 0) next = std::max(next, nodeConnect + domain);
    double ip = std::max(spacing(setting.ip.maxmessages.get()), spacing(setting.ip.maxconnects.get()));
    if (ip > 0) next = std::max(next, lastConnect() + ip);
    if (double s = spacing(setting.domain.maxmessages.get()); s > 0) next = std::max(next, nodeAttempt + s);
    if (double s = spacing(setting.ip.maxmessages.get()); s > 0) next = std::max(next, lastAttempt() + s);
    double offline = offlinetime(setting.connection);
    return std::max(next, failure_ ? failedAt_ + offline : offline);
}

double MtaIp::nextAttempt(Node const& node) const {
    return nextAttempt(node.capacity(), node.lastAttempt(), node.bytes());
}

double MtaIp::nextAttempt(Capacity::Setting const& setting, double nodeAttempt, std::uint64_t nodeBytes) const {
    double t = 0;
    if (double s = spacing(setting.domain.maxmessages.get()); s > 0) t = std::max(t, nodeAttempt + s);
    if (double s = spacing(setting.ip.maxmessages.get()); s > 0) t = std::max(t, lastAttempt() + s);
    double offline = offlinetime(setting.connection);
    t = std::max(t, failure_ ? failedAt_ + offline : offline);
    double current = now();
    if (t > current + 1) return t;
    int ipbytes = setting.ip.maxbytes.get();
    if (ipbytes > 0 && counters_.bytes.total().value() > std::uint64_t(ipbytes)) return current + 1;
    int domainbytes = setting.domain.maxbytes.get();
    if (domainbytes > 0 && nodeBytes > std::uint64_t(domainbytes)) return current + 1;
    return t > current ? t : 0;
}

bool MtaIp::used() const {
    if (!pipes_.empty()) return true;
    for (auto const* counter : {&counters_.attempts, &counters_.connects, &counters_.reuses, &counters_.deliveries,
                                &counters_.errors, &counters_.greylisted, &counters_.strange,
                                &counters_.untriedErrors, &counters_.untriedGreylisted, &counters_.bytes})
        if (counter->total().value() != 0) return true;
    if (!nodes_.empty() || offline() || security_.state == 2 || monitored(true)) return true;
    return !paused_.nodewide().empty() || !paused_.tagged().empty();
}

// --- commands

bool MtaIp::connect(Node* node, Email::Deliverable const& parcel, Tags const& tags, double when) {
    if (parcel.empty()) return true;
    auto info = sender_->info();
    PipeDomain const* domain = PipeDomain::of(parcel);
    Tavolen::Dns::Hostname host = domain ? domain->ipname(to()) : reverse();
    auto* pipe = new Pipe(this, node->pipeNode(), info, when, std::move(host), parcel.message()->smarthost(), tags,
                          domain ? domain->domaingroup() : nullptr);
    pipes_.add(pipe);
    int rate = tree_->connectRate();
    if (rate > 0) {
        double current = now();
        opened_.push_back(std::max(when, current));
        while (opened_.size() > std::size_t(rate)) opened_.pop_front();
        // the bound is full: the queues run again once its oldest connection is a
        // second old
        if (opened_.size() == std::size_t(rate)) wake(opened_.front() + 1.0);
    }
    // waits in the slot until its connection is set up (main loop only, so before the
    // slot is handed on)
    pipe->add(parcel);
    counters_.connects.increment(tags);
    if (auto* handler = parcel.message()->handler()) {
        handler->onJob(pipe);
        watchDeadline(parcel->expires());
        return true;
    }
    // nothing can run the slot: it goes at once and hands the message back
    pipes_.close(pipe);
    delete pipe;
    return true;
}

bool MtaIp::reuse(Pipe* pipe, Email::Deliverable const& parcel, Tags const& tags, double when) {
    if (!pipe->send(parcel, tags, when)) {
        // a slot that is not free takes nothing: the message goes back, not lost
        if (PipeDomain::of(parcel) && parcel.message()) PipeDomain::of(parcel)->requeue(parcel.message(), false);
        return true;
    }
    counters_.attempts.increment(tags);
    if (pipe->count() != 1) counters_.reuses.increment(tags);
    return true;
}

bool MtaIp::enqueue(Email::Deliverable const& parcel, std::size_t fill) {
    if (!pipes_.enqueue(parcel, fill)) return false;
    watchDeadline(parcel->expires());
    return true;
}

void MtaIp::watchDeadline(double deadline) {
    if (deadline <= 0) return;
    // a second late: a slot whose step ends at the deadline gives its own failure first,
    // which names the cause in the final result
    double at = deadline + 1.0;
    if (expiresAt_ > 0 && expiresAt_ <= at) return;
    expiresAt_ = at;
    if (auto* loop = tree_->clock()->loop()) {
        expiry_.stop();
        expiry_.set(std::max(0.0, at - now()));
        expiry_.start(loop);
    }
}

void MtaIp::expireWaiting() {
    expiry_.stop();
    expiresAt_ = 0;
    double current = now();
    std::vector<Email::Deliverable> due;
    double earliest = 0;
    for (Pipe* pipe : std::vector<Pipe*>(pipes_.pipes())) {
        auto ended = pipe->expire(current);
        // no connection is begun, or set up further, for mail past its deadline
        if (!ended.empty() && pipe->waiting() == 0 && pipe->state() <= Pipe::CONNECTING) pipes_.close(pipe);
        for (auto& parcel : ended) due.push_back(std::move(parcel));
        double next = pipe->waitingUntil();
        if (next > 0 && (earliest == 0 || next < earliest)) earliest = next;
    }
    // the slots are whole again before the domains take these back (and may decide anew)
    for (auto& parcel : due)
        if (auto* domain = PipeDomain::of(parcel)) domain->requeue(parcel.message(), true);
    due.clear();
    watchDeadline(earliest);
}

void MtaIp::add(Node* node) { nodes_.push_back(node); }

void MtaIp::remove(Node* node) { nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end()); }

void MtaIp::release() {
    pipes_.release();
    pipes_.closeall();
}

void MtaIp::release(DomainGroup const* group) { pipes_.release(group); }

void MtaIp::release(Tag const& tag, DomainGroup const* group) { pipes_.release(tag, group); }

void MtaIp::release(Tag const& tag) { pipes_.release(tag); }

void MtaIp::abort() { pipes_.closeconnecting(); }

void MtaIp::revive() {
    if (!failure_) return;
    failure_.reset();
    matches_.reset();
    for (auto* node : Snapshot(nodes_)) node->unblocked(this);
    runqueues();
    online();
}

bool MtaIp::offlineForAll() const {
    if (nodes_.empty()) return false;
    for (auto* node : nodes_)
        if (!offline(node->capacity().connection)) return false;
    return true;
}

class MtaIp::Fan : public FanNode {
public:
    explicit Fan(MtaIp const* route) : route_(route) {}
    ExtWatcher const* watchers() const override { return route_; }
    bool fan(FanVisit const& visit) const override {
        if (route_->sender_->fan(route_->ip_, visit)) return true;
        if (visit(route_->ip_)) return true;
        for (Node const* node : route_->nodes_) {
            if (ExtWatcher const* own = node->watchers(); own && visit(own)) return true;
            if (ExtWatcher const* group = node->groupWatchers(); group && visit(group)) return true;
        }
        return false;
    }

private:
    MtaIp const* route_;
};

bool MtaIp::watched(bool tags) const {
    FanRoot const* root = tree_->fanRoot();
    if (!root) return monitored(tags);
    Fan node(this);
    return MtaIpWatchers(root, &node).monitored(tags);
}

template <typename Send>
void MtaIp::fanout(Send const& send) const {
    FanRoot const* root = tree_->fanRoot();
    if (!root) {
        send(static_cast<ExtWatcher const*>(this));
        return;
    }
    Fan node(this);
    MtaIpWatchers fan(root, &node);
    send(static_cast<ExtWatcher const*>(&fan));
}

void MtaIp::online() {
    Events::guarded([this] { fanout([this](ExtWatcher const* fan) { fan->notify(Events::Online(this)); }); });
}

Events::Message MtaIp::offlineEvent(Tavolen::JSON::Value const& error) const {
    Events::Message event("offline", this);
    event.set("error", error);
    // the groups of the remote IP that have member domains
    Tavolen::JSON::Value domains(fjson_type_array);
    for (GroupNode const* group : ip_->domaingroups()) {
        if (group->domains([](GroupMember const*) {}) == 0) continue;
        Tavolen::JSON::Value entry(fjson_type_object);
        entry.set("name", Events::name(group->name()));
        // when the sending address will try that group next, if it has a node for it
        if (Node const* node = sender_->pairNode(group)) {
            double until = nextAttempt(*node);
            if (until > 0)
                entry.set("until",
                          Tavolen::JSON::Value(Tavolen::Toolbox::DateTime(tree_->clock()->date(until)).sql(false)));
        }
        domains.append(entry);
    }
    if (domains.size() != 0) event.set("domains", domains);
    return event;
}

void MtaIp::fixConnections() {
    if (paused(true) || nodes_.empty()) {
        pipes_.closeall();
        return;
    }
    std::size_t counted = 0, excess = 0;
    int maxidle = 0;
    double earliest = 0;
    for (auto* node : nodes_) {
        auto const& setting = node->capacity();
        if (offline(setting.connection)) continue;
        ++counted;
        int domainidle = setting.domain.maxidle.get();
        std::size_t idle = node->idle();
        if (domainidle > 0 && idle > std::size_t(domainidle)) excess = std::max(excess, idle - std::size_t(domainidle));
        maxidle = std::max(maxidle, setting.ip.maxidle.get());
        double t = nextAttempt(*node);
        earliest = earliest == 0 ? t : std::min(t, earliest);
    }
    if (counted == 0) {
        pipes_.closeall();
        return;
    }
    if (earliest > 0) {
        std::size_t closed = pipes_.closeexpired(earliest);
        excess = excess > closed ? excess - closed : 0;
    }
    std::size_t idle = pipes_.idle();
    if (maxidle > 0 && idle > std::size_t(maxidle)) excess = std::max(excess, idle - std::size_t(maxidle));
    if (excess != 0) pipes_.closeidle(excess);
}

void MtaIp::runqueues() {
    if (idle_.active()) return;
    if (auto* loop = tree_->clock()->loop()) idle_.start(loop);
}

void MtaIp::onIdle() {
    idle_.stop();
    if (pipes_.idle() != 0 || paused(true)) return;
    for (auto* node : nodes_) {
        if (node->paused(false)) continue;
        if (offline(node->capacity().connection) || node->active(to())) {
            ip_->runqueues(sender_);
            return;
        }
    }
}

double MtaIp::offlineEnd() const {
    if (!failure_) return 0;
    double current = now(), end = 0;
    for (auto* node : nodes_) {
        double t = failedAt_ + offlinetime(node->capacity().connection);
        if (t > current && (end == 0 || t < end)) end = t;
    }
    return end;
}

void MtaIp::wake(double at) {
    if (at <= 0) return;
    if (due_ > 0 && due_ <= at && timer_.active()) return;
    due_ = at;
    if (auto* loop = tree_->clock()->loop()) {
        timer_.set(std::max(0.0, at - now()));
        timer_.start(loop);
    }
}

void MtaIp::resume() {
    timer_.stop();
    due_ = 0;
    if (double end = offlineEnd(); end > 0) wake(end);
    // the nodes for which the offline time is over may use the route again
    if (failure_)
        for (auto* node : Snapshot(nodes_))
            if (!offline(node->capacity().connection)) node->unblocked(this);
    runqueues();
}

void MtaIp::cleanup() {
    double current = now();
    for (auto it = security_.hosts.begin(); it != security_.hosts.end();)
        it = it->second.expires < current ? security_.hosts.erase(it) : std::next(it);
    if (current > security_.until) security_.state = 0;
    for (auto* counter : {&counters_.attempts, &counters_.connects, &counters_.reuses, &counters_.deliveries,
                          &counters_.errors, &counters_.greylisted, &counters_.strange, &counters_.untriedErrors,
                          &counters_.untriedGreylisted, &counters_.bytes})
        counter->cleanup();
}

void MtaIp::refresh(Local::Pauses const& pauses) {
    Paused next = build(&pauses);
    if (next != paused_) {
        if (watched(false))
            Events::guarded([&] {
                fanout([&](ExtWatcher const* fan) { PauseChanges(&paused_, &next).sendto(this, fan); });
            });
        paused_ = std::move(next);
    }
    std::vector<Tag> tags;
    for (auto const& entry : paused_.tagged())
        if (tags.empty() || !(tags.back() == entry.first)) tags.push_back(entry.first);
    for (auto const& tag : tags) release(tag);
    if (paused(true)) release();
}

// --- the slots' side

bool MtaIp::tlsFailed() const { return security_.state == 2 && now() <= security_.until; }

bool MtaIp::usable(Email::Deliverable const& parcel, bool flag) const { return sender_->usable(parcel, flag); }

Smtp::Connections* MtaIp::connections() const { return tree_->connections(); }

PipePatterns const* MtaIp::patterns() const { return tree_->patterns(); }

void MtaIp::count(Pipe* pipe, Tags const& tags) {
    std::uint64_t total = pipe->sent();
    if (total > pipe->counted) counters_.bytes.increment(tags, total - pipe->counted);
    pipe->counted = total;
}

void MtaIp::onConnected(Pipe* pipe, Tags const& tags, Tavolen::Dns::Hostname const& hostname, bool starttls,
                        std::shared_ptr<Certificate const> const& certificate,
                        std::shared_ptr<Cipher const> const& cipher, long seconds) {
    count(pipe, tags);
    lastConnect_ = std::max(lastConnect_, pipe->scheduled());
    double current = now();
    security_.state = 1;
    security_.offered = starttls ? 1 : 2;
    security_.until = current + double(seconds);
    auto found = security_.hosts.find(hostname);
    if (found != security_.hosts.end()) {
        if (!cipher) {
            security_.hosts.erase(found);
        } else {
            found->second.expires = current + double(seconds);
            if (!same(found->second.certificate, certificate)) found->second.certificate = certificate;
            found->second.cipher = cipher;
        }
    } else if (cipher) {
        auto& entry = security_.hosts[hostname];
        entry.expires = current + double(seconds);
        entry.certificate = certificate;
        entry.cipher = cipher;
    }
    runqueues();
}

bool MtaIp::insufficient(Tavolen::Dns::Hostname const& host, bool verified) const {
    auto found = security_.hosts.find(host);
    if (found == security_.hosts.end() || now() > found->second.expires) return false;
    auto const& used = found->second;
    if (!used.cipher || !used.cipher->secure()) return true;
    // without a certificate nothing can be verified; a plain TLS demand is met
    if (!used.certificate) return verified;
    return !used.certificate->secure(host);
}

std::string MtaIp::shortfall(Tavolen::Dns::Hostname const& host) const {
    auto found = security_.hosts.find(host);
    if (found == security_.hosts.end()) return "no TLS on the connection";
    auto const& used = found->second;
    if (!used.cipher || !used.cipher->secure()) return "the cipher is too weak";
    if (!used.certificate) return "the server showed no certificate";
    auto const& json = used.certificate->json();
    if (!json.get("verified").boolean()) {
        char const* result = json.get("result").c_str();
        return std::string("the certificate is not trusted: ") + (result ? result : "not verified");
    }
    char const* name = host.ascii();
    return std::string("the certificate is not valid for ") + (name ? name : "the host");
}

void MtaIp::failTls(Email::Deliverable const& parcel, int code, std::string const& why, Tags const& tags) {
    // A certificate gets renewed, a middlebox that strips STARTTLS goes away, a refusal
    // passes: none of these is final before the message's deadline, and the result
    // says which it was.
    std::string text = std::string("4.7.4 ") + Result::internals[code].description + ": " + why;
    Result::Untried result(Result::State::process, Result::Type::error, tree_->clock()->wall(),
                           Result::Extended(text.data(), text.size()), false);
    parcel.message()->append(sender_->info(), result);
    counters_.errors.increment(tags);
}

void MtaIp::onIdle(Pipe* pipe, Tags const& tags) {
    count(pipe, tags);
    // the slot closes only when no node may use the route (as the queue runs judge it:
    // a node whose own offline time is over may send over it at once)
    if (paused(true) || offlineForAll()) {
        pipes_.closeall();
        return;
    }
    double current = now();
    bool expected = current > security_.until ? true : security_.state == 2 ? false : security_.offered != 2;
    // the connection was just set up and offered STARTTLS, yet carries no TLS: refused
    // (454) or failed before the handshake
    bool refused = current <= security_.until && security_.state == 1 && security_.offered == 1;
    bool handled = false;
    while (pipe->waiting() != 0) {
        Email::Deliverable parcel = pipe->take();
        PipeDomain* domain = PipeDomain::of(parcel);
        Node* node = domain ? sender_->domaingroup(domain->domaingroup(), true) : nullptr;
        if (!node) {
            // no node can take it: back to its domain, never dropped
            if (domain) domain->requeue(parcel.message(), false);
            handled = true;
            continue;
        }
        if (offline(node->capacity().connection)) {
            // the route is offline for this message's node: it waits in its queue
            domain->requeue(parcel.message(), false);
            handled = true;
            continue;
        }
        double t = nextAttempt(*node);
        if (t > pipe->deadline()) {
            // the slot would idle out first: the message waits for another one
            domain->requeue(parcel.message(), true);
            pipes_.close(pipe);
            runqueues();
            return;
        }
        auto const& setting = node->capacity();
        if (pipe->usable(parcel, setting.connection, false)) {
            reuse(pipe, parcel, Tags::of(parcel.message()->document()), t);
            lookahead(pipe);
            if (handled) runqueues();
            return;
        }
        // judged against the facts learnt for the host the slot connected to (where
        // they were stored); a demand that cannot be met is a temporary failure of the
        // message, retried after its delay until its deadline (never a reconnection
        // loop)
        int m = parcel.message()->security().value();
        int s = setting.connection.security.mode();
        bool verified = s == Capacity::Security::VERIFIED || m == 3;
        bool demanded = s == Capacity::Security::ALWAYS || s == Capacity::Security::VERIFIED || m == 2 || m == 3;
        bool requeue = true;
        if (!demanded) {
        } else if (expected) {
            if (insufficient(pipe->hostname(), verified) && (s == Capacity::Security::VERIFIED || m >= 2)) {
                failTls(parcel, Result::STARTTLS_INSECURE, shortfall(pipe->hostname()), tags);
                requeue = false;
            } else if (refused && security_.hosts.find(pipe->hostname()) == security_.hosts.end()) {
                failTls(parcel, Result::STARTTLS_UNSUPPORTED, "the server refused or failed STARTTLS", tags);
                requeue = false;
            }
        } else {
            failTls(parcel, Result::STARTTLS_UNSUPPORTED,
                    security_.state == 2 ? "the TLS handshake with the server failed"
                                         : "the server does not offer STARTTLS",
                    tags);
            requeue = false;
        }
        if (requeue) domain->requeue(parcel.message(), false);
        handled = true;
    }
    Next next = tree_->next(this, pipe);
    if (next.parcel) {
        reuse(pipe, next.parcel, next.tags, next.when);
        lookahead(pipe);
        if (handled) runqueues();
        return;
    }
    fixConnections();
    if (next.seen || handled) runqueues();
}

void MtaIp::onBusy(Pipe* pipe, Tags const& tags) {
    count(pipe, tags);
    lookahead(pipe);
}

void MtaIp::lookahead(Pipe* pipe) {
    if (pipe->waiting() != 0 || !pipe->takesAhead()) return;
    if (nodes_.empty() || paused(true) || offline()) return;
    for (auto const* node : nodes_) {
        auto const& setting = node->capacity();
        // a message's time depends on the attempts before it: decided one at a time
        if (spacing(setting.domain.maxmessages.get()) > 0 || spacing(setting.ip.maxmessages.get()) > 0 ||
            setting.ip.maxbytes.get() > 0 || setting.domain.maxbytes.get() > 0)
            return;
    }
    Next next = tree_->next(this, pipe);
    if (!next.parcel) return;
    if (!pipe->ahead(next.parcel, next.tags, next.when)) {
        if (auto* domain = PipeDomain::of(next.parcel)) domain->requeue(next.parcel.message(), false);
        return;
    }
    watchDeadline(next.parcel->expires());
    counters_.attempts.increment(next.tags);
    counters_.reuses.increment(next.tags);
}

void MtaIp::onDelivered(Pipe* pipe, Tags const& tags, std::uint64_t count) {
    lastAttempt_ = pipe->scheduled();
    counters_.deliveries.increment(tags, count);
    tree_->delivered(count);
    strange_ = 0;
    for (auto* node : Snapshot(nodes_)) node->delivered(count);
    if (!failure_) return;
    failure_.reset();
    matches_.reset();
    for (auto* node : Snapshot(nodes_)) node->unblocked(this);
    if (watched(false)) online();
}

void MtaIp::onError(Pipe* pipe, Tags const& tags, std::shared_ptr<Result::Failure const> const& failure) {
    lastAttempt_ = pipe->scheduled();
    if (!failure) return;
    if (failure->greylisted(failure->flags()))
        counters_.greylisted.increment(tags);
    else
        counters_.errors.increment(tags);
    if (failure->strange()) {
        counters_.strange.increment(tags);
        if (++strange_ <= 4) return;
    } else {
        strange_ = 0;
    }
    if (failure->individual()) return;
    pipes_.closeconnecting();
    // a failure after the last one's offline time ended blocks the nodes again
    bool first = !offline();
    failure_ = failure;
    // the offline period counts on the tree's clock from now, when the slot's report
    // is heard (the result's own time is a date of the worker's)
    failedAt_ = now();
    matches_ = pipe->matches();
    // the waiting messages go again once the offline time ends, whether or not
    // anything new arrives
    wake(offlineEnd());
    if (!first) return;
    for (auto* node : Snapshot(nodes_)) node->blocked(this);
    if (watched(false))
        Events::guarded([&] {
            Events::Message event = offlineEvent(*failure);
            fanout([&event](ExtWatcher const* fan) { fan->notify(event); });
        });
}

void MtaIp::onLost(Pipe* pipe, Tags const& tags) {
    count(pipe, tags);
    pipes_.close([pipe](Pipe const* p) { return p == pipe; });
    if (pipe->tlsfailed()) {
        // the next connections go without STARTTLS for a while (opportunistic TLS: a
        // failed handshake is no reason to keep the mail back), and the waiting
        // messages may take one at once
        security_.state = 2;
        security_.until = now() + 300;
    }
    runqueues();
}

// --- monitoring

void MtaIp::connect(Watcher* watcher, Tag const* tag) {
    catchup(watcher, tag);
    for (Node* node : Snapshot(nodes_)) {
        Events::guarded([&] {
            double expire = node->expire(to());
            watcher->notify(Events::Domain(this, node->groupName(), &expire));
        });
        node->routeCatchup(watcher, tag);
    }
    Events::guarded([&] {
        if (tag)
            ip_->catchup(watcher, *tag);
        else
            ip_->catchup(watcher);
    });
    sender_->catchup(watcher, tag);
    tree_->catchup(watcher, tag);
}

void MtaIp::onConnected(Watcher* watcher) { connect(watcher, nullptr); }

void MtaIp::onConnected(Watcher* watcher, Tag const& tag) { connect(watcher, &tag); }

void MtaIp::catchup(Watcher* watcher, Tag const* tag) const {
    for (auto const& pause : paused_.nodewide())
        Events::guarded([&] { watcher->notify(Detail::paused(this, nullptr, pause)); });
    for (auto const& entry : paused_.tagged())
        if (!tag || entry.first == *tag)
            Events::guarded([&] { watcher->notify(Detail::paused(this, &entry.first, entry.second)); });
    if (failure_) Events::guarded([&] { watcher->notify(offlineEvent(*failure_)); });
}

Totals MtaIp::figures(Status::Counters& set, int64_t second, bool history, Tag const* tag) const {
    auto read = [&](TaggedCounter const& counter, void (Status::Counters::*update)(Tag const&, uint64_t)) -> uint64_t {
        if (tag) return counter(*tag, second);
        return counter(second, [&set, update](Tag const& each, uint64_t n) { (set.*update)(each, n); });
    };
    Totals figures;
    figures.bytes = read(counters_.bytes, &Status::Counters::updateBytes);
    figures.connects = read(counters_.connects, &Status::Counters::updateConnects);
    figures.reuses = read(counters_.reuses, &Status::Counters::updateReuses);
    figures.attempts = read(counters_.attempts, &Status::Counters::updateAttempts);
    figures.deliveries = read(counters_.deliveries, &Status::Counters::updateDeliveries);
    figures.errors = read(counters_.errors, &Status::Counters::updateErrors);
    figures.greylisted = read(counters_.greylisted, &Status::Counters::updateGreylisted);
    figures.strange = read(counters_.strange, &Status::Counters::updateStrange);
    figures.untriederrors = read(counters_.untriedErrors, &Status::Counters::updateUntriedErrors);
    figures.untriedgreylisted = read(counters_.untriedGreylisted, &Status::Counters::updateUntriedGreylisted);
    // the live values describe now: never in a replayed second
    if (history) return figures;
    if (tag) {
        figures.connections = pipes_.connections(*tag);
        figures.connecting = pipes_.connecting(*tag);
        figures.idle = pipes_.idle(*tag);
        figures.assigned = pipes_.queue(*tag);
        return figures;
    }
    auto each = [&set](void (Status::Counters::*update)(Tag const&, uint64_t)) {
        return [&set, update](Tag const& one, std::size_t n) { (set.*update)(one, n); };
    };
    figures.connections = pipes_.connections(each(&Status::Counters::updateConnections));
    figures.connecting = pipes_.connecting(each(&Status::Counters::updateConnecting));
    figures.idle = pipes_.idle(each(&Status::Counters::updateIdle));
    figures.assigned = pipes_.queue(each(&Status::Counters::updateAssigned));
    return figures;
}

Tavolen::JSON::Value MtaIp::sendingAddress() const { return Tavolen::JSON::Value(DNS::Printable(sender_->address()).data()); }

bool MtaIp::nodes(FanVisit const& visit) const {
    for (Node* node : nodes_)
        if (ExtWatcher const* watchers = node->watchers(); watchers && visit(watchers)) return true;
    return false;
}

void MtaIp::onOutdated(Watcher*, int64_t, bool) {}

void MtaIp::onOutdated(Watcher*, Tag const&, int64_t, bool) {}

void MtaIp::describe(Events::Message& event) const {
    Tavolen::JSON::Value from(DNS::Printable(sender_->address()).data());
    event.set("from", from);
    event.set("mta", from);
    Tavolen::JSON::Value to(DNS::Printable(ip_->address()).data());
    event.set("to", to);
    event.set("ip", to);
}

} // namespace Status
