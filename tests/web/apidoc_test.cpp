// docs/api.md against the endpoint tables: the same endpoints (method and path) in
// both directions, each with the log-on its table asks for. An endpoint is a row of a
// table whose header begins "| Method | Path | Login |": "| GET | `/mtas` | yes | ...".
// WebSocket endpoints are listed with the method WEBSOCKET; a JSON body (the REST
// tables) always needs a log-on.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include "doctables.h"
#include "web/server/tables.h"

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

} // namespace
