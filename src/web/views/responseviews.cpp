/*
 * Answers the requests for response patterns, actions and the crosses between them. Stored rows
 * take one path: a handler names a statement and a row view, handle_get_rows or handle_get_row
 * brings the two together, and the view's constructor shapes a row into a JSON object. The match
 * tester leaves the database aside and answers directly from the patterns of the context's
 * snapshot.
 */
#include "web/views/responseviews.h"
#include <exception>
#include <memory>
#include <string>
#include <vector>
#include "database/snapshot.h"
#include "database/statements.h"
#include "responses/settings.h"
#include "web/request/connection.h"
#include "web/context/context.h"
#include "web/views/gethandlers.h"

namespace Web {

namespace {

// Avoids the 32-bit cut of View::integer: with a 64-bit unsigned long, 4294967297 stays whole
// here, where View::integer would give 1. The outer cast gives the JSON value a signed number.
long long unsignedNumber(Tavolen::Sql::Row const& row, char const* column) {
    return static_cast<long long>(static_cast<unsigned long>(row[column]));
}

} // namespace

// The base class fills the object from the row first; the set calls then replace two of its
// members, so a NULL priority shows as 0 and a NULL final as false.
ResponsePatternData::ResponsePatternData(Tavolen::Sql::Row const& row) : Database::Json(row) {
    set("final", Tavolen::JSON::Value(View::boolean(row, "final")));
    set("priority", Tavolen::JSON::Value(View::integer(row, "priority")));
}

ResponsePatternData::~ResponsePatternData() = default;

ResponseCrossData::ResponseCrossData(Tavolen::Sql::Row const& row) : Database::Json(row) {
    set("id", Tavolen::JSON::Value(unsignedNumber(row, "id")));
    set("priority", Tavolen::JSON::Value(unsignedNumber(row, "priority")));
}

ResponseCrossData::~ResponseCrossData() = default;

// The result of the merge is ignored: an action whose value text is no JSON object still appears,
// just without a value member.
ResponseActionData::ResponseActionData(Tavolen::Sql::Row const& row) : Database::Json(row) { View::mergeValue(*this); }

ResponseActionData::~ResponseActionData() = default;

void handle_get_response_patterns(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<ResponsePatternsData>(context, connection, Database::q_select_response_patterns);
}

void handle_get_response_pattern(Context* context, Connection& connection, Tavolen::Httpd::Header const& header) {
    handle_get_row<ResponsePatternData>(context, connection, Database::q_select_response_pattern,
                                        View::variable(header, "id"));
}

void handle_get_response_crosses(Context* context, Connection& connection, Tavolen::Httpd::Header const& header) {
    Tavolen::Httpd::Variables variables(header.resource());
    int pattern = identifier(variables, "pattern_id");
    int action = identifier(variables, "action_id");
    // The pattern wins when both are given: pattern_id=3&action_id=5 lists the crosses of pattern
    // 3 and ignores the action.
    if (pattern != 0) {
        handle_get_rows<ResponseCrossesData>(context, connection, Database::q_select_response_pattern_actions, pattern);
    } else if (action != 0) {
        handle_get_rows<ResponseCrossesData>(context, connection, Database::q_select_response_action_patterns, action);
    } else {
        handle_get_rows<ResponseCrossesData>(context, connection, Database::q_select_response_crosses);
    }
}

void handle_get_response_cross(Context* context, Connection& connection, Tavolen::Httpd::Header const& header) {
    handle_get_row<ResponseCrossData>(context, connection, Database::q_select_response_cross,
                                      View::variable(header, "id"));
}

void handle_get_response_actions(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<ResponseActionsData>(context, connection, Database::q_select_response_actions);
}

void handle_get_response_action(Context* context, Connection& connection, Tavolen::Httpd::Header const& header) {
    handle_get_row<ResponseActionData>(context, connection, Database::q_select_response_action,
                                       View::variable(header, "id"));
}

void handle_get_response_matches(Context* context, Connection& connection, Tavolen::Httpd::Header const& header) {
    Tavolen::Httpd::Variables variables(header.resource());
    auto found = variables.values().find("response");
    // A text of exactly 4096 bytes still passes, one of 4097 does not. The check comes before the
    // matching, since the length bounds what the expressions have to read.
    if (found == variables.values().end() || found->second.size() > View::maxResponse) return connection.close(400);
    std::string const& text = found->second;

    // shared references to the loaded patterns; a reload from here on does not matter
    std::vector<std::shared_ptr<Responses::Pattern>> patterns;
    {
        // The block lets go of the snapshot before the matching starts; the shared pointers keep
        // the patterns alive. With no snapshot or no response settings the list stays empty and
        // the answer is an empty array, not an error.
        std::shared_ptr<Database::Snapshot> snapshot = context->snapshot();
        if (snapshot && snapshot->responses) patterns = snapshot->responses->patterns();
    }
    Tavolen::JSON::Value matched(fjson_type_array);
    // One pattern that throws discards the ids found so far: the client gets the complete list or
    // 400, not a part.
    try {
        for (auto const& pattern : patterns)
            if (pattern->matchStrictly(text.c_str()))
                matched.append(Tavolen::JSON::Value(static_cast<long long>(pattern->id())));
    } catch (std::exception const&) {
        // a regular expression that the engine gave up on
        return connection.close(400);
    }
    connection.response(matched);
}

} // namespace Web
