/*
 * Loads the response rules from the database and finds the patterns that match a remote reply. The
 * loading constructor fills the action map first, then links composite actions to their members,
 * and only then builds the patterns, because each pattern looks up its actions in that map while
 * it is constructed. The patterns are sorted at the end, and matches() relies on that order to
 * stop at the first final hit. After construction the remaining methods only read the two
 * containers.
 */
#include "responses/settings.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <stdexcept>
#include <string.h>
#include "base/json/value.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "database/statements.h"
#include "dns/resolver/ipaddress.h"
#include "responses/action.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"

namespace Responses {

namespace {

// an empty cell reads as 0, as does NULL
long signedCell(Tavolen::Sql::Row const& row, char const* name) {
    // Parsing stops at the first character that is not part of a number, so "12abc" reads as 12
    // and "abc" as 0; neither raises an error.
    return std::strtol(row[name].str().c_str(), nullptr, 10);
}
unsigned long unsignedCell(Tavolen::Sql::Row const& row, char const* name) {
    return std::strtoul(row[name].str().c_str(), nullptr, 10);
}

// The keywords are compared case-sensitively. The exception leaves the Pattern constructor, so a
// row with an unknown type is left out of the rule set while the others still load.
int32_t typeOf(std::string const& keyword) {
    if (keyword == "exact") return Pattern::exact;
    if (keyword == "regex") return Pattern::regex;
    if (keyword == "fnmatch") return Pattern::fnmatch;
    if (keyword == "substr") return Pattern::substr;
    throw std::runtime_error("invalid pattern type");
}

bool unspecified(DNS::Ip const& address) {
    for (std::size_t i = 0; i < address.size(); ++i)
        if (address.data()[i] != 0) return false;
    return true;
}

} // namespace

// --- Pattern

Pattern::Pattern(Settings* settings, Tavolen::Sql::Connection* connection, Tavolen::Sql::Row const& row)
    : id_(static_cast<uint32_t>(unsignedCell(row, "id"))), domain_(row["domain"].str().c_str(), false),
      source_(row["pool_id"].str(), row["localip"].str()), name_(row["name"].str()), pattern_(row["pattern"].str()),
      priority_(static_cast<int32_t>(signedCell(row, "priority"))) {
    std::string final = row["final"].str();
    // Only the first character decides: "1" is final, while "0", "00" and an empty cell are not.
    final_ = !final.empty() && final[0] != '0';
    type_ = typeOf(row["type"].str());
    // Compiled once here, so that matching a reply does not parse the expression again. An invalid
    // expression throws from boost, and the pattern is then left out like one with an unknown
    // type.
    if (type_ == regex) regex_.assign(pattern_, boost::regex::perl | boost::regex::icase);

    Tavolen::Sql::Statement statement(connection, Database::q_select_response_pattern_actions);
    statement << std::to_string(static_cast<int32_t>(id_));
    Tavolen::Sql::Rows links(statement);
    for (auto it = links.begin(); it != links.end(); ++it) {
        auto action = settings->action(static_cast<unsigned int>(unsignedCell(*it, "action_id")));
        // A link to an action that did not load is dropped. The pattern stays even if no action
        // remains, and it can still match and, when final, end the search.
        if (action) actions_.push_back(std::move(action));
    }
}

Pattern::~Pattern() = default;

bool Pattern::match(char const* text) const {
    try {
        return matchStrictly(text);
    } catch (std::exception const&) {
        // the engine gave up (too complex or too much memory): no match
        return false;
    }
}

// The types differ in reach and in case. An exact pattern must equal the whole text, including
// case. The other three ignore case: a regular expression and a wildcard pattern must cover the
// whole text, so the regex "greylist" does not match "450 greylisted", while substr finds
// "greylist" in it. An empty substr pattern matches every text.
bool Pattern::matchStrictly(char const* text) const {
    switch (type_) {
    case exact: return pattern_ == text;
    case regex: return boost::regex_match(text, regex_);
    // The leading :: is needed because inside this class the plain name means the enumerator
    // Pattern::fnmatch, not the library function.
    case fnmatch: return ::fnmatch(pattern_.c_str(), text, FNM_CASEFOLD) == 0;
    case substr: return strcasestr(text, pattern_.c_str()) != nullptr;
    default: return false;
    }
}

bool Pattern::match(Tavolen::Dns::IpAddress const& address, char const* text) const {
    DNS::Ip const& local = source_.address();
    if (!unspecified(local)) {
        // Versions are compared before bytes, so that memcmp() does not set an IPv4 address
        // against the first bytes of an IPv6 one or read past the shorter of the two.
        if (local.version() != address.version()) return false;
        if (std::memcmp(local.data(), address.data(), local.size()) != 0) return false;
    }
    return match(text);
}

// Priority -5 comes before 0, and 0 before 10. The id breaks ties, so patterns of equal priority
// keep the same order from one load to the next.
bool Pattern::operator<(Pattern const& that) const {
    if (priority_ != that.priority_) return priority_ < that.priority_;
    return id_ < that.id_;
}

// Compares the patterns themselves; the pointers' own operator< would sort by memory address.
bool less(std::shared_ptr<Pattern> const& a, std::shared_ptr<Pattern> const& b) { return *a < *b; }

// --- Settings

Settings::Settings() = default;

Settings::Settings(Tavolen::Sql::Connection* connection) {
    {
        // The size minus one leaves out the terminating zero. This holds only while the query
        // constant is declared as a char array, since sizeof a pointer would give the wrong
        // length.
        Tavolen::Sql::Rows rows(connection, Database::q_select_response_actions,
                                sizeof(Database::q_select_response_actions) - 1);
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            Tavolen::Sql::Row const& row = *it;
            // The try block covers a single row, so one bad row costs only its own action. An
            // error from the query or from stepping to the next row lies outside it and leaves the
            // constructor.
            try {
                std::string text = row["value"].str();
                Tavolen::JSON::Value value = Tavolen::JSON::parse(text.c_str(), text.size());
                std::shared_ptr<Action> action = makeAction(row, value);
                // A later row with the same id replaces the earlier action. std::move() is only a
                // cast, so the pointer is still filled when id() is read for the key.
                if (action) actions_[action->id()] = std::move(action);
            } catch (std::exception const&) {
                // parameters that cannot be built: the row gives no action
            }
        }
    }
    // Runs once the map is complete, because a composite may name a member with a higher id than
    // its own.
    resolveComposites();
    {
        Tavolen::Sql::Rows rows(connection, Database::q_select_response_patterns,
                                sizeof(Database::q_select_response_patterns) - 1);
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            try {
                patterns_.push_back(std::make_shared<Pattern>(this, connection, *it));
            } catch (std::exception const&) {
                // a pattern that cannot be built is left out
            }
        }
    }
    std::sort(patterns_.begin(), patterns_.end(), less);
}

Settings::~Settings() = default;

void Settings::resolveComposites() {
    for (auto const& [id, action] : actions_) {
        auto* composite = dynamic_cast<CompositeAction*>(action.get());
        // The keyword must agree as well: an object of this class that goes by another keyword is
        // passed over and gets no members here.
        if (!composite || action->action() != "composite") continue;
        for (uint32_t member : composite->ids()) {
            std::shared_ptr<Action> found = this->action(member);
            // Ids without a loaded action are skipped silently, including those whose row could
            // not be built above.
            if (!found) continue;
            // a member that leads back to this composite would make applying endless
            auto const* nested = dynamic_cast<CompositeAction const*>(found.get());
            if (found.get() == composite || (nested && nested->reaches(composite))) {
                Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
                    << "[Responses] Composite response action " << id << " leaves out action " << found->id()
                    << ", which leads back to it";
                continue;
            }
            composite->add(std::move(found));
        }
    }
}

std::shared_ptr<Action> Settings::action(unsigned int id) const {
    // The map is keyed by signed numbers, so a large id wraps on the way in: 3000000000 is looked
    // up as -1294967296.
    auto found = actions_.find(static_cast<int32_t>(id));
    return found == actions_.end() ? nullptr : found->second;
}

void Settings::activate(std::function<void(Tavolen::Dns::Hostname const&)> const& configure) const {
    // Domains are not made unique: two patterns bound to the same domain call the function twice.
    for (auto const& pattern : patterns_)
        if (!pattern->domain().empty()) configure(pattern->domain());
}

std::vector<std::shared_ptr<Pattern>> Settings::matches(Tavolen::Dns::IpAddress const& address, char const* text) const {
    std::vector<std::shared_ptr<Pattern>> matched;
    for (auto const& pattern : patterns_) {
        if (!pattern->match(address, text)) continue;
        matched.push_back(pattern);
        // Only a final pattern that matched ends the search. If patterns A, B and C match in that
        // order and B is final, the result is A and B, and C is not tested.
        if (pattern->final()) break;
    }
    return matched;
}

} // namespace Responses
