/*
 * Turns field values into bytes and back, and pins down their exact wire form, their printed text
 * and the conversions between kinds of value. roundTrip puts the type octet in front of an encoded
 * value and lets Field::decode rebuild it; printed gives the text by which the original and the
 * rebuilt value are compared. The later tests feed bad or extreme input: an unknown type octet,
 * values cut short, numbers out of range, bit indexes past the end and strings too long for their
 * length octet. The tests share no state, so their order does not matter.
 */
#include "amqp/fields/array.h"
#include "amqp/fields/booleanset.h"
#include "amqp/fields/decimalfield.h"
#include "amqp/buffers/exception.h"
#include "amqp/fields/numericfield.h"
#include "amqp/fields/stringfield.h"
#include "amqp/fields/table.h"
#include "amqp/fields/voidfield.h"
#include "wire.h"
#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>

using namespace AMQP;
using namespace Testing::Wire;

namespace {

std::string printed(const Field &field)
{
    std::ostringstream stream;
    stream << field;
    return stream.str();
}

// type octet, then the value: what a table or array writes for one item
std::unique_ptr<Field> roundTrip(const Field &field, uint32_t *consumed = nullptr)
{
    // encode writes the value alone, so the type octet has to be put in front: Field::decode
    // chooses the type to build from it.
    std::string bytes(1, field.typeID());
    bytes += encode(field);
    ByteBuffer buffer(bytes.data(), bytes.size());
    InBuffer in(buffer);
    auto result = Field::decode(in);
    // The position includes the type octet, so a Short gives 3: one octet for 'U' and two for the
    // value.
    if (consumed) *consumed = in.position();
    return result;
}

} // namespace

TEST(AmqpField, EveryTypeHasItsWireFormAndDecodesBack)
{
    // One entry each, so that the nested wire forms stay readable. The table is length 4, then key
    // length 1, 'k', type 'B' (42) and value 01; the array is length 5, then type 'I' (49) and
    // four octets of value.
    Table table;
    table.set("k", UOctet(1));
    Array array;
    array.push_back(Long(-1));
    // wire is the value without its type octet, which stands in the column before it. The fields
    // are held through the base class, so the loop exercises the virtual methods.
    struct Case {
        std::shared_ptr<Field> field;
        char type;
        const char *wire;
    } cases[] = {
        {std::make_shared<BooleanSet>(true), 't', "01"},
        {std::make_shared<Octet>(-2), 'b', "FE"},
        {std::make_shared<UOctet>(65), 'B', "41"},
        {std::make_shared<Short>(-2), 'U', "FF FE"},
        {std::make_shared<UShort>(258), 'u', "01 02"},
        {std::make_shared<Long>(-2), 'I', "FF FF FF FE"},
        {std::make_shared<ULong>(258), 'i', "00 00 01 02"},
        {std::make_shared<LongLong>(-2), 'L', "FF FF FF FF FF FF FF FE"},
        {std::make_shared<ULongLong>(258), 'l', "00 00 00 00 00 00 01 02"},
        {std::make_shared<Timestamp>(1700000000), 'T', "00 00 00 00 65 53 F1 00"},
        // floating values in network byte order, as other peers expect
        {std::make_shared<Float>(1.0f), 'f', "3F 80 00 00"},
        {std::make_shared<Double>(1.0), 'd', "3F F0 00 00 00 00 00 00"},
        {std::make_shared<DecimalField>(2, 12345), 'D', "02 00 00 30 39"},
        {std::make_shared<ShortString>(""), 's', "00"},
        {std::make_shared<ShortString>("ab"), 's', "02 61 62"},
        {std::make_shared<LongString>(""), 'S', "00 00 00 00"},
        {std::make_shared<LongString>(std::string("a\0b", 3)), 'S', "00 00 00 03 61 00 62"},
        {std::make_shared<ByteArray>("ab"), 'x', "00 00 00 02 61 62"},
        {std::make_shared<VoidField>(), 'V', ""},
        {std::make_shared<Table>(table), 'F', "00 00 00 04 01 6B 42 01"},
        {std::make_shared<Array>(array), 'A', "00 00 00 05 49 FF FF FF FF"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(1, c.type));
        EXPECT_EQ(c.field->typeID(), c.type);
        EXPECT_EQ(hex(encode(*c.field)), c.wire);
        // size() is worked out apart from the encoding, so the two have to be kept in step when a
        // field's wire form changes.
        EXPECT_EQ(c.field->size(), encode(*c.field).size());
        uint32_t consumed = 0;
        auto back = roundTrip(*c.field, &consumed);
        // Must stop the test on null, because the lines below dereference the result.
        ASSERT_TRUE(back);
        EXPECT_EQ(consumed, 1 + c.field->size());
        EXPECT_EQ(back->typeID(), c.type);
        // The printed text stands in for a comparison of values; together with the type octet it
        // tells the cases apart.
        EXPECT_EQ(printed(*back), printed(*c.field));
        EXPECT_EQ(printed(*c.field->clone()), printed(*c.field));
    }
}

TEST(AmqpField, UnknownTypeOctetGivesNoValueAndReadsNothingMore)
{
    std::string bytes = "Z123";
    ByteBuffer buffer(bytes.data(), bytes.size());
    InBuffer in(buffer);
    EXPECT_EQ(Field::decode(in), nullptr);
    // The type octet is consumed even though nothing comes of it; the next read would start at
    // '1'.
    EXPECT_EQ(in.position(), 1u);
}

TEST(AmqpField, TruncatedValueIsOutOfRange)
{
    // In turn: an integer with two of its four octets, a long string announcing 9 octets but
    // holding one, a short string announcing 5 but holding one, and a table announcing 8 but
    // holding two.
    for (const char *wire : {"49 00 00", "53 00 00 00 09 61", "73 05 61", "46 00 00 00 08 01 61"}) {
        std::string bytes = unhex(wire);
        ByteBuffer buffer(bytes.data(), bytes.size());
        InBuffer in(buffer);
        EXPECT_THROW(Field::decode(in), ProtocolException) << wire;
    }
}

TEST(AmqpField, ReadableForms)
{
    // An 8-bit value goes to the stream as a character, hence A and not 65.
    EXPECT_EQ(printed(UOctet(65)), "numeric(A)");
    EXPECT_EQ(printed(Long(-12)), "numeric(-12)");
    EXPECT_EQ(printed(Double(1.5)), "numeric(1.5)");
    EXPECT_EQ(printed(ShortString("x y")), "string(x y)");
    EXPECT_EQ(printed(DecimalField(2, 12345)), "decimal(123.45)");
    // The first argument is bit 0 and is printed first; bits that were not given print as 0.
    EXPECT_EQ(printed(BooleanSet(true, false, true)), "booleanset(1,0,1,0,0,0,0,0)");
    EXPECT_EQ(printed(VoidField()), "void()");
}

TEST(AmqpField, ConversionsAndTypeTests)
{
    Octet minus(-1);
    // The sign is extended before the value becomes unsigned, so -1 gives all 64 bits set and not
    // 255.
    EXPECT_EQ(static_cast<uint64_t>(minus), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(static_cast<int32_t>(minus), -1);
    // Narrowing between integer types keeps the low bits: 0x1234 becomes 0x34. This differs from
    // the floating types, which saturate.
    EXPECT_EQ(static_cast<uint8_t>(ULong(0x1234)), 0x34);
    EXPECT_EQ(static_cast<int32_t>(Double(-2.9)), -2);
    EXPECT_DOUBLE_EQ(static_cast<double>(DecimalField(2, 12345)), 123.45);
    // A decimal converts to floating types but not to integers: the result is 0, not 123.
    EXPECT_EQ(static_cast<int32_t>(DecimalField(2, 12345)), 0);
    EXPECT_EQ(static_cast<int32_t>(BooleanSet(true, true)), 0);

    EXPECT_TRUE(Timestamp(1).isInteger());
    EXPECT_FALSE(Float(1).isInteger());
    EXPECT_FALSE(Double(1).isInteger());
    EXPECT_TRUE(LongString("a").isString());
    EXPECT_TRUE(ByteArray("a").isString());

    // text through the text conversion only; the pointer conversion is null for all
    const Field &text = LongString("hello");
    EXPECT_EQ(static_cast<const std::string &>(text), "hello");
    EXPECT_EQ(static_cast<const char *>(text), nullptr);
    const Field &number = Long(5);
    // A field of another kind answers with an empty value instead of throwing, so a caller has to
    // test the type to tell "not text" from "empty text".
    EXPECT_EQ(static_cast<const std::string &>(number), "");
    // (a cast would be a downcast here: call the conversions by name)
    EXPECT_EQ(number.operator const Table &().count(), 0u);
    EXPECT_EQ(number.operator const Array &().count(), 0u);
}

// Received 'f' and 'd' values may be NaN, infinite or far out of an integer's
// range: integer conversions saturate (NaN gives 0) instead of being undefined.
TEST(AmqpField, FloatingValuesSaturateInIntegerConversions)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        uint64_t u64;
        int64_t i64;
        uint32_t u32;
        int32_t i32;
        uint16_t u16;
        uint8_t u8;
        int8_t i8;
    };
    // 2^64 is the first value past uint64_t, and 2^63 the first past int64_t while still fitting
    // uint64_t. Each column saturates on its own: 300.7 is 300 in 16 bits, but 255 and 127 in the
    // 8-bit types.
    const Case cases[] = {
        {nan, 0, 0, 0, 0, 0, 0, 0},
        {inf, UINT64_MAX, INT64_MAX, UINT32_MAX, INT32_MAX, 65535, 255, 127},
        {-inf, 0, INT64_MIN, 0, INT32_MIN, 0, 0, -128},
        {1e30, UINT64_MAX, INT64_MAX, UINT32_MAX, INT32_MAX, 65535, 255, 127},
        {-1e30, 0, INT64_MIN, 0, INT32_MIN, 0, 0, -128},
        {18446744073709551616.0, UINT64_MAX, INT64_MAX, UINT32_MAX, INT32_MAX, 65535, 255, 127},
        {9223372036854775808.0, 9223372036854775808ull, INT64_MAX, UINT32_MAX, INT32_MAX, 65535, 255, 127},
        {300.7, 300, 300, 300, 300, 300, 255, 127},
        {-2.9, 0, -2, 0, -2, 0, 0, -2},
        {42.5, 42, 42, 42, 42, 42, 42, 42},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        const Double wide(c.value);
        // The rows hold for a float too: the powers of two are exact in it, 1e30 is within its
        // range, and rounding the others does not change their whole part.
        const Float narrow(static_cast<float>(c.value));
        for (const Field *field : {static_cast<const Field *>(&wide), static_cast<const Field *>(&narrow)}) {
            EXPECT_EQ(static_cast<uint64_t>(*field), c.u64);
            EXPECT_EQ(static_cast<int64_t>(*field), c.i64);
            EXPECT_EQ(static_cast<uint32_t>(*field), c.u32);
            EXPECT_EQ(static_cast<int32_t>(*field), c.i32);
            EXPECT_EQ(static_cast<uint16_t>(*field), c.u16);
            EXPECT_EQ(static_cast<uint8_t>(*field), c.u8);
            EXPECT_EQ(static_cast<int8_t>(*field), c.i8);
        }
    }
    // a double beyond a float's range becomes an infinity of its sign
    EXPECT_EQ(static_cast<float>(Double(1e300)), std::numeric_limits<float>::infinity());
    EXPECT_EQ(static_cast<float>(Double(-1e300)), -std::numeric_limits<float>::infinity());
    // NaN is unequal to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(static_cast<float>(Double(nan))));
}

TEST(AmqpField, BooleanSetIndexesBeyondSevenAreIgnored)
{
    BooleanSet set(true);
    EXPECT_FALSE(set.get(8));
    set.set(8, true);
    // Still 01: index 8 neither wraps round to bit 0 nor spills into another octet.
    EXPECT_EQ(hex(encode(set)), "01");
    set.set(7, true);
    set.set(0, false);
    // Bit 7 is 80 hex and bit 0 is 01, so the octet goes from 01 to 81 and then to 80.
    EXPECT_EQ(hex(encode(set)), "80");
}

TEST(AmqpField, ShortStringsLongerThan255BytesAreRefused)
{
    // The length travels in a single octet, so 255 is the longest that can be written.
    EXPECT_NO_THROW(ShortString(std::string(255, 'a')));
    EXPECT_THROW(ShortString(std::string(256, 'a')), std::length_error);
    EXPECT_THROW(ShortString(std::string(300, 'a').c_str()), std::length_error);
    EXPECT_NO_THROW(LongString(std::string(300, 'a')));
    // the same for table keys, which are short strings too
    Table table;
    EXPECT_THROW(table.set(std::string(256, 'k'), Long(1)), std::length_error);
    // The key is refused before anything is stored, so a failed set leaves the table as it was.
    EXPECT_EQ(table.count(), 0u);
}
