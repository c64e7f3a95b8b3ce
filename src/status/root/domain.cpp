#include "status/root/domain.h"
#include <algorithm>
#include <exception>
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "capacity/capacities.h"
#include "capacity/flags.h"
#include "local/dns.h"
#include "status/core/clock.h"
#include "status/root/resolution.h"
#include "status/core/tag.h"

namespace Status {

namespace {

constexpr double hour = 3600.0;
// a domain stays this long after its last message
constexpr double keep = 90.0;
// a name that failed for now is asked again for a message at most this often
constexpr double relookup = 1.0;

// The servers of a domain whose mail all goes to the sink: the sink's address alone,
// under the most preferred server's name and with the earliest expiry, so that the
// sending address is one of the sink's IP version and the routes lead where the
// connections go.
Identifier::Ips sunk(Identifier::Ips const& ips, Tavolen::Dns::IpAddress const& sink) {
    Identifier::Ips out;
    if (ips.entries.empty()) return out;
    auto const& first = ips.entries.front();
    out.entries.emplace_back(sink, first.name, first.priority, first.weight, first.ttl, ips.expire());
    return out;
}

} // namespace

Domain::Domain(DomainContext* context, Tavolen::Dns::Hostname name, bool smarthost, bool tlsa)
    : context_(context), hostname_(std::move(name)), lastused_(context->clock()->now()), timer_(this, hour, hour),
      parking_(context->parking(std::string("to:") + (hostname_.unicode() ? hostname_.unicode() : ""))),
      waiting_(parking_.get(), 50), smarthost_(smarthost), tlsa_(tlsa) {
    if (auto const* capacities = context_->capacities()) refresh(*capacities);
    Local::RemoteIps overrides;
    // overrides apply to a smarthost name as well when it is made
    if (auto const* dns = context_->overrides()) overrides = dns->addresses(hostname_);
    if (!overrides.empty()) {
        overridden_ = true;
        if (auto const* sink = context_->sink()) overrides = {*sink};
        install(context_->groups()->get(hostname_, overrides));
    } else {
        job_ = context_->lookup(hostname_.ascii(), smarthost_, tlsa_, this);
    }
    if (auto* loop = context_->clock()->loop()) timer_.start(loop);
}

Domain::~Domain() {
    if (job_) job_->detach();
    job_ = nullptr;
    if (group_) group_->remove(this, true);
    group_ = nullptr;
    auto waiters = std::move(waiters_);
    for (auto* waiter : waiters) waiter->onAbandoned(hostname_);
    waiting_.release();
    expiry_.stop();
}

void Domain::arm(double first) {
    armed_ = first;
    timer_.set(first, hour);
    if (!timer_.active())
        if (auto* loop = context_->clock()->loop()) timer_.start(loop);
}

void Domain::resolve() {
    try {
        job_ = context_->lookup(hostname_.ascii(), smarthost_, tlsa_, this);
    } catch (std::exception const& exception) {
        job_ = nullptr;
        Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
            << "Failed to construct new domain lookup job for " << (hostname_.unicode() ? hostname_.unicode() : "")
            << ": " << exception.what();
    }
}

void Domain::onResolved(Identifier::MX&& mx, Identifier::Ips&& ips) {
    job_ = nullptr;
    // overrides came while the lookup ran: their group stays
    if (overridden_) return;
    if (auto const* sink = context_->sink()) ips = sunk(ips, *sink);
    ipnames_.clear();
    for (auto const& entry : ips.entries) ipnames_.insert_or_assign(entry.ip, entry.name);
    mx_ = std::move(mx);
    ips_ = std::move(ips);
    arm(ttl(ips_.expire()));
    install(context_->groups()->get(hostname_, mx_, ips_));
}

void Domain::onError(std::vector<DomainJob::Error>&& errors) {
    std::vector<int> values;
    values.reserve(errors.size());
    for (auto const& error : errors) values.push_back(int(error.error));
    fail(Tavolen::Dns::Error(Resolution::choose(values)));
}

void Domain::onError(char const*, Tavolen::Dns::Error error, char const*) { fail(error); }

void Domain::fail(Tavolen::Dns::Error error) {
    job_ = nullptr;
    if (overridden_) return;
    arm(Resolution::retry(int(error)));
    // the last good answer keeps serving
    if (group_ && group_->addresses()) return;
    // the messages that waited for this lookup meet its failure in the group
    install(context_->groups()->get(hostname_, error));
    if (group_ && error == Tavolen::Dns::Temporary) {
        failed_ = error;
        failedAt_ = context_->clock()->now();
    }
}

void Domain::onExpired() {
    if (job_ || overridden_) return;
    resolve();
}

void Domain::add(std::shared_ptr<Email::Message> const& message, bool beforeRoot) {
    lastused_ = context_->clock()->now();
    if (group_ && beforeRoot && failed_ == Tavolen::Dns::Temporary && !overridden_) {
        if (!job_ && lastused_ - failedAt_ >= relookup) resolve();
        if (job_) {
            hold(message);
            return;
        }
    }
    if (group_) {
        group_->add(this, message, beforeRoot);
        return;
    }
    hold(message);
}

void Domain::requeue(std::shared_ptr<Email::Message> const& message, bool immediate) {
    if (group_) {
        group_->requeue(this, message, immediate);
        return;
    }
    hold(message);
}

void Domain::hold(std::shared_ptr<Email::Message> const& message) {
    // one at or past its deadline (back from the parking place for it) ends now: it would
    // be parked again behind a full list
    double deadline = message->expires();
    if (deadline > 0 && deadline <= context_->clock()->now() && context_->expire(message)) return;
    waiting_.add(message);
    watchDeadline(message->expires());
}

void Domain::watchDeadline(double deadline) {
    if (deadline <= 0) return;
    // a second late: a lookup that ends at the deadline hands its messages on first
    double at = deadline + 1.0;
    if (expiresAt_ > 0 && expiresAt_ <= at) return;
    expiresAt_ = at;
    if (auto* loop = context_->clock()->loop()) {
        expiry_.stop();
        expiry_.set(std::max(0.0, at - context_->clock()->now()));
        expiry_.start(loop);
    }
}

void Domain::expireWaiting() {
    expiry_.stop();
    expiresAt_ = 0;
    for (auto const& message : waiting_.expire(context_->clock()->now()))
        if (!context_->expire(message)) waiting_.add(message);
    watchDeadline(waiting_.earliest());
}

void Domain::handover() {
    if (!group_ || (waiting_.size() == 0 && !(parking_ && parking_->size() != 0))) return;
    for (auto const& message : waiting_.take()) group_->add(this, message, true);
    if (parking_) parking_->flush();
}

void Domain::install(MemberGroup* group) {
    if (group == nullptr) return;
    failed_ = Tavolen::Dns::Error(0);
    if (group_ == group) {
        handover();
        return;
    }
    if (group_) {
        group_->handover(this, group);
        group_->remove(this, false);
    }
    group_ = group;
    group_->add(this);
    for (auto const& message : waiting_.take()) group_->add(this, message, true);
    if (parking_) parking_->flush();
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto* waiter : waiters) waiter->onResolved(hostname_, group_);
}

bool Domain::used() const {
    if (inflight() != 0) return true;
    if (configured_) return true;
    if (job_) return true;
    // messages that wait for the first group are never dropped by the cleanup
    if (waiting_.size() != 0) return true;
    if (context_->clock()->now() < lastused_ + keep) return true;
    return group_ && group_->queued() != 0;
}

double Domain::ttl(double expiry) const {
    return Resolution::ttl(expiry, context_->clock()->now(), context_->minTtl());
}

Tavolen::Dns::Hostname Domain::ipname(Tavolen::Dns::IpAddress const& address) const {
    auto found = ipnames_.find(address);
    return found == ipnames_.end() ? hostname_ : found->second;
}

std::size_t Domain::queue(std::function<void(Tag const&, unsigned long)> const& update) const {
    for (auto const& message : waiting_.messages())
        for (auto const& tag : Tags::of(message->document())) update(tag, 1);
    return waiting_.size();
}

std::size_t Domain::queue(Tag const& tag) const { return waiting_.count(tag); }

void Domain::release(bool all) {
    waiting_.release();
    // everything goes: the parked messages too (back to the outbox), while the broker
    // connection is there to take them
    if (all && parking_) parking_->flush();
}

void Domain::release(Tag const& tag) { waiting_.release(tag); }

void Domain::refresh(Capacity::Settings const& settings) {
    Capacity::Setting setting(nullptr);
    setting.assign(settings.global(), false);
    setting.assign(settings.get(hostname_), false);
    int limit = setting.maxqueue.get();
    maxqueue_ = limit > 0 ? uint64_t(limit) : 0;
    retrybind_ = setting.connection.flags.on(Capacity::Flags::RETRY_BIND_ERRORS);
    waiting_.limit(maxqueue_);
}

void Domain::refresh(Local::DNS const& overrides) {
    if (smarthost_) return;
    Local::RemoteIps addresses = overrides.addresses(hostname_);
    if (!addresses.empty()) {
        overridden_ = true;
        if (auto const* sink = context_->sink()) addresses = {*sink};
        install(context_->groups()->get(hostname_, addresses));
        return;
    }
    if (overridden_) {
        overridden_ = false;
        onExpired();
    }
}

} // namespace Status
