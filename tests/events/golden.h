#pragma once
// Golden files: one event per line, compared as text. With POSTVANE_GOLDEN_UPDATE set
// in the environment a test writes the file instead (then read it before committing).
//
// A node's 24 figures are written by slot name: "@figures(bytes=1000, connecting=2)"
// stands for the array with those slots set and every other one 0, in the order the
// "counters" event gives them. The order is written out here, apart from the code that
// makes the array, so a file names what each figure counts.
#include <gtest/gtest.h>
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
    EXPECT_EQ(expandFigures(expected.str()), actual) << "golden file " << name;
}

} // namespace EventsTest
