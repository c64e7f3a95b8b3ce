#include "dns/resolver/blocking.h"
#include <optional>
#include <algorithm>
#include <cstring>
#include <resolv.h>
#include <strings.h>
#include "base/event/loop.h"
#include "dns/core/context.h"
#include "dns/core/resolvconf.h"

namespace Tavolen::Dns {

namespace {

// the same DNS name, ignoring ASCII case and a final dot on either
bool samename(char const* a, char const* b) {
    std::size_t n = std::strlen(a), m = std::strlen(b);
    if (n > 1 && a[n - 1] == '.') --n;
    if (m > 1 && b[m - 1] == '.') --m;
    return n == m && strncasecmp(a, b, n) == 0;
}

} // namespace

// --- Context

Context::Context() : state_(std::make_unique<struct __res_state>()) {
    std::memset(state_.get(), 0, sizeof(struct __res_state));
    res_ninit(state_.get());
}

Context::Context(char const* resolvconf, char const* hosts)
    : resolvconf_(resolvconf ? resolvconf : ""), hosts_(hosts ? hosts : "") {}

Context::~Context() {
    if (state_) res_nclose(state_.get());
}

std::vector<DNS::Ip> Context::nameservers() const {
    std::vector<DNS::Ip> servers;
    if (!state_) {
        if (resolvconf_.empty()) return servers;
        DNS::ResolvConf config(resolvconf_.c_str(), false);
        for (std::size_t i = 0; i < config.nameservers(); ++i) servers.push_back(config.nameserver(i));
        return servers;
    }
    // The C library keeps an IPv6 server outside the IPv4 list, whose entry then
    // holds no IPv4 address: such an entry is taken from the extension instead.
    for (int i = 0; i < state_->nscount && i < MAXNS; ++i) {
        sockaddr_in const& entry = state_->nsaddr_list[i];
        if (entry.sin_family == AF_INET)
            servers.emplace_back(entry.sin_addr);
        else if (sockaddr_in6 const* v6 = state_->_u._ext.nsaddrs[i]; v6 && v6->sin6_family == AF_INET6)
            servers.emplace_back(v6->sin6_addr);
    }
    return servers;
}

std::unique_ptr<DNS::Context> Context::core(DNS::Loop* loop) const {
    if (!state_) return std::make_unique<DNS::Context>(loop, resolvconf_.empty() ? nullptr : resolvconf_.c_str(),
                                                       hosts_.empty() ? nullptr : hosts_.c_str());
    auto context = std::make_unique<DNS::Context>(loop, true);
    // the IPv4 servers of the C library's state follow those of the configuration
    std::vector<DNS::Ip> servers = context->nameservers();
    for (DNS::Ip const& server : nameservers())
        if (server.version() == 4) servers.push_back(server);
    context->nameservers(std::move(servers));
    return context;
}

bool Context::query(char const* name, __ns_type type, DNS::Handler* handler) {
    Tavolen::Event::ThreadLoop loop;
    DNS::LibEv libev(loop.loop());
    std::unique_ptr<DNS::Context> context = core(&libev);
    Blocking blocking(&loop, handler);
    if (!context->query(name, type, DNS::Bits(0), &blocking)) return false;
    loop.run();
    context.reset();
    return blocking.received();
}

bool blockingQuery(Context& context, char const* name, int type, DNS::Handler* handler) {
    return context.query(name, __ns_type(type), handler);
}

// --- Blocking

void Blocking::onTimeout(DNS::Operation const* operation) {
    loop_->stop();
    handler_->onTimeout(operation);
}

void Blocking::onReceived(DNS::Operation const* operation, DNS::Response const& response) {
    loop_->stop();
    received_ = true;
    handler_->onReceived(operation, response);
}

// --- IpAddresses, blocking

IpAddresses::IpAddresses(Context& context, char const* name, int family) {
    // an address in its standard text form is taken as it is; anything else is a name
    if (std::optional<DNS::Ip> literal = name ? DNS::Ip::strict(name) : std::nullopt) {
        append(*literal, 0);
        return;
    }
    if (family != 6) {
        try {
            append(ARecords(context, name));
        } catch (Exception const& exception) {
            if (exception.type() != NoRecords || family == 4) throw;
        }
        if (family == 4) return;
    }
    try {
        append(AaaaRecords(context, name));
    } catch (Exception const& exception) {
        if (exception.type() != NoRecords || empty()) throw;
    }
}

// --- MxIpAddresses

MxIpAddresses::MxIpAddresses(Context& context, char const* domain, int family) : domain_(domain ? domain : "") {
    lookup(context, family);
    sort();
}

void MxIpAddresses::lookup(Context& context, int family) {
    try {
        records_ = MxRecords(context, domain_.c_str());
        std::size_t temporary = 0;
        for (MxRecord const& record : records_) {
            try {
                IpAddresses addresses(context, record.target(), family);
                for (std::size_t i = 0; i < addresses.size(); ++i)
                    append(record.target(), int(record.preference()), addresses[i], addresses.ttl(i));
            } catch (Exception const& exception) {
                if (exception.type() == Temporary) ++temporary;
            } catch (...) {
                // this exchange gives no address; the next one may
            }
        }
        if (entries_.empty()) {
            if (temporary) throw Exception("Temporary Error", Temporary);
            throw Exception("No records of this type", NoRecords);
        }
    } catch (Exception const& exception) {
        if (exception.type() != NoRecords || family == 6) throw;
        IpAddresses addresses(context, domain_.c_str(), 4);
        for (std::size_t i = 0; i < addresses.size(); ++i)
            append(domain_.c_str(), 0, addresses[i], addresses.ttl(i));
    }
}

MxIpAddresses::MxIpAddresses(MxIpAddresses const& that)
    : domain_(that.domain_), records_(that.records_), entries_(that.entries_) {
    rebase(that.domain_.c_str(), that.records_);
}

MxIpAddresses::MxIpAddresses(MxIpAddresses&& that) noexcept
    : records_(std::move(that.records_)), entries_(std::move(that.entries_)) {
    // a short domain text lives inside the string and moves: names follow it
    char const* old = that.domain_.c_str();
    domain_ = std::move(that.domain_);
    for (MxIpAddress& entry : entries_)
        if (entry.name_ == old) entry.name_ = domain_.c_str();
}

MxIpAddresses& MxIpAddresses::operator=(MxIpAddresses const& that) {
    if (this == &that) return *this;
    domain_ = that.domain_;
    records_ = that.records_;
    entries_ = that.entries_;
    rebase(that.domain_.c_str(), that.records_);
    return *this;
}

MxIpAddresses& MxIpAddresses::operator=(MxIpAddresses&& that) noexcept {
    if (this == &that) return *this;
    records_ = std::move(that.records_);
    entries_ = std::move(that.entries_);
    char const* old = that.domain_.c_str();
    domain_ = std::move(that.domain_);
    for (MxIpAddress& entry : entries_)
        if (entry.name_ == old) entry.name_ = domain_.c_str();
    return *this;
}

void MxIpAddresses::rebase(char const* domain, MxRecords const& records) {
    for (MxIpAddress& entry : entries_) {
        if (!entry.name_) continue;
        if (entry.name_ == domain) {
            entry.name_ = domain_.c_str();
            continue;
        }
        for (std::size_t i = 0; i < records.size(); ++i)
            if (entry.name_ == records[i].target()) {
                entry.name_ = records_[i].target();
                break;
            }
    }
}

void MxIpAddresses::records(MxRecords&& records) { records_ = std::move(records); }

void MxIpAddresses::append(char const* name, int preference, DNS::Ip const& address, unsigned int ttl) {
    for (MxIpAddress& entry : entries_) {
        if (entry.compare(address) != 0) continue;
        if (entry.preference_ < preference) return;
        entry = MxIpAddress(address, name, preference, ttl);
        return;
    }
    entries_.emplace_back(address, name, preference, ttl);
}

void MxIpAddresses::append(MxRecord const* record, DNS::Ip const& address, unsigned int ttl) {
    if (record)
        append(record->target(), int(record->preference()), address, ttl);
    else
        append(records_.empty() ? domain_.c_str() : nullptr, 0, address, ttl);
}

void MxIpAddresses::append(DNS::Response const& response) {
    MxRecord const* exchange = nullptr;
    try {
        DNS::Question question(response, 0);
        exchange = record(question.name());
    } catch (std::runtime_error const&) {
        return;
    }
    std::size_t count = response.records(ns_s_an);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            DNS::Answer answer(response, i);
            if (answer.type() == ns_t_a) {
                append(exchange, DNS::A(answer).ip(), answer.ttl());
            } else if (answer.type() == ns_t_aaaa) {
                append(exchange, DNS::AAAA(answer).ip(), answer.ttl());
            }
        } catch (std::runtime_error const&) {
            // unreadable or too short: the walk ends, what was added stays
            return;
        }
    }
}

MxRecord const* MxIpAddresses::record(char const* name) const {
    for (MxRecord const& record : records_)
        if (samename(record.target(), name)) return &record;
    return nullptr;
}

MxIpAddresses& MxIpAddresses::sort() {
    std::sort(entries_.begin(), entries_.end(),
              [](MxIpAddress const& a, MxIpAddress const& b) { return a.preference() < b.preference(); });
    return *this;
}

} // namespace Tavolen::Dns
