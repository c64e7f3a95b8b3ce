#pragma once
// The key lookups of an incoming message's DKIM signatures and of its ARC chain. Each
// lookup object owns itself: it reports once to its handler and deletes itself, or
// is ended by its message (expire, cancel) before that.
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "dns/resolver/handler.h"
#include "mail/dkim/arc.h"

namespace Tavolen::Dns {
class Resolver;
}
namespace Tavolen::Mime {
class DkimSignature;
class DkimStatus;
class Object;
}

namespace Smtp {

// receives the status of one DKIM signature
class DkimHandler {
public:
    virtual void onResolved(Tavolen::Mime::DkimStatus const& status) = 0;

protected:
    ~DkimHandler() = default;
};

// receives the validation of an ARC chain
class ArcHandler {
public:
    virtual void onResolved(Tavolen::Mime::ArcStatus const& status) = 0;
    // the chain could not be judged (the keys did not account for a signature)
    virtual void onFailed(Tavolen::Mime::ArcSignatures const& signatures, char const* reason) = 0;

protected:
    ~ArcHandler() = default;
};

// A key lookup listed with its message until it has reported (or was ended), so that
// the message can end what is still out: at its time bound, or when it goes first.
class KeyLookup : public Tavolen::Dns::Handler {
public:
    using List = std::set<KeyLookup*>;

    // listed in the list (may be null) from here until the object goes
    KeyLookup(Tavolen::Dns::Resolver* resolver, List* list);
    KeyLookup(KeyLookup const&) = delete;
    KeyLookup& operator=(KeyLookup const&) = delete;

    // Ends the lookup now: its queries are withdrawn, what it still owes is reported
    // as a temporary failure with the reason (inside this call), and it is gone.
    virtual void expire(char const* reason) = 0;
    // ends the lookup without a report (its handler is going)
    void cancel();

protected:
    virtual ~KeyLookup();

    Tavolen::Dns::Resolver* resolver_;

private:
    List* list_;
};

// The key records of one (domain, selector) pair, verifying every signature of the
// message that names the pair, each reported on its own.
class DkimLookup final : public KeyLookup {
public:
    // the body hashes are shared by every lookup of the message (may be null)
    DkimLookup(DkimHandler* handler, Tavolen::Mime::Object const& object,
               std::vector<Tavolen::Mime::DkimSignature const*> signatures,
               std::shared_ptr<Tavolen::Mime::BodyHashes> bodies = nullptr, List* list = nullptr);

    // asks for the pair's records (domain in ASCII form)
    void start(Tavolen::Dns::Resolver* resolver, char const* domain, char const* selector);
    // every signature of the pair: temperror with the reason
    void expire(char const* reason) override;

    void onResolved(char const* domain, char const* selector, Tavolen::Dns::DkimRecords&& records) override;
    void onError(char const* domain, char const* selector, Tavolen::Dns::Error error, char const* message) override;

private:
    ~DkimLookup() override = default;

    DkimHandler* handler_;
    Tavolen::Mime::Object const& object_;
    std::vector<Tavolen::Mime::DkimSignature const*> signatures_;
    std::shared_ptr<Tavolen::Mime::BodyHashes> bodies_;
};

// The keys of an ARC chain: every (domain, selector) pair of the newest message
// signature and of the seals is looked up once; the chain is judged when all answered.
class ArcLookup final : public KeyLookup {
public:
    ArcLookup(Tavolen::Dns::Resolver* resolver, ArcHandler* handler, Tavolen::Mime::Object const& object,
              List* list = nullptr);

    // starts the lookups; a chain that does not parse, or one without keys to fetch,
    // is judged and reported inside this call (and the object is gone afterwards)
    void start();
    // the keys still out count as temporary failures with the reason, as a key
    // lookup that timed out does; the chain is judged on that
    void expire(char const* reason) override;

    void onResolved(char const* domain, char const* selector, Tavolen::Dns::DkimRecords&& records) override;
    void onError(char const* domain, char const* selector, Tavolen::Dns::Error error, char const* message) override;

private:
    ~ArcLookup() override = default;
    void answered();
    void finalize();

    ArcHandler* handler_;
    Tavolen::Mime::Object const& object_;
    Tavolen::Mime::ArcSignatures signatures_;
    Tavolen::Mime::ArcPublicKeys keys_;
    std::size_t outstanding_ = 0;
};

} // namespace Smtp
