/*
 * Checks how field tables and arrays are turned into AMQP wire bytes and back, and how they own
 * the values put into them. Encoding tests compare a hex dump that starts with a four-byte
 * big-endian length, which does not count itself. Most decoding tests read a marker octet straight
 * after the container, so a reader that stops too early or too late is caught even when the values
 * look right. Malformed lengths must raise an exception, while unknown types and very deep nesting
 * are passed over.
 */
#include "amqp/fields/array.h"
#include "amqp/fields/booleanset.h"
#include "amqp/buffers/exception.h"
#include "amqp/fields/numericfield.h"
#include "amqp/fields/stringfield.h"
#include "amqp/fields/table.h"
#include "wire.h"
#include <gtest/gtest.h>
#include <endian.h>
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

// Decodes a table from the wire bytes, then reads the marker octet that must follow it.
Table decodeTable(const std::string &wire, uint8_t marker = 0xAB)
{
    std::string bytes = unhex(wire);
    bytes += static_cast<char>(marker);
    ByteBuffer buffer(bytes.data(), bytes.size());
    InBuffer in(buffer);
    Table table(in);
    EXPECT_EQ(in.nextUint8(), marker) << "reader not at the end of the table";
    return table;
}

} // namespace

TEST(AmqpTable, EncodesByteExact)
{
    EXPECT_EQ(hex(encode(Table())), "00 00 00 00");
    EXPECT_EQ(hex(encode(Array())), "00 00 00 00");
    EXPECT_EQ(Table().size(), 4u);

    Table table;
    table.set("a", UOctet(1));
    // The length 4 covers the key length 01, the key 61 ("a"), the type 42 ('B') and the value 01.
    // With the length field itself the size is 8.
    EXPECT_EQ(hex(encode(table)), "00 00 00 04 01 61 42 01");
    EXPECT_EQ(table.size(), 8u);
}

TEST(AmqpTable, KeysSortByteWiseWhateverTheOrderOfSetting)
{
    Table table;
    table.set("b", UOctet(1)).set("\xC3\xA9", UOctet(4)).set("B", UOctet(2)).set("ab", UOctet(3));
    EXPECT_EQ(table.keys(), (std::vector<std::string>{"B", "ab", "b", "\xC3\xA9"}));
    // The length is 0x12 = 18: two entries of 4 bytes and two of 5. C3 comes last only if key
    // bytes compare as unsigned.
    EXPECT_EQ(hex(encode(table)), "00 00 00 12 01 42 42 02 02 61 62 42 03 01 62 42 01 02 C3 A9 42 04");
    EXPECT_EQ(printed(table), "table(B:numeric(\x02),ab:numeric(\x03),b:numeric(\x01),\xC3\xA9:numeric(\x04))");
}

TEST(AmqpTable, SetReplacesAndStoresClones)
{
    Table table;
    LongString value("first");
    table.set("k", value);
    table.set("k", "second");
    value = LongString("changed");
    EXPECT_EQ(table.keys().size(), 1u);
    EXPECT_EQ(static_cast<const std::string &>(table.get("k")), "second");
    EXPECT_EQ(table.get("k").typeID(), 'S');

    // The copy owns its fields: changing it leaves the original at "second", and assigning the
    // table back overwrites "copy".
    Table copy(table);
    copy.set("k", "copy");
    EXPECT_EQ(static_cast<const std::string &>(table.get("k")), "second");
    copy = table;
    EXPECT_EQ(static_cast<const std::string &>(copy.get("k")), "second");
}

TEST(AmqpTable, AbsentKeyGivesTheSharedEmptyShortString)
{
    Table table;
    const Field &absent = table.get("none");
    EXPECT_EQ(absent.typeID(), 's');
    EXPECT_TRUE(absent.isString());
    EXPECT_EQ(static_cast<const std::string &>(absent), "");
    // Comparing addresses shows that one object serves all tables. It also outlives the temporary
    // table asked here, and looking up a missing key adds no entry.
    EXPECT_EQ(&absent, &Table().get("other"));
    EXPECT_FALSE(table.contains("none"));
    EXPECT_EQ(table.count(), 0u);
}

TEST(AmqpTable, ProxyAssignmentsStoreTypedValues)
{
    Table inner;
    inner.set("x", Long(1));
    Table table;
    table["flag"] = true;
    table["off"] = false;
    // A character pointer converts to bool more readily than to std::string, so the type check
    // below guards against text being stored as a boolean.
    table["text"] = "value";
    table["string"] = std::string("other");
    table["inner"] = inner;
    EXPECT_EQ(table.get("flag").typeID(), 't');
    EXPECT_EQ(hex(encode(table.get("flag"))), "01");
    EXPECT_EQ(hex(encode(table.get("off"))), "00");
    EXPECT_EQ(table.get("text").typeID(), 'S');
    EXPECT_EQ(table.get("string").typeID(), 'S');
    EXPECT_EQ(table.get("inner").typeID(), 'F');
    EXPECT_EQ(printed(table.get("inner")), "table(x:numeric(1))");
}

TEST(AmqpTable, DecodesEntriesAndKeepsTheLastOfADuplicateKey)
{
    // The 14 bytes hold a = 1, b = "hi" and a = 2, in 4 + 6 + 4 bytes.
    Table table = decodeTable("00 00 00 0E  01 61 42 01  01 62 73 02 68 69  01 61 42 02");
    EXPECT_EQ(table.keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(static_cast<uint8_t>(table.get("a")), 2);
    EXPECT_EQ(static_cast<const std::string &>(table.get("b")), "hi");
}

TEST(AmqpTable, ByteArrayEntriesAreDecodedAsByteStrings)
{
    // key "x" with 'x' bytes 01 02 03, then key "n" with 'B' 7
    Table table = decodeTable("00 00 00 0E  01 78 78 00 00 00 03 01 02 03  01 6E 42 07");
    EXPECT_EQ(table.get("x").typeID(), 'x');
    EXPECT_EQ(static_cast<const std::string &>(table.get("x")), std::string("\x01\x02\x03"));
    EXPECT_EQ(static_cast<uint8_t>(table.get("n")), 7);
    // and it goes out again as it came
    EXPECT_EQ(hex(encode(table)), "00 00 00 0E 01 6E 42 07 01 78 78 00 00 00 03 01 02 03");
}

TEST(AmqpTable, UnknownTypeOctetSkipsToTheTableEnd)
{
    // "a" B 1, then key "q" with the unknown type 'Z' and bytes that do not parse
    Table table = decodeTable("00 00 00 0A  01 61 42 01  01 71 5A FF FF FF");
    // The size of an unknown type's value cannot be known, so nothing after it can be located.
    // What was read before it is kept, and the stated length gives the place to go on from.
    EXPECT_EQ(table.keys(), std::vector<std::string>{"a"});

    // the same inside an array
    std::string bytes = unhex("00 00 00 06 42 05 5A 01 02 03 AB");
    ByteBuffer buffer(bytes.data(), bytes.size());
    InBuffer in(buffer);
    Array array(in);
    EXPECT_EQ(array.count(), 1u);
    EXPECT_EQ(in.nextUint8(), 0xAB);
}

TEST(AmqpTable, EntriesMayNotRunPastTheStatedLength)
{
    // the stated length (5) ends inside the long string, although the buffer holds more
    std::string bytes = unhex("00 00 00 05 01 61 53 00 00 00 02 61 62");
    // Key and type use 3 of the 5 bytes, leaving 2 where the string's own length needs 4. The
    // limit must come from the table, not from the buffer.
    ByteBuffer buffer(bytes.data(), bytes.size());
    InBuffer in(buffer);
    try {
        Table table(in);
        FAIL() << "no exception";
    } catch (const ProtocolException &e) {
        EXPECT_STREQ(e.what(), "frame out of range");
    }
    // a stated length beyond the buffer fails before any entry is read
    std::string shorter = unhex("00 00 00 09 01 61 42 01");
    ByteBuffer buffer2(shorter.data(), shorter.size());
    InBuffer in2(buffer2);
    EXPECT_THROW(Table{in2}, ProtocolException);
}

TEST(AmqpTable, DeeplyNestedTablesAreConsumedNotFollowed)
{
    // 2000 levels of {"k": {...}}: decoding neither recurses that deep nor loses its place
    const int levels = 2000;
    std::string wire = unhex("00 00 00 00");
    for (int i = 0; i < levels; ++i) {
        // Builds from the inside out: each round wraps the table so far as the value of "k" with
        // type 'F' and adds 7 bytes, so 2000 levels take 14004 bytes.
        std::string entry = unhex("01 6B 46") + wire;
        uint32_t length = htobe32(static_cast<uint32_t>(entry.size()));
        wire = std::string(reinterpret_cast<const char *>(&length), 4) + entry;
    }
    wire += '\xAB';
    ByteBuffer buffer(wire.data(), wire.size());
    InBuffer in(buffer);
    Table table(in);
    EXPECT_EQ(in.nextUint8(), 0xAB);
    int depth = 0;
    // Follows "k" until a table lacks it. At least 32 levels must survive, and fewer than 2000
    // shows that the depth is capped.
    for (const Table *t = &table; t->contains("k"); t = &t->get("k").operator const Table &()) ++depth;
    EXPECT_GE(depth, 32);
    EXPECT_LT(depth, levels);
}

TEST(AmqpArray, HoldsClonesInOrder)
{
    Array array;
    Long value(1);
    array.push_back(value);
    array.push_back(ShortString("s"));
    value = Long(2);
    EXPECT_EQ(array.count(), 2u);
    EXPECT_EQ(static_cast<int32_t>(array.get(0)), 1);
    EXPECT_EQ(printed(array), "array(numeric(1),string(s))");
    EXPECT_EQ(array.get(2).typeID(), 's');
    // An index past the end gives the same shared empty string as a missing table key.
    EXPECT_EQ(&array.get(2), &Table().get("absent"));

    Array copy(array);
    copy.pop_back();
    copy.pop_back();
    // The third pop meets an empty array and must leave it empty.
    copy.pop_back();
    EXPECT_EQ(copy.count(), 0u);
    EXPECT_EQ(array.count(), 2u);
}
