#include "cluster/handler.h"
#include "cluster/message.h"
#include "config/files/file.h"
#include "config/sections/rabbit.h"
#include "config/sections/sections.h"
#include "config/sections/web.h"
#include "sql/core/dsn.h"

namespace Cluster {

Profile Profile::of(Config::File const& config) {
    Profile profile;
    auto const& rabbit = config.rabbit();
    profile.amqp = &rabbit.address();
    profile.verify = rabbit.verify();
    profile.exchange = rabbit.exchange();
    profile.outbox = rabbit.outbox();
    if (config.web()) profile.url = config.web()->url();
    // every member reads the record: the database and the store are named without
    // their passwords
    profile.database = withoutPassword(config.database().dsn().identifier());
    profile.storage = withoutPassword(config.storage().address());
    return profile;
}

} // namespace Cluster
