#include "web/live/livemonitor.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include "dns/core/ip.h"
#include "status/core/watchable.h"
#include "web/live/pool.h"

namespace Web {

// --- list events

char const* lookupState(int code) {
    switch (code) {
    case 0: return "ok";
    case 1: return "servfail";
    case 2: return "nxdomain";
    case 3: return "nodata";
    case 4: return "system";
    default: return "unknown";
    }
}

Events::Message poolEvent(long id, std::string const& name) {
    Events::Message event("pool");
    event.set("from", Tavolen::JSON::Value(id));
    event.set("pool", Tavolen::JSON::Value(id));
    event.set("name", Tavolen::JSON::Value(name));
    return event;
}

Events::Message mtaEvent(Tavolen::Dns::IpAddress const& address, char const* name, long pool, int state) {
    Tavolen::JSON::Value text(DNS::Printable(address).data());
    Events::Message event("mta");
    event.set("from", text);
    event.set("mta", text);
    event.set("name", name ? Tavolen::JSON::Value(name) : Tavolen::JSON::Value());
    event.set("pool_id", Tavolen::JSON::Value(pool));
    event.set("state", Tavolen::JSON::Value(lookupState(state)));
    return event;
}

// --- Resolver

Senders senders(Nodes* nodes, char const* from) {
    Senders found;
    if (!from || !*from) return found;
    // "from" names a pool by the number it starts with, whether or not it is an address
    found.pool = nodes->pool(std::strtol(from, nullptr, 10));
    try {
        found.mta = nodes->mta(Tavolen::Dns::IpAddress(from));
    } catch (...) {
    }
    // the route starts at the sending address when there is one, else at the pool
    if (found.mta) found.pool = nullptr;
    return found;
}

Resolver::Resolver(Parent* parent, Nodes* nodes, std::string from, std::string tag)
    : parent_(parent), nodes_(nodes), from_(std::move(from)), tag_(std::move(tag)) {}

void Resolver::onResolved(Tavolen::Dns::Hostname const&, Status::MemberGroup* group) {
    if (parent_) {
        Senders from = senders(nodes_, from_.c_str());
        Status::Watchable* node = group ? nodes_->group(from.mta, from.pool, group) : nullptr;
        parent_->onResolved(this, node, tag_.empty() ? nullptr : tag_.c_str());
    }
    delete this;
}

void Resolver::onAbandoned(Tavolen::Dns::Hostname const&) {
    if (parent_) parent_->onResolved(this, nullptr, tag_.empty() ? nullptr : tag_.c_str());
    delete this;
}

// --- LiveMonitor

namespace {

// The query variables of a resource; a name without "=" counts as present with an empty
// value ("smarthost" is a presence flag).
class Query : public Tavolen::Httpd::Variables {
public:
    explicit Query(Tavolen::Httpd::Resource const& resource) : Variables(resource) {
        char const* data = resource.data();
        char const* end = data + resource.length();
        char const* question = static_cast<char const*>(std::memchr(data, '?', resource.length()));
        if (!question) return;
        for (char const* text = question + 1; text < end;) {
            char const* stop = static_cast<char const*>(std::memchr(text, '&', std::size_t(end - text)));
            if (!stop) stop = end;
            if (!std::memchr(text, '=', std::size_t(stop - text)) && stop > text)
                add(text, std::size_t(stop - text), "", 0);
            text = stop + 1;
        }
    }
};

} // namespace

LiveMonitor::LiveMonitor(Nodes* nodes, Pool& pool, Tavolen::Httpd::Variables const& variables)
    : nodes_(nodes), pool_(&pool), sync_(this), idle_(this), timer_(this, 0.0, 1.0) {
    if (char const* tag = variables.get("tag")) tag_ = tag;
    pool_->enroll(this);
    sync_.start(nodes_->loop());
}

LiveMonitor::~LiveMonitor() {
    pool_->withdraw(this);
    for (auto* resolver : resolvers_) resolver->orphan();
    if (watched_) watched_->unsubscribe(this);
    if (counted_) --nodes_->monitors();
    timer_.stop();
    idle_.stop();
    sync_.stop();
    std::lock_guard<std::mutex> guard(lock_);
    delete connection_;
    connection_ = nullptr;
    pending_.reset();
}

void LiveMonitor::onConnected(Tavolen::Httpd::WebSocket* socket, Tavolen::Httpd::Header const& header) {
    std::lock_guard<std::mutex> guard(lock_);
    Socket* before = connection_;
    connection_ = pool_->thread().add(socket, this);
    delete before;
    pending_.emplace(Query(header.resource()));
    sync_.synchronize();
}

void LiveMonitor::onClosed(Tavolen::Httpd::WebSocket*) {
    // the wake-up under the lock: the main loop deletes the monitor only after taking it
    std::lock_guard<std::mutex> guard(lock_);
    delete connection_;
    connection_ = nullptr;
    --references_;
    sync_.synchronize();
}

void LiveMonitor::onSynchronize() {
    bool pending = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        pending = pending_.has_value();
    }
    if (pending) choose();
    if (references_.load() == 0) release();
}

void LiveMonitor::release() {
    // onClosed has left the lock (its wake-up came before)
    { std::lock_guard<std::mutex> guard(lock_); }
    delete this;
}

void LiveMonitor::notify(Events::Message const& event) const {
    std::lock_guard<std::mutex> guard(lock_);
    // without a socket, or past its bound, the event is dropped unprinted
    if (!connection_ || connection_->overflowed()) return;
    connection_->push(Socket::print(event.json()));
}

void LiveMonitor::choose() {
    Tavolen::Httpd::Variables variables;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!pending_) return;
        variables = std::move(*pending_);
        pending_.reset();
    }
    auto value = [&variables](char const* name) -> char const* {
        char const* text = variables.get(name);
        return text && *text ? text : nullptr;
    };
    char const* from = value("from");
    char const* to = value("to");
    char const* tag = value("tag");
    tag_ = tag ? tag : "";

    Senders chosen = senders(nodes_, from);
    Status::Watchable* mta = chosen.mta;
    Status::Watchable* pool = chosen.pool;
    Status::Watchable* sender = mta ? mta : pool;
    Status::Watchable* fallback = sender ? sender : nodes_->root();

    if (!to) {
        watch(fallback, tag_);
    } else {
        std::optional<Tavolen::Dns::IpAddress> remote;
        try {
            remote.emplace(to);
        } catch (...) {
        }
        if (remote) {
            watch(nodes_->remote(mta, pool, *remote), tag_);
        } else {
            // the resolver waits unless the group is known already
            auto* resolver = new Resolver(this, nodes_, from ? from : "", tag_);
            Status::MemberGroup* group = nullptr;
            bool valid = true;
            try {
                group = nodes_->group(to, variables.contains("smarthost"), resolver);
            } catch (...) {
                valid = false;
            }
            if (!valid || group) {
                delete resolver;
                watch(valid ? nodes_->group(mta, pool, group) : fallback, tag_);
            } else {
                resolvers_.push_back(resolver);
                ++references_;
            }
        }
    }

    // whatever is watched: the pools and the sending addresses
    nodes_->lists([this](Nodes::Build const& build) {
        try {
            notify(build());
        } catch (...) {
            // an event that cannot be built (an address without text) is left out
        }
    });
}

void LiveMonitor::onResolved(Resolver* resolver, Status::Watchable* node, char const* tag) {
    std::erase(resolvers_, resolver);
    if (references_.fetch_sub(1) == 1) {
        // the WebSocket is gone: nothing to watch, the main loop deletes the monitor
        sync_.synchronize();
        return;
    }
    // no group will come: the whole server instead
    watch(node ? node : nodes_->root(), tag ? tag : "");
}

void LiveMonitor::watch(Status::Watchable* node, std::string const& tag) {
    if (!node) node = nodes_->root();
    if (tag.empty()) subscribe(node, true);
    else subscribe(node, Status::Tag(tag), true);
    if (!counted_) {
        counted_ = true;
        ++nodes_->monitors();
    }
}

void LiveMonitor::subscribe(Status::Watchable* node, bool history) {
    if (watched_) watched_->unsubscribe(this);
    stopReplay();
    watchedTag_.reset();
    watched_ = node;
    node->subscribe(this);
    if (history) {
        replay_ = current() - LiveMonitor::history;
        idle_.start(nodes_->loop());
        timer_.start(nodes_->loop());
    }
}

void LiveMonitor::subscribe(Status::Watchable* node, Status::Tag const& tag, bool history) {
    if (watched_) watched_->unsubscribe(this);
    stopReplay();
    watchedTag_.emplace(tag);
    watched_ = node;
    node->subscribe(tag, this);
    if (history) {
        replay_ = current() - LiveMonitor::history;
        idle_.start(nodes_->loop());
        timer_.start(nodes_->loop());
    }
}

int64_t LiveMonitor::current() const { return watched_ ? watched_->clock()->second() : 0; }

void LiveMonitor::stopReplay() {
    replay_ = 0;
    idle_.stop();
    timer_.stop();
}

void LiveMonitor::tick() {
    if (!replay_ || !watched_) return;
    if (watchedTag_) watched_->onOutdated(this, *watchedTag_, replay_, true);
    else watched_->onOutdated(this, replay_, true);
    ++replay_;
    if (replay_ >= current()) stopReplay();
}

void LiveMonitor::onIdle() { tick(); }

void LiveMonitor::onExpired() {
    int64_t behind = current() - replay_;
    for (int64_t i = 0; i < std::min(behind, catchup) && replay_; ++i) tick();
}

} // namespace Web
