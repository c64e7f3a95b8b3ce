#pragma once
// The DNS lookup of one recipient domain (or smarthost name): its mail exchangers, then
// the addresses (and, when asked, the TLSA records) of each, into the two identities
// that choose the domain's group. It reports exactly once to its handler and then
// deletes itself; a handler that goes away first detaches, and the report is dropped.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>
#include "dns/resolver/handler.h"
#include "dns/resolver/resources.h"
#include "identifier/ips.h"
#include "identifier/mx.h"
#include "status/root/counteddns.h"

namespace Status {

// A lookup that its receiver may leave before it reports.
class PendingLookup {
public:
    virtual void detach() = 0;

protected:
    ~PendingLookup() = default;
};

class DomainJob : public Tavolen::Dns::Handler, public CountedDns::Owned, public PendingLookup {
public:
    // One failed lookup.
    class Error {
    public:
        Error(std::string name, Tavolen::Dns::Error error, std::string message)
            : name(std::move(name)), error(error), message(std::move(message)) {}
        virtual ~Error() = default;

        std::string name;
        Tavolen::Dns::Error error;
        std::string message;
    };

    // The receiver of the one answer.
    class Handler {
    public:
        // at least one address was found
        virtual void onResolved(Identifier::MX&& mx, Identifier::Ips&& ips) = 0;
        // no address at all: the failed lookups in arrival order (possibly none)
        virtual void onError(std::vector<Error>&& errors) = 0;
        // the mail-exchanger lookup itself failed (other than "no records"), or the
        // domain publishes a null MX (error 2, "null MX")
        virtual void onError(char const* name, Tavolen::Dns::Error error, char const* message) = 0;

    protected:
        ~Handler() = default;
    };

    // Starts at once: direct (a smarthost) looks up the name's addresses, else its mail
    // exchangers first. The job lives on the heap and owns itself.
    DomainJob(Tavolen::Event::Loop* loop, CountedDns* dns, char const* name, bool direct, bool tlsa,
              Handler* handler);
    DomainJob(DomainJob const&) = delete;
    DomainJob& operator=(DomainJob const&) = delete;
    ~DomainJob() override;

    // the handler goes away: the job runs on, counts its lookups and reports nothing
    void detach() override { handler_ = nullptr; }

    void onResolved(char const* name, Tavolen::Dns::IpAddresses&& addresses) override;
    void onResolved(char const* name, Tavolen::Dns::MxRecords&& records) override;
    void onResolved(char const* host, unsigned short port, char const* protocol,
                    Tavolen::Dns::TlsaRecords&& records) override;
    void onError(char const* name, Tavolen::Dns::Error error, char const* message) override;
    void onError(char const* host, unsigned short port, char const* protocol, Tavolen::Dns::Error error,
                 char const* message) override;

    uint64_t pending() const { return pending_; }

private:
    // the address (and TLSA) lookups of one mail-server name
    void lookup(char const* host);
    // reports and deletes the job once nothing is pending
    void finalize();
    double now() const;

    Tavolen::Event::Loop* loop_;
    Handler* handler_;
    CountedDns* dns_;
    uint64_t pending_ = 0;
    bool tlsa_;
    Tavolen::Dns::MxRecords records_;
    Identifier::MX mx_;
    Identifier::Ips ips_;
    std::vector<Error> errors_;
    // the host names in flight (the resolver keeps pointers to the TLSA texts)
    std::deque<std::string> hosts_;
};

} // namespace Status
