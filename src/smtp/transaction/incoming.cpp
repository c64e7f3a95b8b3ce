#include "smtp/transaction/incoming.h"
#include "dns/resolver/dmarcrecord.h"
#include <strings.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include "base/event/loop.h"
#include "base/toolbox/datetime.h"
#include "config/sections/smtp.h"
#include "dns/resolver/records.h"
#include "dns/resolver/resolver.h"
#include "dns/spf/spfcontext.h"
#include "dns/resolver/spfstatus.h"
#include "email/message/address.h"
#include "email/received/received.h"
#include "email/notify/report.h"
#include "mime/authresults.h"
#include "mail/dkim/dmarc.h"
#include "mime/address.h"
#include "mime/filter/sinks.h"
#include "smtp/transaction/checkresults.h"
#include "smtp/transaction/command.h"
#include "smtp/transaction/decoders.h"
#include "status/core/mtainfo.h"

namespace Smtp {

using Tavolen::JSON::Value;

namespace {

// the DMARC reason of a From field with more author domains than are looked up
char const* const tooManyAuthors = "Too many author domains in the From field: the first 16 checked, none passes";

// the recipients as the success notification reads them
class Listed : public Email::ReceivedRecipients {
public:
    explicit Listed(Recipients const& recipients) : recipients_(recipients) {}
    std::size_t size() const override { return recipients_.size(); }
    Email::Address const& address(std::size_t index) const override { return *recipients_[index]->address(); }
    char const* notify(std::size_t index) const override { return text(recipients_[index]->notify()); }
    char const* orcpt(std::size_t index) const override { return text(recipients_[index]->orcpt()); }
    bool local(std::size_t index) const override { return recipients_[index]->local(); }

private:
    static char const* text(Value const& value) {
        return value.type() == fjson_type_string ? value.c_str() : nullptr;
    }
    Recipients const& recipients_;
};

std::string xtext(char const* value) {
    std::string decoded;
    Tavolen::Filter::String sink(&decoded);
    Tavolen::Filter::XtextDecode decoder(&sink);
    decoder.process(value, std::strlen(value), false);
    return decoded;
}

// the ASCII form of a host name, the text itself when it is none
std::string ascii(std::string const& name) {
    try {
        Tavolen::Dns::Hostname host(name.c_str(), false);
        if (!host.empty()) return host.ascii();
    } catch (...) {
        // kept as given
    }
    return name;
}

bool empty(Value const& value) {
    switch (value.type()) {
    case fjson_type_null: return true;
    case fjson_type_string:
    case fjson_type_array:
    case fjson_type_object: return value.size() == 0;
    default: return false;
    }
}

// the authentication service id of an Authentication-Results value: the text up to
// the first ";" without white space (when it does not parse as a whole)
std::string servid(std::string const& value) {
    try {
        Tavolen::Mime::AuthenticationResults results(value.data(), value.size(), false);
        return results.servid();
    } catch (...) {
        std::string id = value.substr(0, value.find(';'));
        std::size_t first = id.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) return {};
        std::size_t last = id.find_last_not_of(" \t\r\n");
        return id.substr(first, last - first + 1);
    }
}

} // namespace

void IncomingEnvelope::assign(std::shared_ptr<Email::Address> address) {
    given_ = true;
    address_ = std::move(address);
    text_ = address_ ? Value(address_->utf8()) : Value();
}

void IncomingEnvelope::clear() {
    given_ = false;
    address_.reset();
    text_ = Value();
}

Incoming::Incoming(IncomingSession* session, Config::SMTP const& settings, Tavolen::Dns::Resolver* resolver,
                   Tavolen::SpamAssassin::Client const* spam)
    : session_(session), settings_(settings), recipients_(settings.dsnAdvertise()), resolver_(resolver),
      spam_(spam), checks_(fjson_type_array) {}

Incoming::~Incoming() {
    bound_.stop();
    while (!lookups_.empty()) (*lookups_.begin())->cancel();
    if (resolver_) resolver_->cancel(this);
    // the spam request reads the message, which goes with the transaction
    if (spam_) spam_->cancel(this);
}

double Incoming::now() const { return resolver_ && resolver_->loop() ? resolver_->loop()->now() : 0.0; }

Tavolen::Dns::Hostname const& Incoming::name() const {
    static Tavolen::Dns::Hostname const none;
    return mta_ ? mta_->hostname() : none;
}

bool Incoming::mailfrom(Command const& command) {
    if (command.invalid()) return false;
    envelope_.assign(command.address());
    char const* body = command["BODY"];
    eightbit_ = body && strcasecmp(body, "8BITMIME") == 0;
    char const* ret = command["RET"];
    // FULL or HDRS in any case, kept as its readers compare it
    std::string full = ret ? ret : "";
    for (char& c : full)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    ret_ = ret ? Value(full) : Value();
    if (char const* envid = command["ENVID"]) envid_ = Value(xtext(envid));
    return true;
}

void Incoming::clear(bool helo) {
    // the lookups in flight read the message: it stays until they answered (the
    // session does not read commands meanwhile)
    if (pending_ > 0) return;
    if (helo) helo_.clear();
    envelope_.clear();
    ret_ = Value();
    envid_ = Value();
    eightbit_ = false;
    recipients_.reset();
    // the message refers to the data: it goes first
    message_.reset();
    data_.clear();
    data_.shrink_to_fit();
    results_.reset();
    dmarcs_.clear();
    dmarcNoAuthor_ = nullptr;
    dmarcTooMany_ = false;
    dkims_.clear();
    spfs_.clear();
    checks_ = Value(fjson_type_array);
    notified_ = false;
}

Value Incoming::ips() const {
    Value const names = mta_ ? mta_->names() : Value();
    Value const& defaults = settings_.defaultIps();
    if (empty(defaults)) return names;
    DNS::Ip const& client = session_->from();
    if (settings_.unmappable().contains(client)) return defaults;
    if (settings_.mappable().contains(client)) return names;
    return defaults;
}

void Incoming::send(std::string data) {
    message_.reset();
    data_ = std::move(data);
    try {
        message_ = std::make_unique<Email::Received>(now(), data_.data(), data_.size());
        removeForeignResults();
        session_->onMessage(*message_);
        if (settings_.extract() && session_->trusted()) {
            message_->extract();
        } else {
            // another client's internal lines would set queues, relays and logins
            message_->remove([](Tavolen::Mime::Line const& line) {
                auto const& key = line.key();
                return key.size() >= 5 && strncasecmp(key.data(), "x-pv-", 5) == 0;
            });
        }
        Value const& document = message_->json();
        if (!document.contains("envelope")) message_->set("envelope", envelope_.text());
        message_->set("connection", session_->json());
        Tavolen::Dns::Hostname const& host = name();
        message_->set("mta", !host.empty() && host.unicode() ? Value(host.unicode()) : Value());
        if (!document.contains("ips") && !document.contains("pool")) message_->set("ips", ips());
        if (settings_.checks() == 0) {
            report(true);
            report(false);
            clear(false);
            return;
        }
    } catch (...) {
        return refuse();
    }
    startAuthentication();
}

void Incoming::refuse() {
    message_.reset();
    Value document(fjson_type_object);
    document.set("mime", Value(data_));
    Tavolen::Toolbox::DateTime time(std::trunc(now()));
    char const* received = time.sql(false);
    document.set("received", received ? Value(received) : Value());
    document.set("envelope", envelope_.text());
    document.set("connection", session_->json());
    Tavolen::Dns::Hostname const& host = name();
    document.set("mta", !host.empty() && host.unicode() ? Value(host.unicode()) : Value());
    document.set("ips", ips());
    for (bool group : {true, false}) recipients_.reject(session_, group, document, ret_, envid_, false);
    clear(false);
}

void Incoming::removeForeignResults() {
    // results that claim to come from this host were not written here: a reader (and
    // an ARC sealer further on) would trust them
    Tavolen::Dns::Hostname const& host = name();
    if (host.empty()) return;
    std::string own = host.ascii();
    while (!own.empty() && own.back() == '.') own.pop_back();
    message_->remove([&own](Tavolen::Mime::Line const& line) {
        static char const field[] = "authentication-results";
        auto const& key = line.key();
        if (key.size() != sizeof field - 1 || strncasecmp(key.data(), field, key.size()) != 0) return false;
        // "mx.example." names the same host as "mx.example"
        std::string id = ascii(servid(line.value().str()));
        while (!id.empty() && id.back() == '.') id.pop_back();
        return !id.empty() && strcasecmp(id.c_str(), own.c_str()) == 0;
    });
}

void Incoming::startAuthentication() {
    unsigned const covered = settings_.authResults();
    if (((covered & Config::SMTP::Local) && recipients_.local() > 0) ||
        ((covered & Config::SMTP::Nonlocal) && recipients_.nonlocal() > 0)) {
        char const* id = name().empty() ? "" : name().ascii();
        results_ = std::make_unique<Tavolen::Mime::AuthenticationResults>(id, std::strlen(id), false);
    }
    session_->onBusy(this);
    unsigned const checks = settings_.checks();
    if (resolver_ && resolver_->loop()) {
        bound_.set(double(settings_.checkTimeout()));
        bound_.start(resolver_->loop());
    }
    starting_ = true;
    if (spam_ && (checks & Config::SMTP::Spam)) {
        ++pending_;
        spamPending_ = true;
        spam_->check(data_.data(), data_.size(), this);
    }
    if (checks & Config::SMTP::Dmarc) startDmarc();
    // the DMARC records are looked up together with the other checks: their results are
    // applied to the policies once everything answered
    proceedAuthentication();
}

void Incoming::startDmarc() {
    // every author domain of the From fields (RFC 5322 allows several mailboxes, and
    // readers show what a field that does not parse names): the message fails when any
    // of them fails; a message without one gets a permerror
    Tavolen::Mime::Authors authors = Tavolen::Mime::authorDomains(message_->header);
    std::vector<std::string>& domains = authors.domains;
    if (authors.problem && domains.size() > Tavolen::Mime::Authors::maximumAuthors) {
        // Too many to look up: the first ones are checked, and the message fails closed
        // (a reader may show any of them, the one whose policy was not seen too)
        dmarcTooMany_ = true;
        domains.resize(Tavolen::Mime::Authors::maximumAuthors);
    } else if (authors.problem) {
        dmarcNoAuthor_ = authors.problem;
        return;
    }
    for (auto const& domain : domains) {
        try {
            auto status = std::make_unique<Tavolen::Mime::DmarcStatus>(Tavolen::Dns::Hostname(domain.c_str(), false));
            if (status->domain().empty() || !status->domain().ascii()) continue;
            dmarcs_.push_back(Dmarc{std::move(status), Dmarc::Own, {}});
        } catch (...) {
            // not a host name: no policy to look up
        }
    }
    if (dmarcs_.empty()) {
        dmarcNoAuthor_ = "No author domain in the From field";
        return;
    }
    // the vector no longer grows: the lookups may answer at once
    pending_ += int(dmarcs_.size());
    for (std::size_t i = 0; i < dmarcs_.size(); ++i) resolver_->dmarcrecords(dmarcs_[i].status->domain().ascii(), this);
}

Incoming::Dmarc* Incoming::waiting(char const* domain) {
    std::string name = domain ? domain : "";
    while (!name.empty() && name.back() == '.') name.pop_back();
    for (auto& dmarc : dmarcs_) {
        Tavolen::Dns::Hostname const* asked = dmarc.stage == Dmarc::Own            ? &dmarc.status->domain()
                                              : dmarc.stage == Dmarc::Organization ? &dmarc.status->organization()
                                                                                   : nullptr;
        if (asked && asked->ascii() && strcasecmp(asked->ascii(), name.c_str()) == 0) return &dmarc;
    }
    // counted, not only matched by name: an answer that spells the name otherwise must
    // not leave the message waiting for ever
    for (auto& dmarc : dmarcs_)
        if (dmarc.stage != Dmarc::Done) return &dmarc;
    return nullptr;
}

void Incoming::proceedAuthentication() {
    unsigned const checks = settings_.checks();
    if (checks & Config::SMTP::Spf) {
        ++pending_;
        spfPending_ = true;
        Email::Address const* sender = envelope_.address();
        std::string const helo = helo_.empty() ? std::string() : ascii(helo_);
        resolver_->spfstatus(name().empty() ? "" : name().ascii(), Tavolen::Dns::IpAddress(session_->from()),
                             helo_.empty() ? nullptr : helo.c_str(), sender ? sender->ascii().c_str() : nullptr,
                             this);
    }
    if (checks & Config::SMTP::Dkim) startDkim();
    if (checks & Config::SMTP::Arc) {
        ++pending_;
        (new ArcLookup(resolver_, this, message_->mimeObject, &lookups_))->start();
    }
    starting_ = false;
    if (pending_ == 0) onAuthenticated();
}

void Incoming::startDkim() {
    auto const& signatures = message_->dkimSignatures;
    std::size_t const verified = std::min(signatures.size(), maximumSignatures);
    // one lookup per key pair, for every signature that names it
    std::vector<std::pair<std::pair<std::string, std::string>, std::vector<Tavolen::Mime::DkimSignature const*>>>
        pairs;
    // the body is canonicalized and hashed once for all signatures
    auto bodies = std::make_shared<Tavolen::Mime::BodyHashes>(message_->mimeObject.body());
    std::vector<Tavolen::Mime::DkimSignature const*> malformed;
    for (std::size_t i = 0; i < verified; ++i) {
        auto const& signature = signatures[i];
        ++pending_;
        // no key can mend a signature that does not parse
        if (signature.malformed()) {
            malformed.push_back(&signature);
            continue;
        }
        std::pair<std::string, std::string> key{ascii(signature.domain()), signature.selector()};
        auto found = std::find_if(pairs.begin(), pairs.end(), [&key](auto const& entry) {
            return strcasecmp(entry.first.first.c_str(), key.first.c_str()) == 0 && entry.first.second == key.second;
        });
        if (found == pairs.end()) pairs.push_back({key, {&signature}});
        else found->second.push_back(&signature);
    }
    for (auto const* signature : malformed) {
        Tavolen::Mime::DkimStatus status(signature);
        status.result(Tavolen::Mime::Status::permerror);
        status.reason(signature->malformed());
        onResolved(status);
    }
    for (auto& [key, list] : pairs)
        (new DkimLookup(this, message_->mimeObject, std::move(list), bodies, &lookups_))
            ->start(resolver_, key.first.c_str(), key.second.c_str());
    if (verified < signatures.size()) {
        // the others are not looked at: one entry (on the first of them) says how many
        unverified_ = "Too many signatures: " + std::to_string(signatures.size() - verified) + " not verified";
        Tavolen::Mime::DkimStatus status(&signatures[verified]);
        status.result(Tavolen::Mime::Status::permerror);
        status.reason(unverified_.c_str());
        ++pending_;
        onResolved(status);
    }
}

void Incoming::answered() {
    --pending_;
    if (pending_ == 0 && !starting_) onAuthenticated();
}

void Incoming::onExpired() {
    std::string const reason = "DNS checks timed out after " + std::to_string(settings_.checkTimeout()) + " s";
    // the results below count down without completing: the message goes on at the end
    starting_ = true;
    // the message's own SPF and DMARC lookups, then the key lookups of its signatures
    resolver_->cancel(this);
    while (!lookups_.empty()) (*lookups_.begin())->expire(reason.c_str());
    if (spfPending_) {
        Email::Address const* sender = envelope_.address();
        std::string const helo = helo_.empty() ? std::string() : ascii(helo_);
        Tavolen::Dns::SpfStatus status(helo_.empty() ? nullptr : helo.c_str(),
                                       sender ? sender->ascii().c_str() : nullptr);
        status.result(Tavolen::Dns::Spf2::temperror);
        onResolved(std::move(status));
    }
    for (auto& dmarc : dmarcs_) {
        if (dmarc.stage == Dmarc::Done) continue;
        dmarc.reason = reason;
        dmarc.status->result(Tavolen::Mime::Status::temperror);
        dmarc.status->reason(dmarc.reason.c_str());
        dmarc.stage = Dmarc::Done;
        answered();
    }
    // a spam check still out is withdrawn and recorded as failed
    if (spamPending_) {
        spam_->cancel(this);
        onError(spam_, ("Spam check timed out after " + std::to_string(settings_.checkTimeout()) + " s").c_str());
    }
    starting_ = false;
    if (pending_ == 0) onAuthenticated();
}

void Incoming::onResolved(Tavolen::Dns::SpfStatus&& status) {
    spfPending_ = false;
    if (results_) results_->add(status);
    Email::Address const* sender = envelope_.address();
    checks_.append(Email::SpfResult(status, sender ? sender->utf8() : std::string(), helo_));
    if (!dmarcs_.empty()) spfs_.push_back(std::move(status));
    answered();
}

void Incoming::onResolved(Tavolen::Mime::DkimStatus const& status) {
    if (!dmarcs_.empty()) dkims_.push_back(status);
    if (results_) results_->add(status);
    checks_.append(Email::DkimResult(status));
    answered();
}

void Incoming::onResolved(Tavolen::Mime::ArcStatus const& status) {
    if (results_) results_->add(status);
    checks_.append(Email::ArcResult(status));
    answered();
}

void Incoming::onFailed(Tavolen::Mime::ArcSignatures const& signatures, char const* reason) {
    if (results_) results_->add(Tavolen::Mime::AuthenticationResult("arc", Tavolen::Mime::cvfail));
    std::size_t const instances = signatures.order() ? signatures.order()->size() : 0;
    checks_.append(Email::ArcResult(Tavolen::Mime::cvfail, instances, reason ? reason : ""));
    answered();
}

void Incoming::onChecked(Tavolen::SpamAssassin::Client const*, bool spam, float score, float threshold) {
    spamPending_ = false;
    checks_.append(Email::SpamResult(spam, double(score), double(threshold)));
    answered();
}

void Incoming::onError(Tavolen::SpamAssassin::Client const*, char const* message) {
    spamPending_ = false;
    checks_.append(Email::SpamResult(message));
    answered();
}

void Incoming::onResolved(char const* domain, Tavolen::Dns::DmarcRecords&& records) {
    Dmarc* dmarc = waiting(domain);
    if (!dmarc) return;
    Tavolen::Mime::DmarcStatus& status = *dmarc->status;
    if (!records.empty() || dmarc->stage == Dmarc::Organization || status.organization().empty()) {
        if (dmarc->stage == Dmarc::Organization) status.initOrganization(records);
        else status.init(records);
        dmarc->stage = Dmarc::Done;
        return answered();
    }
    // no record of its own: the organisational domain's policy applies
    dmarc->stage = Dmarc::Organization;
    resolver_->dmarcrecords(status.organization().ascii(), this);
}

void Incoming::onError(char const* domain, Tavolen::Dns::Error error, char const* message) {
    if (error == Tavolen::Dns::NxDomain || error == Tavolen::Dns::NoRecords)
        return onResolved(domain, Tavolen::Dns::DmarcRecords());
    Dmarc* dmarc = waiting(domain);
    if (!dmarc) return;
    dmarc->reason = message ? message : "";
    dmarc->status->result(error == Tavolen::Dns::Temporary ? Tavolen::Mime::Status::temperror
                                                           : Tavolen::Mime::Status::permerror);
    dmarc->status->reason(dmarc->reason.c_str());
    dmarc->stage = Dmarc::Done;
    answered();
}

void Incoming::onAuthenticated() {
    bound_.stop();
    if (dmarcNoAuthor_) {
        // a message without an author domain to check cannot pass
        Tavolen::Mime::DmarcStatus status{Tavolen::Dns::Hostname()};
        status.result(Tavolen::Mime::Status::permerror);
        status.reason(dmarcNoAuthor_);
        if (results_) results_->add(status);
        checks_.append(Email::DmarcResult(status));
    }
    // the result of the domain that fared worst stands for the message: a fail, else an
    // error, else a pass, else none
    Tavolen::Mime::DmarcStatus const* worst = nullptr;
    auto rank = [](char const* result) {
        using Tavolen::Mime::Status;
        return result == Status::fail ? 4 : result == Status::temperror ? 3 : result == Status::permerror ? 2
                                                                         : result == Status::pass      ? 1
                                                                                                        : 0;
    };
    for (auto& dmarc : dmarcs_) {
        for (auto const& dkim : dkims_) dmarc.status->add(dkim);
        for (auto const& spf : spfs_) dmarc.status->add(spf);
        if (!worst || rank(dmarc.status->result()) > rank(worst->result())) worst = dmarc.status.get();
    }
    if (dmarcTooMany_ && !dmarcs_.empty()) {
        // past the bound nothing passes: the strictest policy among the domains checked
        // applies, and reject when none of them has one stricter than none
        Tavolen::Mime::DmarcStatus* strictest = dmarcs_.front().status.get();
        for (auto& dmarc : dmarcs_)
            if (dmarc.status->policy() > strictest->policy()) strictest = dmarc.status.get();
        if (strictest->policy() < Tavolen::Dns::DmarcRecord::quarantine)
            strictest->policy(Tavolen::Dns::DmarcRecord::reject);
        strictest->result(Tavolen::Mime::Status::fail);
        strictest->reason(tooManyAuthors);
        worst = strictest;
    }
    if (worst) {
        if (results_) results_->add(*worst);
        checks_.append(Email::DmarcResult(*worst));
    }
    message_->set("checks", checks_);
    unsigned const covered = results_ ? settings_.authResults() : 0;
    bool const local = covered & Config::SMTP::Local, nonlocal = covered & Config::SMTP::Nonlocal;
    if (!local) report(true);
    if (!nonlocal) report(false);
    if (results_) message_->add(*results_);
    if (local) report(true);
    if (nonlocal) report(false);
    clear(false);
    session_->onReady(this);
}

void Incoming::report(bool local) {
    std::size_t const size = local ? recipients_.local() : recipients_.nonlocal();
    if (size == 0) return;
    Value const& document = message_->json();
    if (!recipients_.accepting()) {
        recipients_.reject(session_, local, document, ret_, envid_, true);
        return;
    }
    bool const isReport = settings_.reports() && message_->report();
    recipients_.accept(session_, local, document, ret_, envid_, envelope_.address(), isReport);
    if (local) notify();
}

void Incoming::notify() {
    if (notified_ || !envelope_.address() || recipients_.notifications() == 0 || !mta_) return;
    notified_ = true;
    char const* envid = envid_.type() == fjson_type_string ? envid_.c_str() : nullptr;
    bool const full = ret_.type() == fjson_type_string && strcasecmp(ret_.c_str(), "FULL") == 0;
    try {
        Email::DeliveryReport notification(long(now()), mta_, *envelope_.address(), envid, full,
                                           Listed(recipients_), &message_->mimeObject);
        session_->confirm(notification.document());
    } catch (...) {
        // a notification that cannot be composed is not sent; the message is kept
    }
}

} // namespace Smtp
