#pragma once
// The certificates and keys that the tlscerts fixture made for the TLS tests.
#include <gtest/gtest.h>
#include <string>
#include "fixture.h"

namespace Certs {

inline std::string dir() { return Testing::fixtureDir("tlscerts"); }

// the path of a file of the fixture; fails the test when the fixture is missing
inline std::string path(std::string const& name) {
    std::string base = dir();
    EXPECT_FALSE(base.empty()) << "run through ctest: the tlscerts fixture makes the certificates";
    return base + "/" + name;
}

inline std::string read(std::string const& name) { return Testing::readFile(path(name)); }

inline std::string fromHex(std::string const& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

inline std::string toHex(std::string const& bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// writes bytes to a file
inline void write(std::string const& file, std::string const& bytes) {
    FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
}

} // namespace Certs
