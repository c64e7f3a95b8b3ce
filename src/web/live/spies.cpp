#include "web/live/spies.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include "config/sections/web.h"
#include "dns/resolver/error.h"
#include "http/server/header.h"
#include "status/core/tag.h"
#include "web/live/pool.h"

namespace Events {

Skipped::Skipped(uint64_t messages) : Message("skipped") {
    set("messages", Tavolen::JSON::Value(static_cast<int64_t>(messages)));
}

} // namespace Events

namespace Web {

// --- building

Spy::Spy() = default;

Spy::Spy(SpyTree* tree, Sockets* pool, Tavolen::Httpd::Variables const& variables) : tree_(tree), pool_(pool) {
    build(tree, variables);
    if (!resolve(tree)) enter();
}

Spy::Spy(SpyTree* tree, Config::Web const& settings, Sockets* pool, Tavolen::Httpd::Header const& header)
    : tree_(tree), pool_(pool) {
    build(tree, Tavolen::Httpd::Variables(header.resource()));
    // the rendered copies: only for the browser named (when one is), before any
    // connection can see the spy
    if (render_ && !settings.renderUserAgent().empty()) {
        char const* agent = header.get("user-agent");
        render_.value = agent && settings.renderUserAgent() == agent;
    }
    if (!resolve(tree)) enter();
}

void Spy::build(SpyTree* tree, Tavolen::Httpd::Variables const& variables) {
    if (char const* to = variables.get("to")) to_ = to;
    if (!to_.empty()) {
        try {
            toAddress_ = Tavolen::Dns::IpAddress(to_.c_str());
        } catch (Tavolen::Dns::GaiException const&) {
            // a domain (or nothing the filters can match)
        }
    }
    if (char const* tag = variables.get("tag")) tag_ = tag;
    in_ = Boolean(variables.get("in"), false);
    out_ = Boolean(variables.get("out"), false);
    mime_ = Boolean(variables.get("mime"), false);
    render_ = Boolean(variables.get("render"), false);
    intercept_ = Boolean(variables.get("intercept"), false);
    idle_ = Boolean(variables.get("idle"), true);
    interval_ = low32(variables.get("interval"));
    if (char const* pool = variables.get("pool"); pool && tree) tree->pool(pool, addresses_);
    // not an address: throws
    if (char const* from = variables.get("from")) addresses_.insert(Tavolen::Dns::IpAddress(from));
    if (!in_ && !out_) out_.value = true;
}

bool Spy::resolve(SpyTree* tree) {
    if (to_.empty() || toAddress_) return false;
    if (!tree) throw std::runtime_error("no delivery tree to find the domain in");
    // the tree throws for no host name before the spy waits
    Status::DomainGroup* group = tree->group(to_, this);
    if (!group) return true;
    install(group);
    return false;
}

bool Spy::install(Status::DomainGroup* group) {
    if (group_) tree_->hold(group_, -1);
    group_ = group;
    if (!group) return false;
    tree_->hold(group, 1);
    return true;
}

void Spy::enter() {
    if (!pool_) return;
    IdleSpies& idle = pool_->spies();
    std::lock_guard<std::mutex> guard(idle.lock);
    idle.list.push_back(this);
    ++idle.count;
}

Spy::~Spy() {
    install(nullptr);
    delete connection_;
}

bool Spy::connected() const {
    std::lock_guard<std::mutex> guard(lock_);
    return connection_ != nullptr;
}

bool Spy::closed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return closed_;
}

// --- the filters

bool Spy::matchin(double now, Tavolen::Dns::IpAddress const& client, Tavolen::Dns::IpAddress const& local) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (now < wake_) return false;
    if (!in_) return false;
    if (!addresses_.empty() && !addresses_.count(client)) return false;
    if (to_.empty()) return true;
    // a domain never matches an incoming connection
    return toAddress_ && *toAddress_ == local;
}

bool Spy::matchout(double now, Tavolen::Dns::IpAddress const& local, Tavolen::Dns::IpAddress const& remote,
                   Status::DomainGroup const* group, Status::Tags const& tags, bool open) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (now < wake_) return false;
    if (!out_) return false;
    if (open && !intercept_) return false;
    if (!addresses_.empty() && !addresses_.count(local)) return false;
    if (!tag_.empty() &&
        std::none_of(tags.begin(), tags.end(), [this](Status::Tag const& tag) { return tag_ == tag.text(); }))
        return false;
    if (group_) return group == group_;
    if (to_.empty()) return true;
    return toAddress_ && *toAddress_ == remote;
}

// --- events and sampling

void Spy::notify(Events::Message const& event) {
    if ((wake_ > 0 || pings_.load() > 1) && event.skippable()) {
        ++skipped_;
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // a socket past its bound is closing: nothing more is printed for it
    if (!connection_ || connection_->overflowed()) return;
    if (skipped_) catchup();
    // past the socket's bound the socket is closed; the close comes back as onClosed
    connection_->push(event.json());
}

void Spy::catchup() {
    connection_->push(Events::Skipped(skipped_).json());
    skipped_ = 0;
}

void Spy::sleep(double now) {
    if (wake_ > 0) return;
    if (interval_ != 0) wake_ = now + static_cast<double>(interval_);
    std::lock_guard<std::mutex> guard(lock_);
    if (!connection_) return;
    connection_->ping();
    ++pings_;
}

void Spy::wakeup(double now) {
    if (wake_ != 0 && now >= wake_) wake_ = 0;
}

void Spy::detach() {
    // a spy of nobody's pool belongs to whoever made it
    if (!pool_) return;
    IdleSpies& idle = pool_->spies();
    std::unique_lock<std::mutex> pool(idle.lock);
    std::unique_lock<std::mutex> own(lock_);
    if (closed_) {
        own.unlock();
        pool.unlock();
        delete this;
        return;
    }
    idle.list.push_back(this);
    ++idle.count;
}

// --- the WebSocket

void Spy::onConnected(Tavolen::Httpd::WebSocket* socket, Tavolen::Httpd::Header const&) {
    std::lock_guard<std::mutex> guard(lock_);
    Socket* before = connection_;
    connection_ = pool_->thread().add(socket, this);
    delete before;
    if (abandoned_) connection_->finish();
}

void Spy::onPong(Tavolen::Httpd::WebSocket*) {
    // a pong the spy did not ask for counts nothing
    uint64_t pings = pings_.load();
    while (pings > 0 && !pings_.compare_exchange_weak(pings, pings - 1)) {
    }
}

void Spy::onClosed(Tavolen::Httpd::WebSocket*) {
    if (!pool_) return;
    IdleSpies& idle = pool_->spies();
    std::unique_lock<std::mutex> pool(idle.lock);
    std::unique_lock<std::mutex> own(lock_);
    delete connection_;
    connection_ = nullptr;
    closed_ = true;
    auto at = std::find(idle.list.begin(), idle.list.end(), this);
    bool listed = at != idle.list.end();
    if (listed) {
        idle.list.erase(at);
        --idle.count;
    }
    // borrowed: the holder deletes it when it gives it back; waiting: the domain's report
    if (!listed && !abandoned_) return;
    own.unlock();
    pool.unlock();
    delete this;
}

void Spy::onResolved(Tavolen::Dns::Hostname const&, Status::MemberGroup* group) {
    IdleSpies& idle = pool_->spies();
    std::unique_lock<std::mutex> pool(idle.lock);
    std::unique_lock<std::mutex> own(lock_);
    Status::DomainGroup* found = tree_->group(group);
    install(found);
    if (closed_) {
        own.unlock();
        pool.unlock();
        delete this;
        return;
    }
    if (!found) {
        // a group without its node matches nothing: the spy ends as if none came
        abandoned_ = true;
        if (connection_) connection_->finish();
        return;
    }
    idle.list.push_back(this);
    ++idle.count;
}

void Spy::onAbandoned(Tavolen::Dns::Hostname const&) {
    IdleSpies& idle = pool_->spies();
    std::unique_lock<std::mutex> pool(idle.lock);
    std::unique_lock<std::mutex> own(lock_);
    if (closed_) {
        own.unlock();
        pool.unlock();
        delete this;
        return;
    }
    // the domain went without a group: the spy can never match; the browser hears the
    // close and the close deletes the spy
    abandoned_ = true;
    if (connection_) connection_->finish();
}

// --- the pool's side

Sockets::~Sockets() {
    // spies whose WebSocket was connected leave the list at its close
    thread_.close();
    std::vector<Spy*> left;
    {
        std::lock_guard<std::mutex> guard(spies_.lock);
        left.swap(spies_.list);
        spies_.count.store(0);
    }
    for (auto* spy : left) delete spy;
}

// --- one connection's spies

bool Spies::any(Sockets& pool) { return pool.spies().count.load(std::memory_order_relaxed) != 0; }

Spies::~Spies() {
    for (auto* spy : spies_) spy->detach();
}

void Spies::update(Sockets& pool, double now, Tavolen::Dns::IpAddress const& local,
                   Tavolen::Dns::IpAddress const& remote, Status::DomainGroup const* group, Status::Tags const& tags,
                   bool open) {
    IdleSpies& idle = pool.spies();
    while (idle.count.load(std::memory_order_relaxed) != 0) {
        std::lock_guard<std::mutex> guard(idle.lock);
        auto at = std::find_if(idle.list.begin(), idle.list.end(), [&](Spy* spy) {
            return spy->matchout(now, local, remote, group, tags, open);
        });
        if (at == idle.list.end()) return;
        spies_.push_back(*at);
        idle.list.erase(at);
        --idle.count;
    }
}

void Spies::update(Sockets& pool, double now, Tavolen::Dns::IpAddress const& client,
                   Tavolen::Dns::IpAddress const& local) {
    IdleSpies& idle = pool.spies();
    while (idle.count.load(std::memory_order_relaxed) != 0) {
        std::lock_guard<std::mutex> guard(idle.lock);
        auto at = std::find_if(idle.list.begin(), idle.list.end(),
                               [&](Spy* spy) { return spy->matchin(now, client, local); });
        if (at == idle.list.end()) return;
        spies_.push_back(*at);
        idle.list.erase(at);
        --idle.count;
    }
}

void Spies::send(Events::Message const& event) const {
    for (auto* spy : spies_) spy->notify(event);
}

void Spies::mime(Events::Message const& event) const {
    for (auto* spy : spies_)
        if (spy->wantsMime()) spy->notify(event);
}

void Spies::render(Events::Message const& event) const {
    for (auto* spy : spies_)
        if (spy->wantsRender()) spy->notify(event);
}

bool Spies::wantmime() const {
    return std::any_of(spies_.begin(), spies_.end(), [](Spy* spy) { return spy->wantsMime(); });
}

bool Spies::wantrender() const {
    return std::any_of(spies_.begin(), spies_.end(), [](Spy* spy) { return spy->wantsRender(); });
}

void Spies::wakeup(double now) const {
    for (auto* spy : spies_) spy->wakeup(now);
}

void Spies::sleep(double now) const {
    for (auto* spy : spies_) spy->sleep(now);
}

void Spies::detach() {
    std::vector<Spy*> kept;
    for (auto* spy : spies_) {
        if (spy->idle()) kept.push_back(spy);
        else spy->detach();
    }
    spies_.swap(kept);
}

} // namespace Web
