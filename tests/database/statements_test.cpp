// Every statement constant of the configuration database holds exactly the placeholders
// it is bound with: a stray "!", "?", "&" or "#" would silently take the next bound value
// ("&" even as the path of a file to read).
#include <gtest/gtest.h>
#include <set>
#include <string>
#include "database/statements.h"

TEST(DatabaseStatements, HoldOnlyTheirPlaceholders) {
    std::set<std::string> names;
    for (auto const& statement : Database::statements) {
        SCOPED_TRACE(statement.name);
        EXPECT_TRUE(names.insert(statement.name).second) << "listed twice";
        std::string found;
        for (char const* c = statement.text; *c; ++c)
            if (std::string("!?&#").find(*c) != std::string::npos) found += *c;
        EXPECT_EQ(found, statement.placeholders) << statement.text;
        // a name placeholder takes a name unquoted: only the constant names of the
        // timeout fix-up may use one
        if (found.find('!') != std::string::npos) {
            EXPECT_EQ(std::string(statement.name), "q_update_zero_timeouts");
        }
    }
}
