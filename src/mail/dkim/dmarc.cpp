/*
 * Collects the domains that a From field names and judges a message by the DMARC policy of its
 * From domain. A DmarcStatus starts without a policy; a record, looked up on a blocking context or
 * handed to one of the init methods, sets the result to fail and fixes the policy and the
 * alignment modes. The DKIM and SPF results then go to add, which raises the result to pass when a
 * check passed for an aligned domain. The record has to come first, since add returns at once
 * while policy_ is 0.
 */
#include "mail/dkim/dmarc.h"
#include <cstring>
#include <strings.h>
#include "dns/resolver/blocking.h"
#include "dns/resolver/error.h"
#include "dns/names/publicsuffixes.h"
#include "dns/resolver/resources.h"
#include "dns/resolver/spfstatus.h"
#include "mime/address.h"
#include "mime/header.h"

namespace Tavolen::Mime {

namespace {

char const* const noRecord = "No DMARC records found for domain";
char const* const several = "More than one DMARC record found for domain";

// the organisational domain; a suffix missing from the public-suffix list counts as one
// label, so "mail.good.test" belongs to "good.test"
Dns::Hostname organizationOf(Dns::Hostname const& name) {
    try {
        if (name.empty()) return {};
        try {
            Dns::Organization found(name.unicode());
            if (!found.empty()) return found;
        } catch (std::exception const&) {
            // not under a listed suffix
        }
        std::string ascii = name.ascii();
        while (!ascii.empty() && ascii.back() == '.') ascii.pop_back();
        // For "mail.good.test" last is 9 and before is 4, so the text from position 5,
        // "good.test", is returned; "good.test" itself has no earlier dot and is returned whole. A
        // single label such as "test" gives an empty name. Ruling out last == 0 keeps last - 1
        // from wrapping round.
        std::size_t last = ascii.rfind('.');
        if (last == std::string::npos || last == 0) return {};
        std::size_t before = ascii.rfind('.', last - 1);
        return Dns::Hostname(before == std::string::npos ? ascii.c_str() : ascii.c_str() + before + 1, false);
    } catch (...) {
        return {};
    }
}

bool sameName(Dns::Hostname const& a, Dns::Hostname const& b) {
    // A null ascii() becomes an empty text, as std::string cannot be built from null. Two empty
    // names do not count as the same, so an unusable name matches nothing.
    std::string x = a.ascii() ? a.ascii() : "", y = b.ascii() ? b.ascii() : "";
    while (!x.empty() && x.back() == '.') x.pop_back();
    while (!y.empty() && y.back() == '.') y.pop_back();
    return !x.empty() && strcasecmp(x.c_str(), y.c_str()) == 0;
}

// adds a domain not listed yet (ignoring case, a trailing dot dropped)
void addDomain(std::vector<std::string>* domains, std::string domain) {
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    if (domain.empty() || domain[0] == '[') return;
    for (auto const& other : *domains)
        if (strcasecmp(other.c_str(), domain.c_str()) == 0) return;
    domains->push_back(std::move(domain));
}

// every domain after an "@" outside quoted strings, comments and address literals (the
// relays of a source route too: some readers show one as the author)
void scanDomains(char const* data, std::size_t size, std::vector<std::string>* domains) {
    auto domainByte = [](unsigned char c) {
        // Bytes from 0x80 up belong to a name, so a domain in raw UTF-8 is taken whole instead of
        // being cut at its first such byte. "[" does not, which leaves address literals out.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_' || c >= 0x80;
    };
    std::size_t i = 0;
    // Stops once the list is one past the maximum: that extra entry is how authorDomains sees that
    // there were too many.
    while (i < size && domains->size() <= Authors::maximumAuthors) {
        char c = data[i];
        if (c == '"') {
            for (++i; i < size && data[i] != '"'; ++i)
                if (data[i] == '\\') ++i;
            ++i;
        } else if (c == '(') {
            std::size_t depth = 0;
            for (; i < size; ++i) {
                if (data[i] == '\\') ++i;
                else if (data[i] == '(') ++depth;
                else if (data[i] == ')' && --depth == 0) break;
            }
            ++i;
        } else if (c == '@') {
            std::size_t j = i + 1;
            while (j < size && (data[j] == ' ' || data[j] == '\t' || data[j] == '\r' || data[j] == '\n')) ++j;
            std::size_t start = j;
            while (j < size && domainByte(static_cast<unsigned char>(data[j]))) ++j;
            if (j > start) addDomain(domains, std::string(data + start, j - start));
            i = j > i + 1 ? j : i + 1;
        } else {
            ++i;
        }
    }
}

} // namespace

Authors authorDomains(Header const& header) {
    Authors authors;
    for (auto const& value : header.all("from")) {
        ++authors.fields;
        // The parser yields the domains of the mailboxes, then the text scan runs even if parsing
        // succeeded and adds what the parser did not report; addDomain drops repeats. A field that
        // fails to parse keeps what was added before the throw.
        try {
            Targets targets(value.data(), value.size(), false);
            for (auto const& target : targets.targets())
                for (auto const& mailbox : target->mailboxes()) addDomain(&authors.domains, mailbox->address().unicodeDomain());
        } catch (...) {
            // read as text below
        }
        scanDomains(value.data(), value.size(), &authors.domains);
        if (authors.domains.size() > Authors::maximumAuthors) break;
    }
    if (authors.fields == 0) authors.problem = "No From field";
    else if (authors.domains.empty()) authors.problem = "No author domain in the From field";
    else if (authors.domains.size() > Authors::maximumAuthors) authors.problem = "Too many author domains in the From field";
    return authors;
}

DmarcStatus::DmarcStatus(Dns::Hostname from) : Status(none, nullptr), domain_(std::move(from)) {
    Dns::Hostname organization = organizationOf(domain_);
    if (!organization.empty() && !domain_.empty() && strcasecmp(organization.ascii(), domain_.ascii()) != 0)
        organization_ = std::move(organization);
}

DmarcStatus::DmarcStatus(Dns::Context& context, Dns::Hostname from) : DmarcStatus(std::move(from)) {
    if (domain_.empty()) {
        set(none, noRecord);
        return;
    }
    int found = lookup(context, domain_, false);
    // Falls back to the organisation when the first answer was "no record" (0). A lookup error
    // (-1) ends the search and keeps its temperror or permerror, since the From domain may have a
    // policy that could not be read.
    if (found == 0 && !organization_.empty()) found = lookup(context, organization_, true);
    if (found == 0) set(none, noRecord);
}

int DmarcStatus::lookup(Dns::Context& context, Dns::Hostname const& name, bool organization) {
    try {
        std::string query = std::string("_dmarc.") + name.ascii();
        Dns::DmarcRecords records(context, query.c_str());
        // Several records also return 1, so they end the search with result none instead of
        // leading on to the organisational domain.
        return apply(records, organization) ? 1 : 0;
    } catch (Dns::RcodeException const& e) {
        if (e.nxdomain()) return 0;
        if (e.temporary()) set(temperror, "Temporary exception fetching DNS");
        else set(permerror, "Could not retrieve dmarc record");
        return -1;
    } catch (Dns::Exception const& e) {
        if (e.temporary()) {
            set(temperror, "Temporary exception fetching DNS");
            return -1;
        }
        if (e.type() == Dns::NoRecords) return 0;
        set(permerror, "Could not retrieve dmarc record");
        return -1;
    } catch (...) {
        set(permerror, "Could not retrieve dmarc record");
        return -1;
    }
}

bool DmarcStatus::apply(Dns::DmarcRecords const& records, bool organization) {
    if (records.empty()) return false;
    // With several records none is chosen and policy_ is left as it was, 0 on a fresh object, so
    // later add calls change nothing.
    if (records.size() > 1) set(none, several);
    else apply(records[0], organization);
    return true;
}

void DmarcStatus::init(Dns::DmarcRecords const& records) {
    if (!apply(records, false)) set(none, noRecord);
}

void DmarcStatus::initOrganization(Dns::DmarcRecords const& records) {
    if (!apply(records, true)) set(none, noRecord);
}

void DmarcStatus::init(Dns::DmarcRecord const& record) {
    apply(record, false);
}

void DmarcStatus::apply(Dns::DmarcRecord const& record, bool organization) {
    // The message fails from here on until an aligned check passes. With p=reject and
    // sp=quarantine at good.test, mail from good.test gets reject, while mail from mail.good.test,
    // judged by the same record as its organisation's, gets quarantine; without sp both get
    // reject.
    result_ = fail;
    int sub = record.subdomainPolicy() ? record.subdomainPolicy() : record.policy();
    // a subdomain without a record of its own falls under the organisation's sp
    policy_ = organization ? sub : record.policy();
    subdomainPolicy_ = sub;
    dkim_ = record.dkimAlignment();
    spf_ = record.spfAlignment();
    failureOptions_ = record.failureOptions();
}

bool DmarcStatus::aligned(Dns::Hostname const& host, Dns::DmarcRecord::Type type) const {
    try {
        if (host.empty() || domain_.empty()) return false;
        // identical domains align in either mode, whatever the suffix list knows
        if (sameName(host, domain_)) return true;
        if (type == Dns::DmarcRecord::strict) return false;
        // Relaxed mode compares organisational domains: if "test" is not a listed suffix,
        // "a.good.test" and "b.good.test" both come down to "good.test" and align, which strict
        // mode refused above.
        Dns::Hostname a = organizationOf(host);
        Dns::Hostname b = organizationOf(domain_);
        return !a.empty() && !b.empty() && sameName(a, b);
    } catch (...) {
        return false;
    }
}

void DmarcStatus::add(DkimStatus const& status) {
    if (policy_ == 0) return;
    if (status.result() != pass || !status.signature()) {
        reason_ = "Dkim signature did not validate";
        return;
    }
    try {
        Dns::Hostname host(status.signature()->domain().c_str(), false);
        // A later failure does not take a pass back, so one valid, aligned signature among several
        // is enough.
        if (aligned(host, dkim_)) result_ = pass;
        else reason_ = "Valid dkim signature encoutered, but domains are not aligned";
    } catch (...) {
        reason_ = "Valid dkim signature encoutered, but domains are not aligned";
    }
}

void DmarcStatus::add(Dns::SpfStatus const& status) {
    if (policy_ == 0) return;
    if (!status.result() || std::strcmp(status.result(), "pass") != 0) {
        reason_ = "Spf did not validate";
        return;
    }
    std::string const& sender = status.sender();
    std::size_t at = sender.find('@');
    std::string name = at == std::string::npos ? status.helo() : sender.substr(at + 1);
    try {
        Dns::Hostname host(name.c_str(), false);
        if (host.empty()) throw std::runtime_error("empty");
        if (aligned(host, spf_)) result_ = pass;
        else reason_ = "Spf validated, but domains are not aligned";
    } catch (...) {
        reason_ = "Invalid domain, spf did not validate";
    }
}

} // namespace Tavolen::Mime
