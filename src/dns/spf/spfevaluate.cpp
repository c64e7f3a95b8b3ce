// The evaluation of SPF records and their terms. Every step continues from a
// DNS callback or a tick, so the stack stays flat however many terms,
// includes and redirects a check walks through. Errors while reading an
// answer inside a term become temperror, reported once.
#include <arpa/nameser.h>
#include <cstring>
#include <stdexcept>
#include "dns/core/context.h"
#include "dns/core/message.h"
#include "dns/resolver/records.h"
#include "dns/spf/spflookup.h"

namespace Tavolen::Dns::Spf2 {

namespace {

// more started queries than this end the check with permerror
constexpr std::uint64_t queryLimit = 14;
// at most this many exchanges per mx term, and address records per exchange
constexpr std::size_t mxLimit = 10;

// Compares the first bits of two addresses, whole bytes first and then the rest under a mask.
// Addresses of different families never match, and a length beyond the address is cut to its full
// size.
bool prefix(DNS::Ip const& a, DNS::Ip const& b, std::uint32_t bits) {
    if (a.version() != b.version()) return false;
    if (bits > a.size() * 8) bits = std::uint32_t(a.size() * 8);
    std::size_t bytes = bits / 8;
    if (std::memcmp(a.data(), b.data(), bytes) != 0) return false;
    // Besides saving work, this return keeps the code below inside the address: for a full IPv4
    // length of 32, bytes is 4, one past the last byte.
    if (bits % 8 == 0) return true;
    // For a length of 20, two whole bytes are compared above and 4 bits remain, so the mask is
    // 0xff << 4 cut to a byte, 0xf0.
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - bits % 8));
    return (a.data()[bytes] & mask) == (b.data()[bytes] & mask);
}

// an address record against the client: equal, or equal in the prefix of a
// CIDR suffix of the client's family
bool matches(DNS::Ip const& client, DNS::Ip const& address, std::optional<Cidr::Dual> const& cidr) {
    // Equality is tested first because a term may have no CIDR suffix, or one that does not cover
    // the client's family; a plain match must still count then.
    if (client == address) return true;
    return cidr && cidr->covers(client.version()) && prefix(client, address, cidr->length(client.version()));
}

// Called at the start of a term that would query. True means that permerror is already on its way
// from a tick, so the caller must return without touching the procedure.
bool exhausted(Context* context, Procedure* procedure) {
    // The count is tested before the term adds its own queries: with 14 started the term still
    // runs, with 15 it does not. One mx term can therefore carry the count well past the limit
    // before the next term is stopped.
    if (context->queries() <= queryLimit && !context->abandoned()) return false;
    context->report(procedure, permerror);
    return true;
}

// no match after a void lookup, or permerror once there were too many
void nothing(Context* context, Procedure* procedure) {
    // The count lives in the Context, so void lookups in included and redirected records add up:
    // the first two let the walk go on, the third ends it. The procedure is called directly, which
    // is why this is used from DNS callbacks and not from inside evaluate.
    if (context->voided())
        procedure->proceed();
    else
        procedure->report(permerror);
}

int addressType(Context* context) { return context->client().version() == 4 ? ns_t_a : ns_t_aaaa; }

// The counterpart of Context::report for a term that is decided without a query: going on directly
// would nest one evaluate in the next for each such term.
void later(Context* context, Procedure* procedure) {
    context->tick([procedure] { procedure->proceed(); });
}

} // namespace

// --- Lookup

Lookup::Lookup(Context* context, char const* domain, bool nested, Callback callback)
    : context_(context), domain_(domain), nested_(nested), callback_(std::move(callback)) {
    context_->count();
    DNS::Context* dns = context_->dns();
    // A query that cannot be started counts as a missing record. The result has to go through a
    // tick, because report() deletes this object, which is still under construction here.
    if (!dns->query(domain_.c_str(), ns_t_txt, dns->bits(), this)) context_->report(this, nested_ ? permerror : none);
}

Lookup::~Lookup() = default;

// Picks the one SPF record among the TXT answers, parses its terms and starts the walk. Other TXT
// records make the SpfRecord constructor throw and are passed over.
void Lookup::onResolved(DNS::Operation const*, DNS::Response const& response) {
    std::optional<SpfRecord> record;
    std::size_t found = 0;
    std::size_t count = response.records(ns_s_an);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            SpfRecord candidate(response.handle(), int(i));
            // Only the first record is kept, but counting goes on, since a second one makes the
            // result permerror whatever the two say.
            if (++found == 1) record.emplace(std::move(candidate));
        } catch (...) {
            // not an SPF record, or one that cannot be read
        }
    }
    if (found == 0) return report(nested_ ? permerror : none);
    if (found > 1) return report(permerror);
    try {
        // All terms are parsed before the first is evaluated, so a syntax error late in the record
        // gives permerror even if an earlier term would have matched.
        terms_.emplace(record->terms(), record->termsSize());
    } catch (...) {
        return report(permerror);
    }
    position_ = 0;
    proceed();
}

void Lookup::onFailure(DNS::Operation const*, int rcode) {
    // A domain that does not exist is treated like one without an SPF record; every other failure
    // is temperror.
    if (rcode == ns_r_nxdomain) return report(nested_ ? permerror : none);
    report(temperror);
}

void Lookup::report(char const* result) {
    // the callback may end the check: this lookup is gone before it runs
    Callback callback = std::move(callback_);
    // The domain is passed to the callback as a pointer into this local string, which must outlive
    // the call.
    std::string domain = std::move(domain_);
    delete this;
    callback(domain.c_str(), result);
}

// Takes the next step of the walk: the next mechanism in order, then the redirect if there is one,
// else neutral. A mechanism that matches calls report() instead, so redirect is reached only when
// none matched.
void Lookup::proceed() {
    if (position_ < terms_->mechanisms()) {
        // The position moves on before the term runs, so that the proceed() which answers a miss
        // finds the following term. The term lives in terms_ and is used by its callbacks, so this
        // lookup has to stay alive until the term reports or proceeds.
        Record::Term const& term = terms_->terms()[position_++];
        term.evaluate(context_, domain_.c_str(), this);
    } else if (Record::Term const* redirect = terms_->redirect()) {
        redirect->evaluate(context_, domain_.c_str(), this);
    } else {
        report(neutral);
    }
}

void Lookup::lookup(char const* domain, bool nested, Callback const& callback) {
    // The new lookup shares the context, and with it the query and void counts. This one stays
    // alive and idle until the callback brings the inner result.
    new Lookup(context_, domain, nested, callback);
}

// --- terms

namespace Record {

// Hands the term to its mechanism or modifier. Whichever it is, it must end in exactly one
// report() or proceed() on the procedure, or the walk would stall or take a step twice.
void Term::evaluate(Context* context, char const* domain, Procedure* procedure) const {
    switch (kind_) {
    case a:
        return std::get<Mechanism::A>(value_).evaluate(context, domain, procedure);
    case mx:
        return std::get<Mechanism::Mx>(value_).evaluate(context, domain, procedure);
    case ptr:
        return std::get<Mechanism::Ptr>(value_).evaluate(context, domain, procedure);
    case ip4:
        return std::get<Mechanism::Ip<Cidr::Ip4, 4>>(value_).evaluate(context, domain, procedure);
    case ip6:
        return std::get<Mechanism::Ip<Cidr::Ip6, 6>>(value_).evaluate(context, domain, procedure);
    case exists:
        return std::get<Mechanism::Exists>(value_).evaluate(context, domain, procedure);
    case include:
        return std::get<Mechanism::Include>(value_).evaluate(context, domain, procedure);
    case all:
        return context->report(procedure, std::get<Mechanism::All>(value_).result());
    case redirect:
        return std::get<Modifier::Redirect>(value_).evaluate(context, domain, procedure);
    default:
        // exp and unknown modifiers are never walked
        return context->report(procedure, permerror);
    }
}

} // namespace Record

namespace Mechanism {

char const* Base::result() const { return qualified(qualifier_); }

// a

void A::evaluate(Context* context, char const* domain, Procedure* procedure) const {
    if (exhausted(context, procedure)) return;
    int type = addressType(context);
    // Runs in two ways: later, from the expansion of the domain-spec, or at once with the current
    // domain if the term names none. In the second case evaluate() is still on the stack, so a
    // query that cannot start reports through the context and not directly.
    auto start = [this, context, procedure, type](char const* target) {
        context->count();
        DNS::Context* dns = context->dns();
        DNS::Operation* operation = dns->query(
            target, ns_type(type), dns->bits(),
            [this, context, procedure, type](DNS::Operation const*, DNS::Response const& response) {
                report(context, response, type, procedure);
            },
            [this, context, procedure](DNS::Operation const*, int rcode) { fail(context, rcode, procedure); });
        if (!operation) context->report(procedure, permerror);
    };
    if (spec_)
        spec_->evaluate(context, domain, start);
    else
        start(domain);
}

void A::report(Context* context, DNS::Response const& response, int type, Procedure* procedure) const {
    bool any = false, match = false;
    try {
        std::size_t count = response.records(ns_s_an);
        for (std::size_t i = 0; i < count && !match; ++i) {
            DNS::Answer answer(response, i);
            // Other records in the answer, such as a CNAME, are skipped and do not set any, so an
            // answer holding nothing else counts as a void lookup.
            if (answer.type() != type) continue;
            any = true;
            match = matches(context->client(), DNS::extract(answer), cidr_);
        }
    } catch (...) {
        return procedure->report(temperror);
    }
    // A report deletes the lookup that holds this term, so nothing of the term may be used after
    // it. The order also matters below: addresses that did not match are a plain miss and leave
    // the void count alone.
    if (match) return procedure->report(result());
    if (!any) return nothing(context, procedure);
    procedure->proceed();
}

void A::fail(Context* context, int rcode, Procedure* procedure) const {
    if (rcode == ns_r_nxdomain) return nothing(context, procedure);
    procedure->report(temperror);
}

// mx

// The address lookups of the exchanges of one mx term; owns itself.
class Mx::Nested : public DNS::Handler {
public:
    // The pointers refer to the context's client and to the suffix inside the mx term. Both stay
    // valid because the procedure, which owns the term, is told only after this object has deleted
    // itself.
    Nested(DNS::Ip const* client, std::optional<Cidr::Dual> const* cidr, char const* result, Procedure* procedure)
        : client_(client), cidr_(cidr), result_(result), procedure_(procedure) {}
    Nested(Nested const&) = delete;
    Nested& operator=(Nested const&) = delete;
    virtual ~Nested() = default;

    void add(DNS::Operation* operation) { inflight_.push_back(operation); }
    bool empty() const { return inflight_.empty(); }

    void onResolved(DNS::Operation const* operation, DNS::Response const& response) override {
        // The answered operation leaves the list first, so that finish() does not cancel it and an
        // empty list means that the last answer is in.
        remove(operation);
        unsigned short type = client_->version() == 4 ? ns_t_a : ns_t_aaaa;
        bool match = false;
        try {
            std::size_t count = response.records(ns_s_an);
            // The limit counts all records of the answer, of whatever type: 10 are read, 11 end
            // the term with permerror.
            if (count > mxLimit) return finish(permerror);
            for (std::size_t i = 0; i < count && !match; ++i) {
                DNS::Answer answer(response, i);
                if (answer.type() != type) continue;
                match = matches(*client_, DNS::extract(answer), *cidr_);
            }
        } catch (...) {
            return finish(temperror);
        }
        // The first match settles the term and the remaining queries are cancelled. A miss has to
        // wait until every exchange has answered.
        if (match) return finish(result_);
        if (inflight_.empty()) finish(nullptr);
    }

    void onFailure(DNS::Operation const* operation, int rcode) override {
        remove(operation);
        // An exchange that does not exist is only a miss and does not go through nothing(), so it
        // leaves the void count alone. Any other failure ends the term at once, even if another
        // exchange might still have matched.
        if (rcode != ns_r_nxdomain) return finish(temperror);
        if (inflight_.empty()) finish(nullptr);
    }

private:
    void remove(DNS::Operation const* operation) {
        for (auto i = inflight_.begin(); i != inflight_.end(); ++i)
            if (*i == operation) {
                inflight_.erase(i);
                return;
            }
    }

    // reports the result, or proceeds for null; cancels what is still in
    // flight and deletes itself first
    void finish(char const* result) {
        std::vector<DNS::Operation*> inflight;
        // The list is emptied before the cancelling, so the loop walks a local copy that remove()
        // cannot change.
        inflight.swap(inflight_);
        for (DNS::Operation* operation : inflight) operation->cancel();
        Procedure* procedure = procedure_;
        delete this;
        if (result)
            procedure->report(result);
        else
            procedure->proceed();
    }

    std::vector<DNS::Operation*> inflight_;
    DNS::Ip const* client_;
    std::optional<Cidr::Dual> const* cidr_;
    char const* result_;
    Procedure* procedure_;
};

void Mx::evaluate(Context* context, char const* domain, Procedure* procedure) const {
    if (exhausted(context, procedure)) return;
    // Asks for the MX records only; process() then starts one address query per exchange. An mx
    // term with 3 exchanges thus adds 1 + 3 = 4 to the query count.
    auto start = [this, context, procedure](char const* target) {
        context->count();
        DNS::Context* dns = context->dns();
        DNS::Operation* operation = dns->query(
            target, ns_t_mx, dns->bits(),
            [this, context, procedure](DNS::Operation const*, DNS::Response const& response) {
                process(context, response, procedure);
            },
            [this, context, procedure](DNS::Operation const*, int rcode) { fail(context, rcode, procedure); });
        if (!operation) context->report(procedure, permerror);
    };
    if (spec_)
        spec_->evaluate(context, domain, start);
    else
        start(domain);
}

void Mx::process(Context* context, DNS::Response const& response, Procedure* procedure) const {
    // the exchanges are read in full before any query starts, so that an
    // answer that cannot be read starts nothing
    std::vector<std::string> exchanges;
    try {
        std::size_t count = response.records(ns_s_an);
        for (std::size_t i = 0; i < count; ++i) {
            DNS::Answer answer(response, i);
            if (answer.type() != ns_t_mx) continue;
            // MX data begins with a two-byte preference, so anything shorter has no exchange to
            // read; the throw becomes temperror below.
            if (answer.size() < 2) throw std::runtime_error("record too small");
            exchanges.emplace_back(DNS::MX(response, answer).exchange());
        }
    } catch (...) {
        return procedure->report(temperror);
    }
    // An answer without MX records is a void lookup. The domain's own address is not tried in its
    // place.
    if (exchanges.empty()) return nothing(context, procedure);
    if (exchanges.size() > mxLimit) return procedure->report(permerror);

    auto* nested = new Nested(&context->client(), &cidr_, result(), procedure);
    DNS::Context* dns = context->dns();
    ns_type type = ns_type(addressType(context));
    for (std::string const& exchange : exchanges) {
        context->count();
        // Queries that do not start are left out of the list, since nothing would ever answer for
        // them and the term would wait forever.
        if (DNS::Operation* operation = dns->query(exchange.c_str(), type, dns->bits(), nested)) nested->add(operation);
    }
    // With no query under way no callback will come, so the miss has to be passed on here.
    // Deleting is left to this code because finish() never runs.
    if (nested->empty()) {
        delete nested;
        procedure->proceed();
    }
}

void Mx::fail(Context* context, int rcode, Procedure* procedure) const {
    if (rcode == ns_r_nxdomain) return nothing(context, procedure);
    procedure->report(temperror);
}

// ptr

void Ptr::evaluate(Context* context, char const* domain, Procedure* procedure) const {
    // The names may arrive long after this call, so the domain is copied and not kept as a
    // pointer.
    std::string current(domain);
    char const* matched = result();
    std::optional<Domain::Spec> const* spec = &spec_;
    context->domains([context, current, matched, spec, procedure](ValidatedDomains const& domains) {
        // The argument is a copy that lives only for this call, while the expansion of a
        // domain-spec ends in a later turn; compare therefore needs names of its own.
        std::vector<std::string> names = domains.names();
        auto compare = [names, matched, procedure](char const* target) {
            for (std::string const& name : names)
                if (samedomain(name.c_str(), target)) return procedure->report(matched);
            procedure->proceed();
        };
        if (*spec)
            (*spec)->evaluate(context, current.c_str(), compare);
        else
            compare(current.c_str());
    });
}

// ip4, ip6

template <typename CIDR, int VERSION>
void Ip<CIDR, VERSION>::evaluate(Context* context, char const*, Procedure* procedure) const {
    DNS::Ip const& client = context->client();
    // A client of the other family is a miss, not an error, so one record can list ip4 and ip6
    // terms side by side.
    if (client.version() != VERSION) return later(context, procedure);
    if (client == address_ || (cidr_ && prefix(client, address_, cidr_->length())))
        return context->report(procedure, result());
    later(context, procedure);
}

// The member templates are defined in this source file, so both versions are instantiated here for
// other files to link against.
template class Ip<Cidr::Ip4, 4>;
template class Ip<Cidr::Ip6, 6>;

// exists

void Exists::evaluate(Context* context, char const* domain, Procedure* procedure) const {
    if (exhausted(context, procedure)) return;
    spec_.evaluate(context, domain, [this, context, procedure](char const* target) {
        context->count();
        DNS::Context* dns = context->dns();
        DNS::Operation* operation = dns->query(
            target, ns_t_a, dns->bits(),
            [this, context, procedure](DNS::Operation const*, DNS::Response const& response) {
                report(context, response, procedure);
            },
            [this, context, procedure](DNS::Operation const*, int rcode) { fail(context, rcode, procedure); });
        if (!operation) context->report(procedure, permerror);
    });
}

void Exists::report(Context* context, DNS::Response const& response, Procedure* procedure) const {
    bool found = false;
    try {
        std::size_t count = response.records(ns_s_an);
        // A CNAME alone does not count as found; the answer is then a void lookup like an empty
        // one.
        for (std::size_t i = 0; i < count && !found; ++i) found = DNS::Answer(response, i).type() == ns_t_a;
    } catch (...) {
        return procedure->report(temperror);
    }
    if (found) return procedure->report(result());
    nothing(context, procedure);
}

void Exists::fail(Context* context, int rcode, Procedure* procedure) const {
    if (rcode == ns_r_nxdomain) return nothing(context, procedure);
    procedure->report(temperror);
}

// include

void Include::evaluate(Context* context, char const* domain, Procedure* procedure) const {
    if (exhausted(context, procedure)) return;
    // Taken now, so that the callbacks below hold plain values and need nothing from the term.
    char const* matched = result();
    spec_.evaluate(context, domain, [procedure, matched](char const* target) {
        procedure->lookup(target, false, [procedure, matched](char const*, char const* result) {
            // Only a pass of the included record matches, and it yields this term's own qualifier:
            // "-include" of a record that passes gives fail. A fail inside is merely a miss here
            // and does not end the outer walk.
            if (result == pass) return procedure->report(matched);
            if (result == fail || result == softfail || result == neutral) return procedure->proceed();
            if (result == temperror) return procedure->report(temperror);
            // What remains is permerror and none: including a domain without an SPF record is an
            // error of the including record.
            procedure->report(permerror);
        });
    });
}

} // namespace Mechanism

namespace Modifier {

void Redirect::evaluate(Context* context, char const* domain, Procedure* procedure) const {
    if (exhausted(context, procedure)) return;
    spec_.evaluate(context, domain, [procedure](char const* target) {
        // The target's result becomes the result of this record unchanged, so there is no way back
        // to proceed(). The true makes a target without a record permerror, where the first lookup
        // would give none.
        procedure->lookup(target, true, [procedure](char const*, char const* result) { procedure->report(result); });
    });
}

} // namespace Modifier

} // namespace Tavolen::Dns::Spf2
