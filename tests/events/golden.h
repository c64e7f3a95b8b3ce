#pragma once
// Golden files: one event per line, compared as text. With POSTVANE_GOLDEN_UPDATE set
// in the environment a test writes the file instead (then read it before committing).
#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace EventsTest {

inline std::string goldenPath(std::string const& name) { return std::string(GOLDEN_DIR) + "/" + name + ".json"; }

inline void expectGolden(std::string const& name, std::vector<std::string> const& events) {
    std::string actual;
    for (auto const& event : events) actual += event + "\n";
    if (std::getenv("POSTVANE_GOLDEN_UPDATE")) {
        std::ofstream(goldenPath(name)) << actual;
        return;
    }
    std::ifstream file(goldenPath(name));
    ASSERT_TRUE(file) << "no golden file " << goldenPath(name);
    std::stringstream expected;
    expected << file.rdbuf();
    EXPECT_EQ(expected.str(), actual) << "golden file " << name;
}

} // namespace EventsTest
