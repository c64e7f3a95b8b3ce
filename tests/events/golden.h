#pragma once
// Golden files: one event per line, compared as text. With POSTVANE_GOLDEN_UPDATE set
// in the environment a test writes the file instead (then read it before committing: the
// capacities come out member by member, to be written back as "@capacity(...)").
//
// A node's 24 figures are written by slot name: "@figures(bytes=1000, connecting=2)"
// stands for the array with those slots set and every other one 0, in the order the
// "counters" event gives them. The order is written out here, apart from the code that
// makes the array, so a file names what each figure counts.
//
// A capacity's members are written from the rule that gives them: "@capacity(row,
// maxqueue=50)" stands for every member of a capacity row whose columns hold the table's
// defaults but the ones named, "@capacity(builtin)" for the server's own defaults that
// every rule refines, and "-name" leaves a member out. The two columns are written out
// below from the capacity table's definition and the built-in setting, not copied from an
// event.
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace EventsTest {

inline std::array<char const*, 24> const figureSlots{
    "bytes",        "connects",     "reuses",           "attempts",          "unassignable", "deliveries",
    "errors",       "greylisted",   "expired",          "norecipients",      "noips",        "notsecure",
    "nobody",       "strange",      "forcederrors",     "forcedgreylisted",  "untriederrors", "untriedgreylisted",
    "connections",  "connecting",   "idle",             "queue",             "assigned",     "parked"};

// a capacity's members in the order of the "capacity" event: the value of a row that
// holds the table's column defaults (a byte bound of -1 and flags that mean nothing read
// as "not set": -1, security empty: "cascade", intro errors not set: "fallback"), and the
// built-in value (10 connections and 10 idle ones, 50 messages a connection, idle 2 s,
// opportunistic TLS, greylisting followed by source and destination address, 1000 in
// memory)
struct CapacityMember {
    char const* name;
    char const* row;
    char const* builtin;
};
inline std::array<CapacityMember, 44> const capacityMembers{{
    {"domain_maxmessages", "0", "0"},         {"domain_maxbytes", "-1", "0"},
    {"domain_maxconnects", "0", "0"},         {"domain_maxconnections", "0", "10"},
    {"domain_maxidle", "1", "10"},            {"domain_maxconnecting", "1", "1"},
    {"ip_maxmessages", "0", "0"},             {"ip_maxbytes", "-1", "0"},
    {"ip_maxconnects", "0", "0"},             {"ip_maxconnections", "0", "10"},
    {"ip_maxidle", "1", "10"},                {"ip_maxconnecting", "1", "1"},
    {"connection_maxmessages", "0", "50"},    {"connection_maxbytes", "-1", "0"},
    {"connection_maxidletime", "0.0", "2.0"}, {"connection_minmessages", "10", "1"},
    {"connection_offlinetime", "300.0", "300.0"}, {"connection_featurestime", "600.0", "600.0"},
    {"timeout_connect", "10.0", "10.0"},      {"timeout_intro", "120.0", "60.0"},
    {"timeout_ehlo", "60.0", "60.0"},         {"timeout_helo", "60.0", "60.0"},
    {"timeout_starttls", "60.0", "60.0"},     {"timeout_authplain", "60.0", "60.0"},
    {"timeout_authlogin", "60.0", "60.0"},    {"timeout_authusername", "60.0", "60.0"},
    {"timeout_authpassword", "60.0", "60.0"}, {"timeout_authcram", "60.0", "60.0"},
    {"timeout_authresponse", "60.0", "60.0"}, {"timeout_mailfrom", "60.0", "60.0"},
    {"timeout_rcptto", "60.0", "60.0"},       {"timeout_data", "60.0", "60.0"},
    {"timeout_message", "60.0", "60.0"},      {"timeout_rset", "60.0", "60.0"},
    {"timeout_tls", "5.0", "5.0"},            {"security", "\"cascade\"", "\"opportunistic\""},
    {"timeout_means_delivered", "-1", "0"},   {"lost_means_delivered", "-1", "0"},
    {"intro_error", "\"fallback\"", "\"respect\""}, {"prefer_idle_connections", "-1", "0"},
    {"greylisted_src_ip", "-1", "1"},         {"greylisted_dst_ip", "-1", "1"},
    {"retry_bind_errors", "-1", "0"},         {"maxqueue", "0", "1000"},
}};

// the items of a "@name(a, b=1, -c)" list
inline std::vector<std::string> listItems(std::string const& list) {
    std::vector<std::string> items;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        items.push_back(item);
    }
    return items;
}

// the text with every "@capacity(...)" written out as its members
inline std::string expandCapacities(std::string const& text) {
    static std::regex const call(R"(@capacity\(([^)]*)\))");
    std::string out;
    auto at = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
        out.append(at, (*it)[0].first);
        at = (*it)[0].second;
        std::vector<std::string> items = listItems((*it)[1].str());
        if (items.empty() || (items[0] != "row" && items[0] != "builtin"))
            throw std::runtime_error("a capacity starts with row or builtin: " + (*it)[0].str());
        bool builtin = items[0] == "builtin";
        std::vector<std::pair<std::string, std::string>> members;
        for (auto const& member : capacityMembers)
            members.emplace_back(member.name, builtin ? member.builtin : member.row);
        for (std::size_t i = 1; i < items.size(); ++i) {
            std::string const& item = items[i];
            bool drop = item.front() == '-';
            std::size_t equals = item.find('=');
            std::string name = drop ? item.substr(1) : item.substr(0, equals);
            auto member = std::find_if(members.begin(), members.end(), [&](auto const& m) { return m.first == name; });
            if (member == members.end() || (!drop && equals == std::string::npos))
                throw std::runtime_error("bad capacity member " + item);
            if (drop) members.erase(member);
            else member->second = item.substr(equals + 1);
        }
        for (std::size_t i = 0; i < members.size(); ++i)
            out += (i ? ", \"" : "\"") + members[i].first + "\": " + members[i].second;
    }
    out.append(at, text.cend());
    return out;
}

// the text of a golden file with every "@figures(...)" written out as its array
inline std::string expandFigures(std::string const& text) {
    static std::regex const call(R"(@figures\(([^)]*)\))");
    static std::regex const slot(R"(\s*([a-z]+)=(-?[0-9]+)\s*)");
    std::string out;
    auto at = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
        out.append(at, (*it)[0].first);
        at = (*it)[0].second;
        std::array<std::string, 24> values;
        values.fill("0");
        std::string list = (*it)[1].str();
        std::size_t from = 0;
        while (from < list.size()) {
            std::size_t comma = list.find(',', from);
            std::string item = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            from = comma == std::string::npos ? list.size() : comma + 1;
            std::smatch parts;
            if (!std::regex_match(item, parts, slot)) throw std::runtime_error("bad figure " + item);
            std::size_t index = 0;
            while (index < figureSlots.size() && parts[1].str() != figureSlots[index]) ++index;
            if (index == figureSlots.size()) throw std::runtime_error("no figure named " + parts[1].str());
            values[index] = parts[2].str();
        }
        out += "[ ";
        for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + values[i];
        out += " ]";
    }
    out.append(at, text.cend());
    return out;
}

// the reverse, for writing a golden file: every array of 24 numbers by slot name
inline std::string nameFigures(std::string const& text) {
    static std::regex const array(R"(\[ ((?:-?[0-9]+, ){23}-?[0-9]+) \])");
    std::string out;
    auto at = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), array), end; it != end; ++it) {
        out.append(at, (*it)[0].first);
        at = (*it)[0].second;
        std::stringstream numbers((*it)[1].str());
        std::string named;
        std::string number;
        for (std::size_t i = 0; std::getline(numbers, number, ','); ++i) {
            if (number.front() == ' ') number.erase(0, 1);
            if (number != "0") named += (named.empty() ? "" : ", ") + std::string(figureSlots[i]) + "=" + number;
        }
        out += "@figures(" + named + ")";
    }
    out.append(at, text.cend());
    return out;
}

inline std::string goldenPath(std::string const& name) { return std::string(GOLDEN_DIR) + "/" + name + ".json"; }

inline void expectGolden(std::string const& name, std::vector<std::string> const& events) {
    std::string actual;
    for (auto const& event : events) actual += event + "\n";
    if (std::getenv("POSTVANE_GOLDEN_UPDATE")) {
        std::ofstream(goldenPath(name)) << nameFigures(actual);
        return;
    }
    std::ifstream file(goldenPath(name));
    ASSERT_TRUE(file) << "no golden file " << goldenPath(name);
    std::stringstream expected;
    expected << file.rdbuf();
    EXPECT_EQ(expandCapacities(expandFigures(expected.str())), actual) << "golden file " << name;
}

} // namespace EventsTest
