#pragma once
// A snapshot whose response rules are those the database holds now, loaded as the
// loader loads them; every other part is absent.
#include <memory>
#include "database/snapshot.h"
#include "local/tokens.h"
#include "responses/settings.h"
#include "sql/core/connection.h"

namespace WebTesting {

inline std::shared_ptr<Database::Snapshot> responsesSnapshot(Tavolen::Sql::Connection* connection) {
    Database::Holder<Responses::Settings> responses(std::make_shared<Responses::Settings const>(connection));
    Database::Holder<Local::Addresses> addresses;
    Database::Holder<DKIM::Settings> dkim;
    Database::Holder<Local::DNS> dns;
    Database::Holder<Capacity::Settings> capacities;
    Database::Holder<Local::Pools> pools;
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
    return std::make_shared<Database::Snapshot>(addresses, dkim, dns, capacities, pools, responses, rewrites, names,
                                                externalmtas, mxpatterngroups, iprangegroups, pauses, errors, tokens,
                                                suppressions, notifications);
}

} // namespace WebTesting
