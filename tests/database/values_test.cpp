// Update flags in their text and JSON forms, the row hash, and the atomic holder.
#include <gtest/gtest.h>
#include <atomic>
#include <sstream>
#include <thread>
#include <vector>
#include "base/json/value.h"
#include "database/atomicsharedpointer.h"
#include "database/hash.h"
#include "database/updateflag.h"
#include "fixture.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "sql/core/rows.h"

namespace {

using Database::UpdateFlag;

// Goes through operator<<, so the cases below check the streamed form and not toJSON().
std::string text(UpdateFlag const& flag) {
    std::ostringstream out;
    out << flag;
    return out.str();
}

// The names stand in bit order: responses, the sixth, is bit 5 (32) and pauses, the twelfth, is
// bit 11 (2048). Bit 15 has no name, so the sixteenth, notifications, belongs to bit 16 (65536).
char const* const allNames =
    "addresses, dkim, dns, capacities, pools, responses, rewrites, names, externalmtas, mxpatterngroups, "
    "iprangegroups, pauses, errors, tokens, suppressions, notifications";

TEST(UpdateFlag, TextFormNamesKnownBitsInOrder) {
    struct Case {
        uint32_t flags;
        std::string text;
    } cases[] = {
        {0, ""},
        {1, "addresses"},
        {32, "responses"},
        {2049, "addresses, pauses"},
        {65536, "notifications"},
        {65537, "addresses, notifications"},
        {0x8000, ""},                   // the unused bit
        {131072, ""},                   // beyond the table
        {131072 | 4, "dns"},            // no separator for unknown bits
        {0xFFFFFFFF, allNames},
    };
    for (auto const& c : cases) EXPECT_EQ(text(UpdateFlag(c.flags)), c.text) << c.flags;
}

TEST(UpdateFlag, JsonFormKeepsEveryBit) {
    // 131072 has no name and would vanish in the text form. As a number it must survive the way to
    // JSON and back.
    for (uint32_t flags : {0u, 2049u, 131072u, 0xFFFFFFFFu}) {
        auto json = UpdateFlag(flags).toJSON();
        EXPECT_EQ(json.type(), fjson_type_int);
        // With all bits set the number must be 4294967295. A detour through a signed 32-bit
        // integer would give -1.
        EXPECT_EQ(json.numeric(), int64_t(flags)) << "not sign-extended";
        EXPECT_EQ(UpdateFlag(json).flags, flags);
    }
}

// Numbers and text pass through a signed 64-bit integer whose low 32 bits become the flags:
// 4294967297 is 2^32 + 1 and leaves 1, while -1 sets all bits. Text counts up to the first
// character that is no digit, and a value without a number gives 0.
TEST(UpdateFlag, ReadsEveryJsonType) {
    struct Case {
        Tavolen::JSON::Value value;
        uint32_t flags;
    } cases[] = {
        {Tavolen::JSON::Value(true), 1},
        {Tavolen::JSON::Value(false), 0},
        {Tavolen::JSON::Value(3.9), 3},
        {Tavolen::JSON::Value(-1.5), 0xFFFFFFFF},        // truncated to -1
        {Tavolen::JSON::Value(1e300), 0xFFFFFFFF},       // saturates, low bits of INT64_MAX
        {Tavolen::JSON::Value(int64_t(-1)), 0xFFFFFFFF},
        {Tavolen::JSON::Value(int64_t(4294967297)), 1},
        {Tavolen::JSON::Value("2048"), 2048},
        {Tavolen::JSON::Value(" 12ab"), 12},
        {Tavolen::JSON::Value("-1"), 0xFFFFFFFF},
        {Tavolen::JSON::Value("abc"), 0},
        {Tavolen::JSON::Value(""), 0},
        {Tavolen::JSON::Value("99999999999999999999999"), 0xFFFFFFFF},  // saturates at INT64_MAX
        {Tavolen::JSON::Value(), 0},
        {Tavolen::JSON::Value(fjson_type_object), 0},
        {Tavolen::JSON::Value(fjson_type_array), 0},
    };
    for (auto const& c : cases) EXPECT_EQ(UpdateFlag(c.value).flags, c.flags) << c.value.str();
}

TEST(UpdateFlag, MergesTestsAndClears) {
    UpdateFlag pending;
    EXPECT_TRUE(pending.empty());
    pending |= UpdateFlag(UpdateFlag::pauses);
    pending |= UpdateFlag(UpdateFlag::dns) | UpdateFlag(UpdateFlag::pauses);
    // The text follows bit order, not merge order: pauses was merged first and twice, yet it
    // stands last and once.
    EXPECT_EQ(text(pending), "dns, pauses");
    EXPECT_TRUE(pending.has(UpdateFlag::dns));
    EXPECT_FALSE(pending.has(UpdateFlag::addresses));
    pending.clear();
    EXPECT_TRUE(pending.empty());
}

// the rows of one query on a fresh SQLite file
class HashRows : public ::testing::Test {
protected:
    Database::Hash rows(std::string const& query) {
        Tavolen::Sql::Connection connection(Tavolen::Sql::Dsn("sqlite://" + dir_.path() + "/hash.db"));
        Database::Hash hash;
        // One add() per result row raises the count by one. The queries select constants, so the
        // database needs no tables.
        for (auto const& row : Tavolen::Sql::Rows(&connection, query.data(), query.size())) hash.add(row);
        return hash;
    }
    Testing::TempDir dir_;
};

TEST_F(HashRows, RowCountsAndMixesCellsWithoutSeparators) {
    auto a = rows("select 'a'");
    EXPECT_EQ(a.count(), 1u);
    // One byte is one step: xor it into the state, then multiply, in 64 bits. The single cell 'a'
    // is byte 97, so one step gives the whole value.
    EXPECT_EQ(a.value(), (2166136261ULL ^ 97ULL) * 16777619ULL);
    // Both rows feed the bytes a, b, c in one row, so the hash cannot tell where a cell ends.
    EXPECT_EQ(rows("select 'ab', 'c'"), rows("select 'a', 'bc'"));
    EXPECT_NE(rows("select 'ab', 'c'"), rows("select 'ab' union all select 'c'")) << "the count differs";
    // an empty cell and NULL add nothing, but the row still counts
    auto empty = rows("select '', null");
    EXPECT_EQ(empty.count(), 1u);
    EXPECT_EQ(empty.value(), Database::Hash::offset);
}

TEST(Hash, HighBytesAreSignExtended) {
    Database::Hash hash;
    char byte = char(0xE9);
    hash.add(&byte, 1);
    // Where char is signed, 0xE9 is -23 and widens to 0xFFFFFFFFFFFFFFE9, so the xor also flips
    // the upper 56 bits. Hashing it as an unsigned byte would give another value.
    EXPECT_EQ(hash.value(), (2166136261ULL ^ 0xFFFFFFFFFFFFFFE9ULL) * 16777619ULL);
    EXPECT_EQ(hash.count(), 0u);
    // a zero byte changes the value, no bytes do not
    Database::Hash zero, none;
    // The length decides, not the text: this reads the terminating zero of the literal. Xor with 0
    // leaves the state alone, but the multiplication still changes it.
    zero.add("", 1);
    none.add("x", 0);
    EXPECT_NE(zero.value(), Database::Hash::offset);
    EXPECT_EQ(none, Database::Hash());
}

TEST(Hash, FoldsSubHashes) {
    Database::Hash outer, inner;
    inner.add("k", 1);
    Database::Hash other = inner;
    outer.add(inner);
    outer.add(other);
    EXPECT_EQ(outer.count(), 0u);
    // A sub-hash enters as one 64-bit number in a single step, not byte by byte. The same value
    // folded twice does not cancel out, because a multiplication stands between the two xors.
    uint64_t expected = ((Database::Hash::offset ^ inner.value()) * 16777619ULL ^ inner.value()) * 16777619ULL;
    EXPECT_EQ(outer.value(), expected);
}

// an object whose destructor loads from the holder it was replaced in: it would
// deadlock if the holder released it under its lock
struct Reentrant {
    // Both pointers stay null in the replacement object, so its destructor does nothing.
    AtomicSharedPointer<Reentrant>* holder = nullptr;
    std::atomic<int>* destroyed = nullptr;
    ~Reentrant() {
        if (holder) (void)holder->load();
        if (destroyed) ++*destroyed;
    }
};

TEST(AtomicSharedPointer, ReleasesReplacedObjectOutsideItsLock) {
    std::atomic<int> destroyed{0};
    AtomicSharedPointer<Reentrant> holder;
    holder.reset(new Reentrant{&holder, &destroyed});
    holder.store(std::make_shared<Reentrant>());
    // The holder had the last reference, so the destructor has already run when store() returns.
    EXPECT_EQ(destroyed, 1);
    holder = std::shared_ptr<Reentrant>();
    EXPECT_EQ(holder.load(), nullptr);
}

TEST(AtomicSharedPointer, ReadersSeeWholeObjectsWhileAWriterStores) {
    // Both members get the same number, so a reader that finds them different has seen parts of
    // two objects.
    struct Value {
        explicit Value(int n) : a(n), b(n) {}
        int a, b;
    };
    // The holder starts with an object, so a null from load() counts as an error in the readers
    // too.
    AtomicSharedPointer<Value const> holder(std::make_shared<Value const>(0));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!done) {
                auto value = holder.load();
                if (!value || value->a != value->b) ++torn;
            }
        });
    for (int n = 1; n <= 20000; ++n) holder.store(std::make_shared<Value const>(n));
    // Must come before the joins, since the readers loop until they see it.
    done = true;
    for (auto& thread : readers) thread.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(holder.load()->a, 20000);
}

} // namespace
