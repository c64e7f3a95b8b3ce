#pragma once
// The transaction side of one incoming SMTP session: the envelope sender with its
// MAIL FROM parameters, the recipients, and what happens once the data is complete:
// the received message and its document, the optional checks (SPF, DKIM, DMARC, ARC,
// spam) recorded in "checks" and an Authentication-Results header, and one document
// per recipient handed back to the session. The checks only record; they never
// refuse, hold or divert a message. The checks of one message share one time bound
// (smtp-check-timeout): what has not answered then ends as a temporary error (the
// spam check as failed).
#include <cstddef>
#include <memory>
#include <string>
#include <vector>
#include "base/event/watchers.h"
#include "base/json/value.h"
#include "dns/resolver/handler.h"
#include "dns/resolver/ipaddress.h"
#include "dns/resolver/spfstatus.h"
#include "mail/spamassassin.h"
#include "plugin/handles.h"
#include "smtp/transaction/lookups.h"
#include "smtp/transaction/recipients.h"

namespace Config {
class SMTP;
}
namespace Email {
class Address;
class Received;
}
namespace Status {
class MtaInfo;
}
namespace Tavolen::Dns {
class Hostname;
class Resolver;
}
namespace Tavolen::Mime {
class AuthenticationResults;
class DmarcStatus;
}

namespace Smtp {

class Command;
class Incoming;

// What the transaction needs of its session. The documents come back through the
// Publication operations, each with the recipient's position in the transaction.
class IncomingSession : public Publication {
public:
    // checks are about to run: stop reading the client until onReady
    virtual void onBusy(Incoming const* incoming) = 0;
    // the checks are done and the documents handed over: read again
    virtual void onReady(Incoming const* incoming) = 0;
    // the connection's JSON ("connection" of every document)
    virtual Tavolen::JSON::Value json() const = 0;
    // the client's address (the PROXY header's source when there was one)
    virtual Tavolen::Dns::IpAddress const& from() const = 0;
    // publishes a success notification for local recipients
    virtual void confirm(Tavolen::JSON::Value const& notification) = 0;
    // whether the client may set message properties with x-pv- header lines (for
    // instance after a login); those lines of other clients are removed unapplied
    virtual bool trusted() const = 0;
    // the message has been parsed (live watchers may render it); may not keep it
    virtual void onMessage(Email::Received& message) { (void)message; }

protected:
    ~IncomingSession() = default;
};

// The envelope sender of a transaction (plug-ins see it as an address).
class IncomingEnvelope : public PV_Address {
public:
    IncomingEnvelope() = default;
    IncomingEnvelope(IncomingEnvelope const&) = delete;
    IncomingEnvelope& operator=(IncomingEnvelope const&) = delete;
    ~IncomingEnvelope() override = default;

    // the UTF-8 form, null for the null sender
    char const* email() const override { return text_.type() == fjson_type_string ? text_.c_str() : nullptr; }
    // the sender is never local
    bool local() const override { return false; }
    void setLocal(bool local) override { (void)local; }

    bool given() const { return given_; }
    // null for the null sender
    Email::Address const* address() const { return address_.get(); }
    // a JSON string, or null for the null sender
    Tavolen::JSON::Value const& text() const { return text_; }

    void assign(std::shared_ptr<Email::Address> address);
    void clear();

private:
    bool given_ = false;
    std::shared_ptr<Email::Address> address_;
    Tavolen::JSON::Value text_;
};

class Incoming : public Tavolen::Dns::Handler,
                 public ArcHandler,
                 public DkimHandler,
                 public Tavolen::SpamAssassin::Handler,
                 private Tavolen::Event::TimerHandler {
public:
    // at most this many DKIM signatures of a message are verified; the others are
    // recorded as "permerror" without a lookup
    static constexpr std::size_t maximumSignatures = 10;

    // the spam client may be null (no daemon configured); the resolver must outlive the
    // transaction
    Incoming(IncomingSession* session, Config::SMTP const& settings, Tavolen::Dns::Resolver* resolver,
             Tavolen::SpamAssassin::Client const* spam);
    Incoming(Incoming const&) = delete;
    Incoming& operator=(Incoming const&) = delete;
    // the lookups and the spam check still out are withdrawn: none of them reaches the
    // object afterwards
    virtual ~Incoming();

    // the parsed MAIL FROM; false when the command did not parse
    bool mailfrom(Command const& command);
    // The whole data of the message (dot-decoding done). Publishes the documents at
    // once, or after the checks (onBusy, then onReady); resets the transaction.
    void send(std::string data);
    // a new transaction; with helo the HELO name goes too
    void clear(bool helo);

    void helo(std::string name) { helo_ = std::move(name); }
    std::string const& helo() const { return helo_; }
    // the local address that accepted the connection
    void address(std::shared_ptr<Status::MtaInfo> mta) { mta_ = std::move(mta); }
    // the host name of the receiving address (for the greeting)
    Tavolen::Dns::Hostname const& name() const;
    // the "ips" of a document without "ips" or "pool"
    Tavolen::JSON::Value ips() const;

    Recipients& recipients() { return recipients_; }
    Recipients const& recipients() const { return recipients_; }
    IncomingEnvelope const& envelope() const { return envelope_; }
    IncomingEnvelope& envelope() { return envelope_; }
    Tavolen::JSON::Value const& ret() const { return ret_; }
    Tavolen::JSON::Value const& envid() const { return envid_; }
    bool eightbit() const { return eightbit_; }
    // checks started and not answered yet
    int pending() const { return pending_; }

    // results
    void onResolved(Tavolen::Dns::SpfStatus&& status) override;
    void onResolved(char const* domain, Tavolen::Dns::DmarcRecords&& records) override;
    void onError(char const* domain, Tavolen::Dns::Error error, char const* message) override;
    void onResolved(Tavolen::Mime::DkimStatus const& status) override;
    void onResolved(Tavolen::Mime::ArcStatus const& status) override;
    void onFailed(Tavolen::Mime::ArcSignatures const& signatures, char const* reason) override;
    void onChecked(Tavolen::SpamAssassin::Client const* client, bool spam, float score, float threshold) override;
    void onError(Tavolen::SpamAssassin::Client const* client, char const* message) override;

private:
    // one DMARC status per author domain of the From field, with what its lookup is
    // waiting for and the error text its status points to
    struct Dmarc {
        enum Stage { Own, Organization, Done };
        std::unique_ptr<Tavolen::Mime::DmarcStatus> status;
        Stage stage = Own;
        std::string reason;
    };

    using Tavolen::Dns::Handler::onError;
    using Tavolen::Dns::Handler::onResolved;

    // the time bound of the checks ran out
    void onExpired() override;
    void refuse();
    void removeForeignResults();
    void startAuthentication();
    void startDmarc();
    void proceedAuthentication();
    // the DMARC status waiting for the records of the domain, or null
    Dmarc* waiting(char const* domain);
    void startDkim();
    void answered();
    void onAuthenticated();
    void report(bool local);
    void notify();
    double now() const;

    IncomingSession* session_;
    Config::SMTP const& settings_;
    std::string helo_;
    IncomingEnvelope envelope_;
    Tavolen::JSON::Value ret_;
    Tavolen::JSON::Value envid_;
    bool eightbit_ = false;
    std::shared_ptr<Status::MtaInfo> mta_;
    Recipients recipients_;
    std::string data_;
    // the reason of the one entry for the signatures past the bound (its status refers to it)
    std::string unverified_;
    std::unique_ptr<Email::Received> message_;
    Tavolen::Dns::Resolver* resolver_;
    Tavolen::SpamAssassin::Client const* spam_;
    int pending_ = 0;
    std::unique_ptr<Tavolen::Mime::AuthenticationResults> results_;
    Tavolen::JSON::Value checks_;
    std::vector<Dmarc> dmarcs_;
    // why the message has no author domain to check (no From field, none in it, too
    // many); null when it has
    char const* dmarcNoAuthor_ = nullptr;
    // more author domains than are checked: the message fails closed (see onAuthenticated)
    bool dmarcTooMany_ = false;
    // the DKIM and SPF results, added to the DMARC statuses once all checks answered
    std::vector<Tavolen::Mime::DkimStatus> dkims_;
    std::vector<Tavolen::Dns::SpfStatus> spfs_;
    // checks are being started or ended: answers count down without completing
    bool starting_ = false;
    // the SPF check has not answered yet
    bool spfPending_ = false;
    // the spam check has not answered yet
    bool spamPending_ = false;
    // the DKIM and ARC key lookups that have not reported yet
    KeyLookup::List lookups_;
    // the time bound of the checks
    Tavolen::Event::TimerWatcher bound_{this, 0.0};
    bool notified_ = false;
};

} // namespace Smtp
