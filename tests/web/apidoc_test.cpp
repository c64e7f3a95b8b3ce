// docs/api.md against the endpoint tables: the same endpoints (method and path) in
// both directions, each with the log-on its table asks for. An endpoint is a row of a
// table whose header begins "| Method | Path | Login |": "| GET | `/mtas` | yes | ...".
// WebSocket endpoints are listed with the method WEBSOCKET; a JSON body (the REST
// tables) always needs a log-on.
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include "doctables.h"
#include "web/context/sessions.h"
#include "web/request/members.h"
#include "local/tokens.h"
#include "web/server/tables.h"
#include "web/views/databasejson.h"
#include "web/views/gethandlers.h"

namespace {

using Endpoints = std::map<std::string, bool>; // "METHOD path" -> log-on needed

std::string cell(std::string const& line, std::size_t& at) {
    auto end = line.find('|', at);
    if (end == std::string::npos) end = line.size();
    std::string text = line.substr(at, end - at);
    at = end + 1;
    auto first = text.find_first_not_of(" `");
    auto last = text.find_last_not_of(" `");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

Endpoints documented(std::string const& path) {
    Endpoints endpoints;
    for (auto const& line : Testing::tableRows(path, "| Method | Path | Login |")) {
        std::size_t at = 1;
        std::string method = cell(line, at), where = cell(line, at), login = cell(line, at);
        if (login != "yes" && login != "no") ADD_FAILURE() << "log-on neither yes nor no: " << line;
        if (!endpoints.emplace(method + " " + where, login == "yes").second)
            ADD_FAILURE() << "listed twice: " << line;
    }
    return endpoints;
}

Endpoints tabled() {
    Endpoints endpoints;
    for (auto row = Web::get_methods; row->path; ++row) endpoints.emplace(std::string("GET ") + row->path, row->login);
    for (auto row = Web::post_methods; row->path; ++row) endpoints.emplace(std::string("POST ") + row->path, row->login);
    for (auto row = Web::delete_methods; row->path; ++row)
        endpoints.emplace(std::string("DELETE ") + row->path, row->login);
    for (auto row = Web::post_rest_methods; row->path; ++row) endpoints[std::string("POST ") + row->path] = true;
    for (auto row = Web::delete_rest_methods; row->path; ++row) endpoints[std::string("DELETE ") + row->path] = true;
    for (auto row = Web::connect_methods; row->path; ++row) endpoints.emplace(std::string("WEBSOCKET ") + row->path, true);
    return endpoints;
}

TEST(ApiDocument, ListsTheEndpointTables) {
    auto tables = tabled();
    auto document = documented(API_DOCUMENT);
    for (auto const& [endpoint, login] : tables) {
        auto found = document.find(endpoint);
        if (found == document.end()) {
            ADD_FAILURE() << endpoint << " is not in the document";
            continue;
        }
        EXPECT_EQ(found->second, login) << endpoint << ": the document's log-on differs from the table's";
    }
    for (auto const& entry : document)
        EXPECT_TRUE(tables.count(entry.first)) << entry.first << " is in no endpoint table";
}

// the bounds and the shapes the document gives are the server's own, so that a change of
// either shows here
TEST(ApiDocument, SaysWhatTheServerDoes) {
    std::ifstream in(API_DOCUMENT);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(text.empty());
    auto grouped = [](std::size_t value) {
        std::string digits = std::to_string(value), out;
        for (std::size_t i = 0; i < digits.size(); ++i) {
            if (i && (digits.size() - i) % 3 == 0) out += ',';
            out += digits[i];
        }
        return out;
    };
    std::string const rows = std::to_string(Database::Json::maxRows);
    std::string const mib = std::to_string(Web::View::maxAnswer >> 20);
    for (std::string const& said :
         {"at most " + grouped(Database::Json::maxRows) + " rows and " + mib + " MiB of JSON",
          "\"more rows than a view shows (at most " + rows + " rows and " + mib + " MiB of JSON)\"",
          std::to_string(Web::restToken("realm").size()) + " characters",
          "their first " + std::to_string(Local::Tokens::prefix(Local::Tokens::stored("0123456789abcdef")).size()) +
              " characters, never the whole token"})
        EXPECT_NE(text.find(said), std::string::npos) << "the document does not say: " << said;
    EXPECT_EQ(Web::View::maxAnswer % (std::size_t(1) << 20), 0u);
}

// a handler's members as the document writes them, from its table
std::string written(Web::Members const& members) {
    std::string out;
    for (auto const& member : members.list) {
        if (!out.empty()) out += "; ";
        out += "`" + std::string(member.name) + "` ";
        switch (member.kind) {
        case Web::Member::text:
            if (member.words.empty()) {
                out += "text";
                if (member.high > 0) out += " ≤ " + std::to_string(member.high) + " bytes";
            } else {
                out += "one of";
                for (std::size_t i = 0; i < member.words.size(); ++i)
                    out += std::string(i ? ", " : " ") + "\"" + member.words[i] + "\"";
                if (member.anyCase) out += " (any case)";
            }
            break;
        case Web::Member::number:
            out += "number " + std::to_string(member.low) + " to " + std::to_string(member.high);
            break;
        case Web::Member::flag: out += "on/off"; break;
        case Web::Member::date: out += "date"; break;
        }
        if (member.required) out += ", required";
    }
    return out;
}

// docs/api.md's members table holds each handler's members as its table has them, and
// every form and REST handler that takes members has a table
TEST(ApiDocument, GivesEachHandlersMembers) {
    std::map<std::string, std::string> document;
    for (auto const& line : Testing::tableRows(API_DOCUMENT, "| Method | Path | Members |")) {
        std::size_t at = 1;
        std::string method = cell(line, at), where = cell(line, at);
        std::string rest = line.substr(at);
        // the cell as written, without the blanks around it and the closing "|"
        auto first = rest.find_first_not_of(' ');
        auto last = rest.find_last_not_of(" |");
        document[method + " " + where] = first == std::string::npos ? "" : rest.substr(first, last - first + 1);
    }
    std::set<std::string> tables;
    for (Web::Members const* const* table = Web::member_tables; *table; ++table) {
        std::string key = std::string((*table)->method) + " " + (*table)->path;
        tables.insert(key);
        std::string expected = written(**table);
        auto found = document.find(key);
        if (found == document.end()) {
            ADD_FAILURE() << key << " has no row; it would be:\n| " << (*table)->method << " | `" << (*table)->path
                          << "` | " << expected << " |";
            continue;
        }
        EXPECT_EQ(found->second, expected) << key << "; the row would be:\n| " << (*table)->method << " | `"
                                            << (*table)->path << "` | " << expected << " |";
    }
    for (auto const& entry : document) EXPECT_TRUE(tables.count(entry.first)) << entry.first << " has no members table";
    // the handlers that read their own way: the log-on pair and the injection (the
    // caller's document as it is)
    std::set<std::string> const apart = {"POST /login", "POST /logout", "POST /v1/inject", "DELETE /v1/inject"};
    for (auto row = Web::post_methods; row->path; ++row) {
        std::string key = std::string("POST ") + row->path;
        if (!apart.count(key)) {
            EXPECT_TRUE(tables.count(key)) << key << " reads no members table";
        }
    }
    for (auto row = Web::delete_methods; row->path; ++row) {
        std::string key = std::string("DELETE ") + row->path;
        if (!apart.count(key)) {
            EXPECT_TRUE(tables.count(key)) << key << " reads no members table";
        }
    }
}

} // namespace
