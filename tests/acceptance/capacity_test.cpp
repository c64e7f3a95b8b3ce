// The per-domain capacity limits of the configuration database, as the remote servers
// see them: two slow peers (each message's end is answered after half a second, so the
// server is tempted to open more connections) whose domains have a capacity row each.
// The peers record every session with the client's address and the messages it carried.
#include <gtest/gtest.h>
#include <algorithm>
#include <iostream>
#include <map>
#include <thread>
#include "base/json/value.h"
#include "stage.h"

using Acceptance::eventually;
using Acceptance::Session;
using Acceptance::Stage;
using Acceptance::sessions;

namespace {

struct Limit {
    char const* domain;
    char const* listener;  // the peer's name in its records
    int connections;       // domain_maxconnections
    int messages;          // connection_maxmessages
};

Limit const limits[] = {
    {"capa.test", "slow-127.0.0.17", 1, 2},
    {"capb.test", "slow-127.0.0.18", 3, 3},
};

// The most sessions of the listener open at once, from one sending address (or from all
// with every address). The peer notices a connection that the server has closed a moment
// after the server counted it closed, and may take the next connection first: a session
// that ends within a fifth of a second of a later one's start is not counted with it.
int mostAtOnce(std::vector<Session> const& all, std::string const& listener, bool perAddress) {
    int most = 0;
    for (std::size_t n = 0; n < all.size(); ++n) {
        if (all[n].listener != listener) continue;
        int open = 1;
        for (std::size_t earlier = 0; earlier < n; ++earlier)
            if (all[earlier].listener == listener && (!perAddress || all[earlier].from == all[n].from) &&
                all[earlier].closed > all[n].opened + 0.2)
                ++open;
        most = std::max(most, open);
    }
    return most;
}

} // namespace

// A run of messages to the two domains: no sending address ever holds more connections
// to a domain's server than its domain_maxconnections, no connection carries more than
// connection_maxmessages, and every message still ends once, delivered once.
TEST(Capacity, DomainLimitsHoldAtThePeers) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    std::string rows;
    for (Limit const& limit : limits)
        rows += "insert into capacity (name, domain_maxconnections, connection_maxmessages, connection_minmessages) "
                "values ('" + std::string(limit.domain) + "', " + std::to_string(limit.connections) + ", " +
                std::to_string(limit.messages) + ", 1);"
                "insert into capacity_rules (pool_id, localip, domain, capacity_id) values (-1, '', '" +
                limit.domain + "', last_insert_rowid());";
    ASSERT_TRUE(stage.sql(rows)) << stage.problem();
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();

    int const each = 48;  // six for each sending address, when they share the work
    std::vector<std::string> documents;
    for (int i = 0; i < each; ++i)
        for (Limit const& limit : limits)
            documents.push_back(Acceptance::document(std::string(limit.domain).substr(0, 4) + std::to_string(i),
                                                     "user" + std::to_string(i) + "@" + limit.domain, 2048));
    ASSERT_TRUE(stage.publish(documents));

    Acceptance::Finals finals;
    EXPECT_TRUE(eventually(180, [&] {
        finals.take(stage);
        return finals.size() >= documents.size();
    })) << finals.size() << " of " << documents.size() << "\n" << stage.queues() << stage.log();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    finals.take(stage);

    // each message once, delivered
    EXPECT_TRUE(finals.twice.empty());
    EXPECT_TRUE(finals.failure.empty()) << (finals.failure.empty() ? "" : finals.failure.begin()->second.str());
    EXPECT_EQ(finals.success.size(), documents.size());
    auto taken = stage.taken();
    EXPECT_EQ(taken.size(), documents.size());
    for (auto const& [id, times] : taken) EXPECT_EQ(times, 1) << id;

    auto all = sessions(stage);
    for (Limit const& limit : limits) {
        SCOPED_TRACE(limit.domain);
        int perAddress = mostAtOnce(all, limit.listener, true);
        int overall = mostAtOnce(all, limit.listener, false);
        int most = 0, count = 0;
        for (Session const& session : all) {
            if (session.listener != limit.listener) continue;
            ++count;
            most = std::max(most, session.messages);
            EXPECT_LE(session.messages, limit.messages) << session.from;
        }
        EXPECT_LE(perAddress, limit.connections);
        RecordProperty(std::string(limit.domain) + " connections at once", perAddress);
        RecordProperty(std::string(limit.domain) + " sessions", count);
        std::cout << limit.domain << ": at most " << perAddress << " connections at once from one address ("
                  << overall << " from all), " << count << " sessions, at most " << most << " messages in one"
                  << std::endl;
    }
    EXPECT_EQ(stage.log().find("[Critical]"), std::string::npos) << stage.log();
}
