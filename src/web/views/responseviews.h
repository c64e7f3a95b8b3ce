#pragma once
// The response rule views (patterns, actions and the crosses that link them, as stored)
// and the match tester, which tries a reply text against the patterns of the snapshot in
// force, on the web thread.
#include <cstddef>
#include "http/server/header.h"
#include "web/views/databasejson.h"
#include "web/views/rowviews.h"

namespace Web {

class Context;
class Connection;

// a response_patterns row with "final" as a boolean and "priority" as a number
class ResponsePatternData : public Database::Json {
public:
    explicit ResponsePatternData(Tavolen::Sql::Row const& row);
    ~ResponsePatternData() override;
};
using ResponsePatternsData = RowList<ResponsePatternData>;

// a response_patterns_actions row with "id" and "priority" read as unsigned 64-bit numbers
class ResponseCrossData : public Database::Json {
public:
    explicit ResponseCrossData(Tavolen::Sql::Row const& row);
    ~ResponseCrossData() override;
};
using ResponseCrossesData = RowList<ResponseCrossData>;

// a response_actions row with the members of its "value" object in place of "value"
class ResponseActionData : public Database::Json {
public:
    explicit ResponseActionData(Tavolen::Sql::Row const& row);
    ~ResponseActionData() override;
};
using ResponseActionsData = RowList<ResponseActionData>;

namespace View {
// the longest reply text the tester tries (it runs on the web thread); longer: 400
constexpr std::size_t maxResponse = 4096;
} // namespace View

void handle_get_response_patterns(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_response_pattern(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
// the crosses of "pattern_id" when not 0, else those of "action_id" when not 0, else all
void handle_get_response_crosses(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_response_cross(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_response_actions(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_response_action(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
// The ids of the loaded patterns that match "response", in pattern order (priority, then
// id), every pattern tried. 400 with an empty body when "response" is missing, longer
// than View::maxResponse, or a regular expression gives up on it.
void handle_get_response_matches(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);

} // namespace Web
