/*
 * Checks the CRC routines against fixed values and against each other, then the generators of
 * unique keys and random numbers. The table-driven `slicing` serves as the reference for the
 * hardware routines, which run only where `detect()` picks `hardware64`. The generators have no
 * predictable output, so their tests look at form, range and the absence of repeats; a few of
 * these comparisons rest on probability, with odds of a chance failure that are negligible.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "base/toolbox/crc32.h"
#include "base/toolbox/random.h"
#include "base/toolbox/uniquekey.h"
#include "base/toolbox/uuid.h"

using namespace Tavolen::Toolbox;

namespace {

// Support is read off the routine that `detect()` chooses, so the tests call the SSE4.2 routines
// only where the library would too; elsewhere the instruction would be illegal.
bool hasSse42() { return detect() == &hardware64; }

struct Routine {
    char const* name;
    CrcRoutine function;
};

std::vector<Routine> routines() {
    std::vector<Routine> result = {{"crc32", &crc32}, {"slicing", &slicing}};
    if (hasSse42()) {
        result.push_back({"hardware64", &hardware64});
        result.push_back({"hardware32", &hardware32});
    }
    return result;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

} // namespace

TEST(Crc32, CheckValuesAndContinuation) {
    char const digits[] = "123456789";
    for (auto const& routine : routines()) {
        SCOPED_TRACE(routine.name);
        EXPECT_EQ(routine.function(digits, 9, 0), 0x58E3FA20u);
        // The routines invert nothing themselves: the caller passes all ones as the start and
        // inverts the result, which gives the standard CRC-32C check value.
        EXPECT_EQ(~routine.function(digits, 9, 0xFFFFFFFFu), 0xE3069283u);
        // Length 0 must hand the start value back, which the splits at 0 and 9 below rely on.
        EXPECT_EQ(routine.function(digits, 0, 0x1234u), 0x1234u);
        // in two pieces, the second continuing from the first
        for (unsigned split = 0; split <= 9; ++split)
            EXPECT_EQ(routine.function(digits + split, 9 - split, routine.function(digits, split, 0xFFFFFFFFu)),
                      routine.function(digits, 9, 0xFFFFFFFFu));
    }
    // Index 128 has only bit 7 set: seven right shifts bring it to 1, and the eighth drops that
    // bit and XORs in the polynomial, leaving the reflected polynomial itself.
    EXPECT_EQ(crc_tableil8_o32[128], 0x82F63B78u);
    EXPECT_EQ(crc_tableil8_o32[0], 0u);
}

TEST(Crc32, HardwareEqualsSlicingForAllShortLengthsAndAlignments) {
    if (!hasSse42()) GTEST_SKIP() << "no SSE4.2 on this processor";
    std::mt19937 generator(7);
    // The alignment makes `offset` the true misalignment within an 8-byte word; the furthest byte
    // read is 7 + 64 = 71 of 80.
    alignas(16) unsigned char buffer[64 + 16];
    for (auto& byte : buffer) byte = static_cast<unsigned char>(generator());
    for (unsigned offset = 0; offset < 8; ++offset) {
        for (unsigned length = 0; length <= 64; ++length) {
            uint32_t start = generator();
            uint32_t expected = slicing(buffer + offset, length, start);
            EXPECT_EQ(hardware64(buffer + offset, length, start), expected) << offset << "/" << length;
            EXPECT_EQ(hardware32(buffer + offset, length, start), expected) << offset << "/" << length;
        }
    }
}

TEST(UniqueKey, BothFormsAreFreshAndWellFormed) {
    // libuuid is a dependency of the build: it is there
    ASSERT_TRUE(Uuid::valid());
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string key = UniqueKey();
        ASSERT_EQ(key.size(), 36u) << key;
        for (size_t at = 0; at < key.size(); ++at) {
            // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23.
            if (at == 8 || at == 13 || at == 18 || at == 23)
                EXPECT_EQ(key[at], '-') << key;
            else
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(key[at]))) << key;
        }
        EXPECT_TRUE(seen.insert(key).second);

        std::string hex = UniqueKey::hex();
        ASSERT_EQ(hex.size(), 32u) << hex;
        for (char c : hex) EXPECT_TRUE(isHex(c)) << hex;
        EXPECT_TRUE(seen.insert(hex).second);
    }
}

TEST(UniqueKey, UuidUnparsesTheGivenBytes) {
    ASSERT_TRUE(Uuid::valid());
    unsigned char bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    char text[37];
    // Prefilled so that the closing NUL has to come from `unparse`.
    std::memset(text, 'x', sizeof text);
    Uuid::unparse(bytes, text);
    EXPECT_STREQ(text, "00112233-4455-6677-8899-aabbccddeeff");
    unsigned char fresh[16] = {};
    Uuid::generate(fresh);
    // a random (version 4) or time-based (version 1) UUID
    int version = fresh[6] >> 4;
    // The version is the high half of byte 6: 0x4a gives 4.
    EXPECT_TRUE(version == 4 || version == 1) << version;
}

TEST(Random, StaysInRangeAndDiffersBetweenThreads) {
    for (int i = 0; i < 100000; ++i) {
        int32_t value = Random::rand();
        ASSERT_GE(value, 0);
        ASSERT_LT(value, 2147483647);
    }
    std::vector<int32_t> a, b;
    std::thread first([&] {
        for (int i = 0; i < 8; ++i) a.push_back(Random::rand());
    });
    std::thread second([&] {
        for (int i = 0; i < 8; ++i) b.push_back(Random::rand());
    });
    // Each vector has one writing thread, so joining both before the comparison is all the
    // synchronisation needed.
    first.join();
    second.join();
    EXPECT_NE(a, b);
}

TEST(SecureRandom, FillsWholeBuffers) {
    SecureRandom::fill(nullptr, 0);
    std::vector<unsigned char> one(4096), two(4096);
    SecureRandom::fill(one.data(), one.size());
    SecureRandom::fill(two.data(), two.size());
    EXPECT_NE(one, two);
    // every byte value shows up in 8 KiB of random bytes, practically always
    std::set<unsigned char> values(one.begin(), one.end());
    values.insert(two.begin(), two.end());
    // With 8192 bytes each value is expected 32 times, so even one missing value is very unlikely.
    EXPECT_GT(values.size(), 250u);
    EXPECT_NE(SecureRandom::number(), SecureRandom::number());
}
