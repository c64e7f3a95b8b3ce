#pragma once
// The 34 tables of the configuration database, declared in code, and the four walks
// over them: validate (compare), create (make what is missing), repair (alter every
// table to its declaration) and purge (drop everything and create it anew).
//
// A Tables object owns its own connection, runs on the thread that calls it and is made
// for one job: the start-up check, or one of the two database commands.
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace Tavolen::Sql {
class Connection;
class Dsn;
class Table;
} // namespace Tavolen::Sql

namespace Database {

class Tables {
public:
    // what one walk does to every table
    enum class Action { check, create, fix, drop };

    // opens the connection (see connect.h); throws when that fails
    explicit Tables(Tavolen::Sql::Dsn const& dsn);
    Tables(Tables const&) = delete;
    Tables& operator=(Tables const&) = delete;
    virtual ~Tables();

    // compares every table with its declaration; changes nothing
    bool validate() { return process(Action::check); }
    // creates the missing tables; a table that exists already counts as a failure
    bool create() { return process(Action::create); }
    // alters every table to its declaration, moves rows of the older capacity layout,
    // and, only when every table succeeded, turns stored timeouts of 0 into -1
    bool repair();
    // drops every table (and the obsolete ones) and creates the schema anew
    void purge();

    // " - " and the name of every table that failed in the last walk, one per line
    std::ostream& dumperrors(std::ostream& out) const;
    // the names of the tables that failed in the last walk, in walk order
    std::vector<char const*> const& errors() const { return errors_; }

    // the walk: every declaration with the action, in the fixed order
    bool process(Action const& action);
    // one action on one declared table
    bool process(Tavolen::Sql::Table const& table, Action const& action);

    // the declarations, in walk order
    bool processCapacityRules(Action const& action);
    bool processCapacity(Action const& action);
    bool processCapacitySchedules(Action const& action);
    bool processCapacitySchedulesRules(Action const& action);
    bool processCapacitySchedulesSteps(Action const& action);
    bool processCapacitySchedulesStates(Action const& action);
    bool processDkimKeys(Action const& action);
    bool processDkimPatterns(Action const& action);
    bool processIpRangeGroups(Action const& action);
    bool processIpRanges(Action const& action);
    bool processMxPatternGroups(Action const& action);
    bool processMxPatterns(Action const& action);
    bool processResponsePatterns(Action const& action);
    bool processResponsePatternsActions(Action const& action);
    bool processPools(Action const& action);
    bool processPoolIps(Action const& action);
    bool processResponseActions(Action const& action);
    bool processFloodResponses(Action const& action);
    bool processIps(Action const& action);
    bool processLocals(Action const& action);
    bool processRewriteTriggers(Action const& action);
    bool processRewriteConditions(Action const& action);
    bool processRewriteActions(Action const& action);
    bool processSuppressions(Action const& action);
    bool processMtaNames(Action const& action);
    bool processExternalMtas(Action const& action);
    bool processPaused(Action const& action);
    bool processDns(Action const& action);
    bool processErrors(Action const& action);
    bool processRestTokens(Action const& action);
    bool processSessions(Action const& action);
    bool processVAPID(Action const& action);
    bool processNotificationSubscriptions(Action const& action);
    // one row: the version of the program that last started on the database
    bool processProgram(Action const& action);

    // the repair steps of the capacity tables; they act under fix only
    bool initCapacityRules(Action const& action);
    bool initCapacityNames(Action const& action);

    // the timeout fix-up: 0 becomes -1 in the timeout columns of capacity and flood_responses
    void fixTimeouts();
    void fixZeros(char const* column);
    void fixZeros(char const* table, char const* column);

    // the table names in walk order, and the obsolete tables that purge drops
    static std::vector<char const*> const& names();
    static std::vector<char const*> const& obsolete();

private:
    std::unique_ptr<Tavolen::Sql::Connection> connection_;
    std::vector<char const*> errors_;
};

} // namespace Database
