#include "web/handlers/posthandlers_rules.h"
#include <fnmatch.h>
#include <strings.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <boost/regex.hpp>
#include "capacity/flags.h"
#include "capacity/variables.h"
#include "database/statements.h"
#include "web/request/webconnection.h"
#include "dns/names/hostname.h"
#include "dns/core/ip.h"
#include "dns/names/publicsuffixes.h"
#include "local/pauses.h"
#include "responses/value.h"
#include "rewrites/input.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"
#include "status/groups/mxpattern.h"
#include "web/request/connection.h"
#include "web/request/members.h"
#include "web/handlers/posthandlers.h"
#include "web/request/postvalues.h"
#include "web/views/ruleviews.h"
#include "web/request/transaction.h"

namespace Web {

using Database::UpdateFlag;
using Tavolen::Httpd::Header;
using Tavolen::Httpd::Variables;
using Tavolen::Sql::Statement;

namespace {

// the loaders' syntax: Perl, ignoring case
bool compiles(std::string const& expression) {
    try {
        boost::regex compiled(expression, boost::regex::perl | boost::regex::icase);
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

// the match types the loaders accept; a regular expression must compile as well
bool loadablePattern(std::string const& type, std::string const& pattern, bool exactToo) {
    if (type == "regex") return compiles(pattern);
    return type == "fnmatch" || type == "substr" || (exactToo && type == "exact");
}

// a recipient domain in its Unicode form, empty for none; throws std::runtime_error for
// a name that is not a strict host name
std::string unicodeDomain(std::string const& domain) {
    if (domain.empty()) return domain;
    Tavolen::Dns::Hostname parsed(domain.c_str(), true);
    std::string unicode = parsed.unicode() ? parsed.unicode() : "";
    if (unicode.size() > maxPostName) throw 400;
    return unicode;
}

// the number of shell wildcards "*" in a text
std::size_t stars(char const* text, std::size_t size) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < size; ++i) count += text[i] == '*';
    return count;
}

// one element of a reorder list as a row id: numbers and numeric texts by their value,
// true 1, anything else 0
int orderId(Tavolen::JSON::Value const& element) {
    auto low = [](long long value) {
        return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
    };
    switch (element.type()) {
    case fjson_type_boolean: return element.boolean() ? 1 : 0;
    case fjson_type_double: {
        double value = std::trunc(element.floating());
        // beyond the 64-bit range (and NaN): no row
        if (!(value > -9.2e18 && value < 9.2e18)) return 0;
        return low(static_cast<long long>(value));
    }
    case fjson_type_int: return low(element.numeric());
    case fjson_type_string: return low(std::strtol(element.str().c_str(), nullptr, 10));
    default: return 0;
    }
}

// "ids" as a JSON array of row ids: the row at position i gets order i. Every position
// runs under a savepoint of one transaction, so a refused one keeps its order and the
// others are visible together; whatever the outcome, an empty answer.
void reorder(Context* context, Connection& connection, Variables const& variables, char const* query, uint32_t flag) {
    char const* given = variables.get("ids");
    std::string ids = given ? given : "";
    connection.query(context, [ids, query, flag](Database::Connection& database) {
        Tavolen::JSON::Value parsed = Tavolen::JSON::parse(ids.data(), ids.size());
        std::size_t passes = parsed.size();
        if (passes > maxOrderIds) throw 400;
        if (passes == 0) return 0;
        bool array = parsed.type() == fjson_type_array;
        Transaction transaction(database);
        for (std::size_t i = 0; i < passes; ++i) {
            Statement statement(&database, query);
            statement << static_cast<int32_t>(i) << (array ? orderId(parsed.get(static_cast<int>(i))) : 0);
            transaction.attempt(statement, flag);
        }
        transaction.commit();
        return 0;
    });
}

// the values of one integer column of a flood pattern: absent is the preset, present
// (even empty) is strtol's reading, bound as 32 bits
int formNumber(Variables const& variables, char const* name, int preset) {
    return variables.get(name) ? lowNumber(variables, name) : preset;
}

} // namespace

MatchData::MatchData(bool valid, bool match) : Tavolen::JSON::Value(fjson_type_object) {
    set("valid", Tavolen::JSON::Value(valid));
    set("match", Tavolen::JSON::Value(valid && match));
}

MatchData::~MatchData() = default;

// --- response rules

void handle_post_response_pattern(Context* context, Connection& connection, Header const&,
                                  Variables const& posted) {
    auto reading = admit(connection, "POST", "/responsepattern", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int id = lowNumber(variables, "id");
    std::optional<std::string> domain = boundedText(variables, "domain", maxPostHostname),
                               localip = boundedText(variables, "localip", maxDnsAddress),
                               pool = boundedText(variables, "pool_id", maxPostName),
                               pattern = boundedText(variables, "pattern", maxRulePattern),
                               name = boundedText(variables, "name", maxPostName),
                               type = boundedText(variables, "matchtype", maxPostName);
    int priority = lowNumber(variables, "priority");
    bool final = Boolean(variables.get("final"), false);
    connection.query(context, [=](Database::Connection& database) {
        if (!domain || !localip || !pool || !pattern || !name || !type) throw 400;
        if (!loadablePattern(*type, *pattern, true)) throw Refusal("pattern does not compile as its matchtype");
        std::string unicode = refusedAs("domain is no host name", [&] { return unicodeDomain(*domain); });
        Local::Source source = refusedAs("pool_id is no pool id, or localip no numeric address",
                                         [&] { return Local::Source(*pool, *localip); });
        Transaction transaction(database);
        Statement statement(&database, id ? Database::q_update_response_pattern : Database::q_insert_response_pattern);
        statement << unicode << source.pool() << *localip << *pattern << *name << *type << priority << (final ? 1 : 0);
        if (id) statement << id;
        return transaction.store(statement, UpdateFlag::responses, id);
    });
}

void handle_post_response_action(Context* context, Connection& connection, Header const&,
                                 Variables const& posted) {
    auto reading = admit(connection, "POST", "/responseaction", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int id = lowNumber(variables, "id");
    std::optional<std::string> name = boundedText(variables, "name", maxPostName);
    Variables form = variables;
    connection.query(context, [id, name, form](Database::Connection& database) {
        if (!name) throw 400;
        // every refusal is a 400 here, its text for the log only
        try {
            Responses::Value value(form);
            Transaction transaction(database);
            Statement statement(&database, id ? Database::q_update_response_action : Database::q_insert_response_action);
            statement << *name << value.action() << value.value().str();
            if (id) statement << id;
            return transaction.store(statement, UpdateFlag::responses, id);
        } catch (std::runtime_error const&) {
            throw 400;
        }
    });
}

void handle_post_response_cross(Context* context, Connection& connection, Header const&,
                                Variables const& posted) {
    auto reading = admit(connection, "POST", "/responsecross", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int id = lowNumber(variables, "id");
    int pattern = lowNumber(variables, "pattern"), action = lowNumber(variables, "action"),
        priority = lowNumber(variables, "priority");
    // the link of a pattern and an action: without both it would link nothing
    if (pattern <= 0) return connection.close(400, "no pattern");
    if (action <= 0) return connection.close(400, "no action");
    connection.query(context, [id, pattern, action, priority](Database::Connection& database) {
        try {
            Transaction transaction(database);
            Statement statement(&database,
                                id ? Database::q_update_response_pattern_action : Database::q_insert_response_pattern_action);
            statement << pattern << action << priority;
            if (id) statement << id;
            return transaction.store(statement, UpdateFlag::responses, id);
        } catch (std::runtime_error const&) {
            throw 400;
        }
    });
}

void handle_post_response_patterns(Context* context, Connection& connection, Header const&,
                                   Variables const& posted) {
    auto reading = admit(connection, "POST", "/responsepatterns", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    reorder(context, connection, variables, Database::q_update_response_pattern_order, UpdateFlag::responses);
}

void handle_post_response_crosses(Context* context, Connection& connection, Header const&,
                                  Variables const& posted) {
    auto reading = admit(connection, "POST", "/responsecrosses", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    reorder(context, connection, variables, Database::q_update_response_pattern_action_order, UpdateFlag::responses);
}

// --- rewrite rules

void handle_post_rewrite_trigger(Context* context, Connection& connection, Header const&,
                                 Variables const& posted) {
    auto reading = admit(connection, "POST", "/rewritetrigger", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int id = lowNumber(variables, "id");
    std::optional<std::string> domain = boundedText(variables, "domain", maxPostHostname),
                               localip = boundedText(variables, "localip", maxDnsAddress),
                               pool = boundedText(variables, "pool_id", maxPostName),
                               name = boundedText(variables, "name", maxPostName),
                               tag = boundedText(variables, "tag", maxPostName);
    bool final = Boolean(variables.get("final"), false), enabled = Boolean(variables.get("enabled"), true);
    int64_t begin = DateTime(variables, "begin"), until = DateTime(variables, "until");
    connection.query(context, [=](Database::Connection& database) {
        if (!domain || !localip || !pool || !name || !tag) throw 400;
        std::string unicode = refusedAs("domain is no host name", [&] { return unicodeDomain(*domain); });
        Local::Source source = refusedAs("pool_id is no pool id, or localip no numeric address",
                                         [&] { return Local::Source(*pool, *localip); });
        std::string from = localip->empty() ? "0.0.0.0" : DNS::Printable(DNS::Ip(source.address())).data();
        Transaction transaction(database);
        Statement statement(&database, id ? Database::q_update_rewrite_trigger : Database::q_insert_rewrite_trigger);
        statement << *name << *tag << source.pool() << from << unicode << (final ? 1 : 0) << begin << until
                  << (enabled ? 1 : 0);
        // a new trigger sorts after those that were reordered
        if (id) statement << id;
        else statement << static_cast<int64_t>(std::time(nullptr));
        return transaction.store(statement, UpdateFlag::rewrites, id);
    });
}

void handle_post_rewrite_condition(Context* context, Connection& connection, Header const&,
                                   Variables const& posted) {
    auto reading = admit(connection, "POST", "/rewritecondition", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int id = lowNumber(variables, "id");
    int trigger = lowNumber(variables, "trigger_id");
    Variables form = variables;
    connection.query(context, [id, trigger, form](Database::Connection& database) {
        if (trigger <= 0) throw 400;
        Rewrites::ParsedCondition condition = refusedAs("the condition's members do not fit its type",
                                                        [&] { return Rewrites::ParsedCondition(form); });
        // the loader compiles a matching condition's pattern as it does a response pattern's
        if (condition.type() == "json-property-matches" &&
            !loadablePattern(condition.json().get("pattern-type").str(), condition.json().get("pattern").str(), true))
            throw 400;
        Transaction transaction(database);
        Statement statement(&database, id ? Database::q_update_rewrite_condition : Database::q_insert_rewrite_condition);
        statement << trigger << condition.type() << condition.json().str();
        if (id) statement << id;
        return transaction.store(statement, UpdateFlag::rewrites, id);
    });
}

void handle_post_rewrite_action(Context* context, Connection& connection, Header const&,
                                Variables const& posted) {
    auto reading = admit(connection, "POST", "/rewriteaction", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int id = lowNumber(variables, "id");
    int trigger = lowNumber(variables, "trigger_id");
    int64_t begin = DateTime(variables, "begin"), until = DateTime(variables, "until");
    Variables form = variables;
    connection.query(context, [id, trigger, begin, until, form](Database::Connection& database) {
        if (trigger <= 0) throw 400;
        std::optional<Rewrites::Value> parsed;
        try {
            parsed.emplace(form);
        } catch (std::exception const& error) {
            throw Refusal(error.what());
        }
        Rewrites::Value const& action = *parsed;
        Tavolen::JSON::Value value = action.json();
        Transaction transaction(database);
        if (id && action.action() == "smarthost") {
            // the views show a mask for the password: what comes back with it (or with
            // none) keeps the stored one
            Statement select(&database, Database::q_select_rewrite_action_value);
            select << id;
            Tavolen::Sql::Rows rows(select);
            auto row = rows.begin();
            value = keepPassword(value, row == rows.end() ? std::string() : (*row)["value"].str());
        }
        Statement statement(&database, id ? Database::q_update_rewrite_action : Database::q_insert_rewrite_action);
        if (!id) statement << trigger;
        statement << action.action() << value.str() << begin << until;
        if (id) statement << id;
        else statement << static_cast<int64_t>(std::time(nullptr));
        return transaction.store(statement, UpdateFlag::rewrites, id);
    });
}

void handle_post_rewrite_triggers(Context* context, Connection& connection, Header const&,
                                  Variables const& posted) {
    auto reading = admit(connection, "POST", "/rewritetriggers", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    reorder(context, connection, variables, Database::q_update_rewrite_trigger_order, UpdateFlag::rewrites);
}

void handle_post_rewrite_actions(Context* context, Connection& connection, Header const&,
                                 Variables const& posted) {
    auto reading = admit(connection, "POST", "/rewriteactions", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    reorder(context, connection, variables, Database::q_update_rewrite_action_order, UpdateFlag::rewrites);
}

// --- MX patterns and flood patterns

void handle_post_mx_pattern_group(Context* context, Connection& connection, Header const&,
                                  Variables const& posted) {
    auto reading = admit(connection, "POST", "/mxpatterngroups", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    postName(context, connection, variables, maxPostName, Database::q_insert_mx_pattern_group,
             Database::q_update_mx_pattern_group, UpdateFlag::mxpatterngroups);
}

void handle_post_mx_pattern(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/mxpatterns", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int id = lowNumber(variables, "id");
    std::optional<std::string> pattern = boundedText(variables, "pattern", maxRulePattern);
    int group = lowNumber(variables, "group");
    connection.query(context, [id, pattern, group](Database::Connection& database) {
        if (!pattern) throw 400;
        // wildcards only in front of an organisational domain that is a host name
        refusedAs("pattern is no host name, with wildcards only before its organisational domain", [&] {
            Tavolen::Dns::Organization organization(pattern->c_str());
            Tavolen::Dns::Hostname strict(organization.unicode(), true);
            return 0;
        });
        if (group <= 0) throw 400;
        Transaction transaction(database);
        Statement statement(&database, id ? Database::q_update_mx_pattern : Database::q_insert_mx_pattern);
        statement << group << *pattern;
        // a negative id leaves the update incomplete: refused below
        if (id > 0) statement << id;
        return transaction.store(statement, UpdateFlag::mxpatterngroups, id, 409);
    });
}

void handle_post_pattern(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/pattern", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    static constexpr char const* limits[] = {
        "domain_maxmessages", "domain_maxbytes", "domain_maxconnects", "domain_maxconnections",
        "domain_maxconnecting", "domain_maxidle", "ip_maxmessages", "ip_maxbytes", "ip_maxconnects",
        "ip_maxconnections", "ip_maxconnecting", "ip_maxidle", "connection_maxmessages", "connection_maxbytes",
        "connection_maxidletime", "connection_minmessages", "connection_offlinetime", "connection_featurestime"};
    static constexpr char const* timeouts[] = {
        "timeout_connect", "timeout_intro", "timeout_ehlo", "timeout_helo", "timeout_starttls",
        "timeout_authplain", "timeout_authlogin", "timeout_authusername", "timeout_authpassword",
        "timeout_authcram", "timeout_authresponse", "timeout_mailfrom", "timeout_rcptto", "timeout_data",
        "timeout_message", "timeout_rset", "timeout_tls"};
    int id = lowNumber(variables, "id");
    std::optional<std::string> pattern = boundedText(variables, "pattern", maxRulePattern),
                               name = boundedText(variables, "name", maxPostName),
                               type = boundedText(variables, "type", maxPostName),
                               security = boundedText(variables, "security", maxRuleSecurity);
    std::vector<int> numbers;
    for (char const* limit : limits) numbers.push_back(formNumber(variables, limit, 0));
    for (char const* timeout : timeouts) numbers.push_back(formNumber(variables, timeout, -1));
    Capacity::Variables switches;
    for (auto const& [key, value] : variables.values()) switches.set(key, value);
    Capacity::Flags flags(switches);
    int values = static_cast<int8_t>(flags.values()), meaningful = static_cast<int8_t>(flags.meaningful());
    int maxqueue = formNumber(variables, "maxqueue", -1), pause = formNumber(variables, "pause", 0),
        duration = formNumber(variables, "duration", 0);
    connection.query(context, [=](Database::Connection& database) {
        if (!pattern || !name || !type || !security) throw 400;
        if (!loadablePattern(*type, *pattern, false)) throw Refusal("pattern does not compile as its type");
        Transaction transaction(database);
        Statement statement(&database, id ? Database::q_update_flood_response : Database::q_insert_flood_response);
        statement << *pattern << *name << *type;
        for (int number : numbers) statement << number;
        statement << *security << values << meaningful << maxqueue << pause << duration;
        if (id) statement << id;
        return transaction.store(statement, UpdateFlag::capacities, id);
    });
}

// --- the testers, on the web thread

void handle_post_match(Context*, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/match", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    char const* type = variables.get("type");
    char const* pattern = variables.get("pattern");
    char const* input = variables.get("input");
    if (!type || !pattern) return connection.response(MatchData(false, false));
    std::size_t patternSize = std::strlen(pattern), inputSize = input ? std::strlen(input) : 0;
    // beyond these the answer could take the web thread too long
    if (patternSize > maxMatchPattern || inputSize > maxMatchInput) return connection.response(MatchData(false, false));
    if (strcasecmp(type, "exact") == 0) return connection.response(MatchData(true, input && strcasecmp(input, pattern) == 0));
    if (strcasecmp(type, "substr") == 0)
        return connection.response(MatchData(true, input && strcasestr(input, pattern) != nullptr));
    if (strcasecmp(type, "fnmatch") == 0) {
        int result = fnmatch(pattern, input ? input : "", FNM_CASEFOLD);
        bool valid = result == 0 || result == FNM_NOMATCH;
        return connection.response(MatchData(valid, input && result == 0));
    }
    if (patternSize > maxMatchRegex || inputSize > maxMatchRegexInput ||
        patternSize * std::max<std::size_t>(inputSize, 1) > maxMatchRegexCost)
        return connection.response(MatchData(false, false));
    try {
        boost::regex expression(pattern, boost::regex::perl | boost::regex::icase | boost::regex::nosubs);
        // the whole input; the engine throws when matching takes too much effort
        bool match = input && boost::regex_match(input, expression);
        connection.response(MatchData(true, match));
    } catch (std::exception const&) {
        connection.response(MatchData(false, false));
    }
}

void handle_post_mx_pattern_match(Context*, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/mxpatternmatch", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    char const* hostname = variables.get("hostname");
    char const* pattern = variables.get("pattern");
    std::string host = hostname ? hostname : "";
    if (host.size() > maxPostHostname) return connection.response(400);
    std::optional<Tavolen::Dns::Hostname> parsed;
    try {
        // no host name matches nothing, but is no error
        if (host.empty()) parsed.emplace();
        else parsed.emplace(host.c_str(), true);
    } catch (std::exception const&) {
        return connection.response(400);
    }
    std::string text = pattern ? pattern : "";
    if (text.size() > maxPostHostname) return connection.response(MatchData(false, false));
    // every label is a shell wildcard matched by backtracking: few wildcards each
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('.', start);
        if (end == std::string::npos) end = text.size();
        if (stars(text.data() + start, end - start) > maxMatchWildcards)
            return connection.response(MatchData(false, false));
        start = end + 1;
    }
    try {
        Status::MxPattern mx(text);
        connection.response(MatchData(true, mx.matches(*parsed)));
    } catch (std::exception const&) {
        connection.response(MatchData(false, false));
    }
}

} // namespace Web
