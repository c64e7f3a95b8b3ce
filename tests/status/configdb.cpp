// The snapshot of the test database: every part read back the way the loader reads it.
#include "configdb.h"
#include "local/externalmtas.h"
#include "local/iprangegroups.h"
#include "local/mxpatterngroups.h"
#include "local/names.h"
#include "responses/settings.h"
#include "rewrites/settings.h"

namespace StatusTest {

// Constructs the configuration parts from the test database, puts each into its holder and hands
// all holders to a new Snapshot. Every call builds the parts anew, so rows written since the last
// snapshot show up in the next one. The time passed in reaches the pauses only, and the server
// number is 1 wherever a part takes one.
std::shared_ptr<Database::Snapshot> ConfigDb::snapshot(int64_t now) {
    auto* db = db_.get();
    Database::Holder<Local::Addresses> addresses;
    // Stays without a stored part, as addresses, tokens and notifications do; the Snapshot
    // constructor takes their holders all the same.
    Database::Holder<DKIM::Settings> dkim;
    Database::Holder<Local::DNS> dns;
    Database::Holder<Capacity::Settings> capacities;
    Database::Holder<Local::Pools> pools;
    Database::Holder<Responses::Settings> responses;
    Database::Holder<Rewrites::Settings> rewrites;
    Database::Holder<Local::Names> names;
    Database::Holder<Local::ExternalMtas> externalmtas;
    Database::Holder<Local::MxPatternGroups> mxpatterngroups;
    Database::Holder<Local::IpRangeGroups> iprangegroups;
    Database::Holder<Local::Pauses> pauses;
    Database::Holder<Local::Errors> errors;
    Database::Holder<Local::Tokens> tokens;
    Database::Holder<Local::Suppressions> suppressions;
    Database::Holder<Notifications::Settings> notifications;
    // Kept in a variable because the rewrites are built from the pools as well. The pools
    // therefore have to exist first, and both parts work from the same object.
    auto pooled = std::make_shared<Local::Pools const>(db);
    dns.store(std::make_shared<Local::DNS const>(db));
    capacities.store(std::make_shared<Capacity::Settings const>(db));
    pools.store(pooled);
    responses.store(std::make_shared<Responses::Settings const>(db));
    rewrites.store(std::make_shared<Rewrites::Settings const>(db, *pooled));
    names.store(std::make_shared<Local::Names const>(db));
    externalmtas.store(std::make_shared<Local::ExternalMtas const>(db, 1));
    mxpatterngroups.store(std::make_shared<Local::MxPatternGroups const>(db));
    iprangegroups.store(std::make_shared<Local::IpRangeGroups const>(db));
    pauses.store(std::make_shared<Local::Pauses const>(db, 1, now));
    errors.store(std::make_shared<Local::Errors const>(db, 1));
    suppressions.store(std::make_shared<Local::Suppressions const>(db));
    return std::make_shared<Database::Snapshot>(addresses, dkim, dns, capacities, pools, responses, rewrites, names,
                                                externalmtas, mxpatterngroups, iprangegroups, pauses, errors,
                                                tokens, suppressions, notifications);
}

} // namespace StatusTest
