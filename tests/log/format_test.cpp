// The bytes of the record-file format: checksums, numbers, scalars, records and
// identifiers, and the binding of the LZ4 library.
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>
#include <zlib.h>
#include "grindel_support.h"
#include "log/grindel/crc32.h"
#include "log/grindel/errors.h"
#include "log/grindel/lz4.h"
#include "log/grindel/number.h"
#include "log/grindel/record.h"

using namespace Grindel;

namespace {

using Variant = uint32_t (*)(void const*, size_t, uint32_t);

// Fits the prefetching variant to the Variant signature: it takes a fourth argument, held at 64
// here, so it could not stand in the table itself.
uint32_t prefetch(void const* data, size_t length, uint32_t previous) {
    return crc32_16bytes_prefetch(data, length, previous, 64);
}

// The name appears in the failure message. zlib declares a crc32 too, with its arguments in
// another order; the Variant type selects the overload that takes data, length and previous
// checksum.
std::vector<std::pair<char const*, Variant>> const variants = {
    {"bitwise", crc32_bitwise}, {"halfbyte", crc32_halfbyte}, {"1byte", crc32_1byte},
    {"4bytes", crc32_4bytes},   {"8bytes", crc32_8bytes},     {"4x8bytes", crc32_4x8bytes},
    {"16bytes", crc32_16bytes}, {"prefetch", prefetch},       {"fast", crc32_fast},
    {"buffer", crc32},
};

// The buffer is sized by size() and dump must report the same count, so each use also checks that
// the two agree. EXPECT, because gtest's ASSERT macros need a function returning void.
std::string encoded(Scalar const& scalar) {
    std::string bytes(scalar.size(), '\0');
    EXPECT_EQ(scalar.dump(bytes.data()), bytes.size());
    return GrindelTest::hex(bytes.data(), bytes.size());
}

} // namespace

TEST(GrindelCrc, EveryVariantIsZlibsAndContinues) {
    // A fixed seed, so a failure comes back with the same bytes.
    std::mt19937 random(7);
    // The furthest read ends at offset 5 plus length 4000, within the 4099 bytes.
    std::vector<unsigned char> data(4099);
    for (auto& byte : data) byte = static_cast<unsigned char>(random());
    for (auto const& [name, variant] : variants) {
        EXPECT_EQ(variant("abc", 3, 0), 0x352441C2u) << name;
        // With no bytes the previous value comes back unchanged.
        EXPECT_EQ(variant("", 0, 0), 0u) << name;
        // every length and alignment, whole and in two pieces
        for (size_t offset : {0, 1, 3, 5}) {
            for (size_t length : {1, 7, 8, 15, 16, 31, 33, 64, 257, 1024, 4000}) {
                uint32_t expected = uint32_t(::crc32(0, data.data() + offset, unsigned(length)));
                ASSERT_EQ(variant(data.data() + offset, length, 0), expected) << name << " " << offset << "+" << length;
                // A third, in fact: length 1 gives 0, so the first piece is empty and the second
                // carries everything; length 4000 splits into 1333 and 2667, which moves the
                // second piece to another alignment.
                size_t half = length / 3;
                // The first piece's finished checksum goes in as the previous value of the second,
                // the way zlib continues one.
                ASSERT_EQ(variant(data.data() + offset + half, length - half, variant(data.data() + offset, half, 0)),
                          expected)
                    << name;
            }
        }
    }
    EXPECT_EQ(Crc32Lookup[0][1], 0x77073096u);
}

TEST(GrindelFormat, NumbersHaveTheirByteOrder) {
    char bytes[8];
    Number<uint32_t, LittleEndian>(0x01020304u).write(bytes);
    EXPECT_EQ(GrindelTest::hex(bytes, 4), "04030201");
    Number<uint32_t, BigEndian>(0x01020304u).write(bytes);
    EXPECT_EQ(GrindelTest::hex(bytes, 4), "01020304");
    Number<int64_t, BigEndian>(-2).write(bytes);
    EXPECT_EQ(GrindelTest::hex(bytes, 8), "fffffffffffffffe");
    EXPECT_EQ((Number<int64_t, BigEndian>(bytes).value()), -2);
    // The first byte is the lowest and the last the highest, so 01 and 80 land at opposite ends.
    // The outer parentheses keep the macro from splitting at the template's comma.
    EXPECT_EQ((Number<uint64_t, LittleEndian>("\x01\0\0\0\0\0\0\x80").value()), 0x8000000000000001ull);
}

// One type byte, then the value with its high byte first. A string has an eight-byte length and
// its bytes, with no terminator, so an embedded zero survives; a null pointer becomes type 03
// whatever length came with it.
TEST(GrindelFormat, ScalarEncodings) {
    struct Case {
        Scalar scalar;
        char const* hex;
    } const cases[] = {
        {Scalar(int32_t(-2)), "00fffffffe"},
        {Scalar(int64_t(0x0102030405060708)), "010102030405060708"},
        {Scalar("", 0), "020000000000000000"},
        {Scalar("a\0b", 3), "02000000000000000361" "0062"},
        {Scalar(), "03"},
        {Scalar(nullptr, 5), "03"},
        {Scalar(1.0), "043ff0000000000000"},
        {Scalar(-0.0), "048000000000000000"},
        {Scalar::borrowed("a\0b", 3), "02000000000000000361" "0062"},
        {Scalar::borrowed(nullptr, 5), "03"},
    };
    for (auto const& c : cases) EXPECT_EQ(encoded(c.scalar), c.hex) << c.hex;
    // Type bytes outside the known ones read as Null.
    EXPECT_EQ(Scalar::findtype(7), Scalar::Null);
    EXPECT_EQ(Scalar::findtype(255), Scalar::Null);
    EXPECT_EQ(Scalar::findtype(4), Scalar::Double);
}

// a borrowed string's copies and the record that took it hold bytes of their own
TEST(GrindelFormat, BorrowedScalarsAreCopiedOut) {
    char text[] = "borrowed";
    Scalar borrowed = Scalar::borrowed(text, 8);
    Scalar copied(borrowed);
    Scalar assigned;
    assigned = borrowed;
    Record record(1);
    record.add(borrowed);
    Record kept(record);
    EXPECT_EQ(borrowed.data(), text);
    // Changed only after every copy is made: whatever still shared the array would now read
    // "Borrowed".
    text[0] = 'B';
    // as_const gives the three pointers one type, which the braced list needs.
    for (Scalar const* scalar : {&std::as_const(copied), &std::as_const(assigned), &kept[0]}) {
        EXPECT_STREQ(scalar->data(), "borrowed");
        EXPECT_EQ(scalar->length(), 8u);
    }
    // a move keeps the borrowed bytes
    Scalar moved(std::move(borrowed));
    EXPECT_EQ(moved.data(), text);
    EXPECT_EQ(borrowed.type(), Scalar::Null);
    record.clear();
    EXPECT_EQ(record.count(), 0u);
    // What stays is the header: four bytes of kind and four of count.
    EXPECT_EQ(record.size(), 8u);
}

TEST(GrindelFormat, ScalarNumbers) {
    // Text is cut to a signed 32-bit value: 4294967297 is 2^32 + 1 and leaves 1, while 2147483648
    // wraps to the negative end. Stored 64-bit integers keep their full width.
    EXPECT_EQ(Scalar("4294967297", 10).number(), 1);
    EXPECT_EQ(Scalar("-7x", 3).number(), -7);
    EXPECT_EQ(Scalar("2147483648", 10).number(), -2147483648ll);
    EXPECT_EQ(Scalar(int32_t(-5)).number(), -5);
    EXPECT_EQ(Scalar(int64_t(1) << 40).number(), int64_t(1) << 40);
    EXPECT_EQ(Scalar(-2.9).number(), -2);
    EXPECT_EQ(Scalar(std::nan("")).number(), 0);
    // Too large for 64 bits, so it stops at the maximum.
    EXPECT_EQ(Scalar(1e300).number(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(Scalar().number(), 0);
}

TEST(GrindelFormat, RecordsAndTheirChecksum) {
    Record record(1000);
    record.add(Scalar(int32_t(1))).add(Scalar("ab", 2)).add(Scalar());
    // Header 8, int32 1 + 4, string 1 + 8 + 2, null 1: 25 bytes, and 29 with the checksum.
    EXPECT_EQ(record.size(), 8u + 5 + 11 + 1);
    std::string bytes(record.size() + 4, '\0');
    ASSERT_EQ(record.dump(bytes.data(), true), bytes.size());
    EXPECT_EQ(GrindelTest::hex(bytes.data(), 8), "000003e800000003");
    // The checksum covers the header and scalars but not itself, and follows them high byte first.
    uint32_t crc = uint32_t(::crc32(0, reinterpret_cast<unsigned char const*>(bytes.data()), unsigned(record.size())));
    EXPECT_EQ((Number<uint32_t, BigEndian>(bytes.data() + record.size()).value()), crc);
    EXPECT_EQ(record.dump(bytes.data(), false), record.size());

    // a record moved from a key and a value counts its key scalars
    KeyValue pair;
    pair.key.emplace_back(int32_t(5));
    pair.key.emplace_back("k", 1);
    pair.value.emplace_back(2.5);
    Record keyed(pair);
    // Two key scalars make kind 2; the value scalar adds only to the count, and the keys come
    // first.
    EXPECT_EQ(keyed.kind(), 2u);
    EXPECT_EQ(keyed.count(), 3u);
    EXPECT_STREQ(keyed[1].data(), "k");
    EXPECT_STREQ(pair.key[1].data(), "k");
}

TEST(GrindelFormat, Identifiers) {
    // Two big-endian 32-bit numbers, split then index: 00000100 is 256. Fewer than eight bytes
    // throw EofError.
    Identifier identifier("\0\0\0\x02\0\0\x01\x00", 8);
    EXPECT_EQ(identifier.split(), 2u);
    EXPECT_EQ(identifier.index(), 256u);
    char bytes[8];
    Identifier(0x01020304, 5).dump(bytes);
    EXPECT_EQ(GrindelTest::hex(bytes, 8), "0102030400000005");
    EXPECT_THROW(Identifier("\0\0\0", 3), EofError);
}

TEST(GrindelLz4, RoundTripAndMissingLibrary) {
    ASSERT_TRUE(valid());
    EXPECT_GE(lz4version(), 1u);
    // One repeated character packs well, so a destination no larger than the source is enough.
    std::string text(5000, 'x');
    std::vector<char> packed(text.size()), unpacked(text.size());
    int size = compress(text.data(), packed.data(), text.size(), text.size());
    ASSERT_GT(size, 0);
    ASSERT_LT(size_t(size), text.size());
    EXPECT_EQ(uncompress(packed.data(), unpacked.data(), size_t(size), unpacked.size()), int(text.size()));
    EXPECT_EQ(std::string(unpacked.data(), unpacked.size()), text);
    // damaged input and a too small limit are refused
    EXPECT_LT(uncompress(packed.data(), unpacked.data(), size_t(size), 100), 0);
    // Compressing reports failure as 0, uncompressing as a negative number.
    EXPECT_EQ(compress(text.data(), packed.data(), text.size(), 3), 0);

    // The list of library names ends with a null pointer.
    char const* none[] = {"libpostvane-no-such-lz4.so", nullptr};
    Lz4 missing(none);
    EXPECT_FALSE(missing.valid());
    EXPECT_EQ(missing.version(), 1u);
    // Constructing without a library does not throw, but each call does; the second round shows
    // that the error repeats.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            missing.compress(text.data(), packed.data(), text.size(), text.size());
            ADD_FAILURE();
        } catch (std::runtime_error const& error) {
            // rfind from position 0 tests for a prefix, leaving the rest of the message open.
            EXPECT_EQ(std::string(error.what()).rfind("Method LZ4_compressHC_limitedOutput not found ", 0), 0u)
                << error.what();
        }
        try {
            missing.uncompress(packed.data(), unpacked.data(), size_t(size), unpacked.size());
            ADD_FAILURE();
        } catch (std::runtime_error const& error) {
            EXPECT_EQ(std::string(error.what()).rfind("Method LZ4_decompress_safe not found ", 0), 0u) << error.what();
        }
    }
}
