/*
 * Turns a mail domain or smarthost name into server identities and addresses through a chain of
 * resolver callbacks. The constructor starts either the address lookups or a mail-exchanger query,
 * whose answer starts them. Each address or TLSA query raises pending_, its outcome lowers it, and
 * finalize() reports once the count is zero. Reporting deletes the job before the handler is
 * called, so no member may be touched after finalize() or any other report.
 */
#include "status/root/domainjob.h"
#include <cstring>
#include <exception>
#include <optional>
#include "dns/core/ip.h"
#include "base/event/loop.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"

namespace Status {

namespace {

// RFC 7505: the single record "0 ." says the domain accepts no mail
bool nullMx(Tavolen::Dns::MxRecords const& records) {
    // A lone "10 ." is not a null MX: its target is skipped later, and with nothing pending the
    // handler gets an empty error list.
    if (records.size() != 1) return false;
    char const* target = records[0].target();
    return records[0].preference() == 0 && (target[0] == '\0' || std::strcmp(target, ".") == 0);
}

bool root(char const* host) { return host[0] == '\0' || std::strcmp(host, ".") == 0; }

} // namespace

DomainJob::DomainJob(Tavolen::Event::Loop* loop, CountedDns* dns, char const* name, bool direct, bool tlsa,
                     Handler* handler)
    : loop_(loop), handler_(handler), dns_(dns), tlsa_(tlsa) {
    dns_->adopt(this);
    // an address literal is its own mail server: no name is looked up, and there are
    // no TLSA records to ask for
    std::optional<DNS::Ip> literal = direct ? std::nullopt : DNS::Ip::literal(name);
    if (direct) {
        // a smarthost named by its address has no TLSA records to ask for either
        if (DNS::Ip::strict(name)) tlsa_ = false;
        lookup(name);
    } else if (literal) {
        tlsa_ = false;
        // The temporary text lasts until lookup() returns, which is enough because lookup() copies
        // it into hosts_.
        lookup(DNS::Printable(*literal).data());
    } else {
        hosts_.emplace_back(name);
        dns_->mxrecords(hosts_.back().c_str(), this);
    }
}

DomainJob::~DomainJob() { dns_->release(this); }

double DomainJob::now() const {
    if (auto const* clock = dns_->clock()) return clock->now();
    return loop_ ? loop_->now() : 0.0;
}

void DomainJob::lookup(char const* host) {
    // Growing a deque at its end leaves earlier strings in place, so texts already given to the
    // resolver stay valid.
    hosts_.emplace_back(host);
    char const* text = hosts_.back().c_str();
    // Two mail servers with TLSA wanted bring the count to 4.
    ++pending_;
    dns_->ips(text, 0, this);
    if (tlsa_) {
        ++pending_;
        dns_->tlsarecords(text, 25, "tcp", this);
    }
}

void DomainJob::onResolved(char const* name, Tavolen::Dns::MxRecords&& records) {
    if (nullMx(records)) {
        Handler* handler = handler_;
        std::string copy(name ? name : "");
        delete this;
        if (handler) handler->onError(copy.c_str(), Tavolen::Dns::NxDomain, "null MX");
        return;
    }
    mx_ = Identifier::MX(records);
    // Must be read before the move below empties the records.
    mx_.mxs.hasRecords = !records.empty();
    records_ = std::move(records);
    for (auto const& record : records_)
        if (!root(record.target())) lookup(record.target());
    finalize();
}

void DomainJob::onError(char const* name, Tavolen::Dns::Error error, char const* message) {
    // The mail-exchanger query is never counted, so its failure arrives at zero; a failed address
    // query still counts itself here.
    if (pending_ == 0 && !mx_.mxs.hasRecords) {
        // the mail-exchanger lookup
        if (error == Tavolen::Dns::NoRecords) {
            // no MX records: the domain is its own mail server
            lookup(name);
            return;
        }
        Handler* handler = handler_;
        // The texts may lie in hosts_, which goes with the job, so they are copied before the
        // delete.
        std::string copy(name ? name : ""), text(message ? message : "");
        delete this;
        if (handler) handler->onError(copy.c_str(), error, text.c_str());
        return;
    }
    errors_.emplace_back(name ? name : "", error, message ? message : "");
    --pending_;
    finalize();
}

void DomainJob::onResolved(char const* name, Tavolen::Dns::IpAddresses&& addresses) {
    --pending_;
    try {
        Tavolen::Dns::Hostname host(name, false);
        ips_.add(host, records_, mx_, addresses, now());
    } catch (std::exception const& exception) {
        errors_.emplace_back(name ? name : "", Tavolen::Dns::Unknown, exception.what());
    }
    finalize();
}

void DomainJob::onResolved(char const* host, unsigned short, char const*, Tavolen::Dns::TlsaRecords&& records) {
    --pending_;
    try {
        mx_.mxs.add(Tavolen::Dns::Hostname(host, false), std::move(records));
    } catch (std::exception const& exception) {
        errors_.emplace_back(host ? host : "", Tavolen::Dns::Unknown, exception.what());
    }
    finalize();
}

void DomainJob::onError(char const* host, unsigned short, char const*, Tavolen::Dns::Error error, char const*) {
    --pending_;
    // A failed TLSA query reaches the handler only when no address was found.
    errors_.emplace_back(host ? host : "", error, "tlsa");
    finalize();
}

void DomainJob::finalize() {
    if (pending_ != 0) return;
    Handler* handler = handler_;
    // One address is enough for success; errors collected from other servers are then dropped.
    if (ips_.entries.empty()) {
        std::vector<Error> errors = std::move(errors_);
        delete this;
        if (handler) handler->onError(std::move(errors));
    } else {
        Identifier::MX mx = std::move(mx_);
        Identifier::Ips ips = std::move(ips_);
        delete this;
        if (handler) handler->onResolved(std::move(mx), std::move(ips));
    }
}

} // namespace Status
