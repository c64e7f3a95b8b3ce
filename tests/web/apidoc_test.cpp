// docs/api.md against the endpoint tables: the same endpoints (method and path) in
// both directions, each with the log-on its table asks for. An endpoint is a row of a
// table whose header begins "| Method | Path | Login |": "| GET | `/mtas` | yes | ...".
// WebSocket endpoints are listed with the method WEBSOCKET; a JSON body (the REST
// tables) always needs a log-on.
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include "doctables.h"
#include "web/context/sessions.h"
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

} // namespace
