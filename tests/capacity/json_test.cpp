// The JSON form of a capacity.
#include <gtest/gtest.h>
#include "capacity/json.h"
#include "capacity/settings.h"
#include "rows.h"

namespace {

TEST(CapacityJson, ShowsColumnsModeNamesAndSwitches) {
    Capacity::Json defaults(Capacity::Setting{});
    EXPECT_EQ(defaults["domain_maxconnections"].numeric(), 10);
    EXPECT_EQ(defaults["ip_maxconnecting"].numeric(), 1);
    EXPECT_EQ(defaults["connection_maxmessages"].numeric(), 50);
    EXPECT_DOUBLE_EQ(defaults["connection_maxidletime"].floating(), 2.0);
    EXPECT_DOUBLE_EQ(defaults["timeout_message"].floating(), 60.0);
    EXPECT_EQ(defaults["security"].str(), "opportunistic");
    EXPECT_EQ(defaults["greylisted_src_ip"].numeric(), 1);
    EXPECT_EQ(defaults["timeout_means_delivered"].numeric(), 0);
    EXPECT_EQ(defaults["intro_error"].str(), "respect");
    EXPECT_FALSE(defaults.contains("maxqueue"));
    EXPECT_FALSE(defaults.contains("retry_bind_errors"));

    CapacityTesting::RowSource rows;
    Capacity::Setting row(rows.row({{"meaningful", "129"}, {"flags", "128"}, {"maxqueue", "7"}}));
    Capacity::Json unset(row, true);
    EXPECT_EQ(unset["domain_maxmessages"].numeric(), -1);
    EXPECT_DOUBLE_EQ(unset["timeout_tls"].floating(), -1.0);
    EXPECT_EQ(unset["security"].str(), "cascade");
    EXPECT_EQ(unset["timeout_means_delivered"].numeric(), 0);
    EXPECT_EQ(unset["lost_means_delivered"].numeric(), -1);
    EXPECT_EQ(unset["intro_error"].str(), "fallback");
    EXPECT_EQ(unset["retry_bind_errors"].numeric(), 1);
    EXPECT_EQ(unset["maxqueue"].numeric(), 7);
}

} // namespace
