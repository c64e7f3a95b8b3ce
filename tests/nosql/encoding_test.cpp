// Value encodings: names, the gzip streams against independent decoders and encoders,
// and reads across connections with and without compression.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include "fixture.h"
#include "nosql/memory.h"
#include "nosql/operation.h"
#include "nosql/threadconnection.h"
#include "support.h"

using namespace Tavolen;
using namespace Testing;
using NoSql::Encoding;

namespace {

TEST(Encoding, NamesInAnyCaseAndTheEmptyName) {
    struct Case {
        char const* name;
        Encoding::Mode mode;
    } cases[] = {{"gzip", Encoding::gzip}, {"GZip", Encoding::gzip}, {"identity", Encoding::identity},
                 {"IDENTITY", Encoding::identity}, {"", Encoding::identity}};
    for (auto const& c : cases) EXPECT_EQ(Encoding(c.name, std::strlen(c.name)).mode(), c.mode) << c.name;
    // Near misses must fail too: the comparison covers the whole given length, so five bytes
    // "gzip\0" are not "gzip" although they look equal as a C string.
    for (std::string bad : {std::string("deflate"), std::string("gzip "), std::string("gzi"), std::string("x-gzip"), std::string("gzip\0", 5)}) {
        try {
            Encoding encoding(bad.data(), bad.size());
            ADD_FAILURE() << bad << " accepted";
        } catch (std::runtime_error const& e) {
            // Both sides are compared as C strings, so for the name with a NUL byte the check ends
            // at "unknown encoding gzip".
            EXPECT_STREQ(e.what(), ("unknown encoding " + bad).c_str());
        }
    }
    EXPECT_STREQ(Encoding(Encoding::gzip).name(), "gzip");
    EXPECT_STREQ(Encoding().name(), "identity");
}

std::string sample(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i * 7919 % 1000) + '\0' + "\r\n";
    return text.substr(0, size);
}

void writeFile(std::string const& path, std::string const& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // Leaves only this helper on failure; the calling test goes on.
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

TEST(Gzip, StreamsAgreeWithIndependentCodecs) {
    TempDir dir;
    std::vector<std::string> values{sample(0), sample(5), sample(100 * 1024)};
    for (std::size_t i = 0; i < values.size(); ++i) {
        writeFile(dir.file("v" + std::to_string(i)), values[i]);
        writeFile(dir.file("v" + std::to_string(i) + ".gz"), NoSql::compress(values[i].data(), values[i].size()));
        // Starts at -1, so a status that was never filled in cannot pass for success.
        int status = -1;
        EXPECT_EQ(capture("gzip -dc " + dir.file("v" + std::to_string(i) + ".gz"), &status), values[i]) << i;
        EXPECT_EQ(status, 0);
    }
    // Python's zlib reads our streams, and its gzip module writes streams for us to read
    std::string check = capture(
        "cd " + dir.path() +
        " && python3 -c 'import gzip,zlib\n"
        "for i in range(3):\n"
        "    v = open(\"v%d\" % i, \"rb\").read()\n"
        "    print(zlib.decompress(open(\"v%d.gz\" % i, \"rb\").read(), 31) == v)\n"
        "    open(\"p%d.gz\" % i, \"wb\").write(gzip.compress(v))\n'");
    // One "True" for each value. The 31 given to zlib asks for the gzip wrapper, so a bare zlib
    // stream would not pass.
    EXPECT_EQ(check, "True\nTrue\nTrue\n");
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::string decoded;
        EXPECT_TRUE(NoSql::decompress(readFile(dir.file("p" + std::to_string(i) + ".gz")), decoded,
                                      NoSql::maxDecodedSize));
        EXPECT_EQ(decoded, values[i]) << i;
    }
}

TEST(Gzip, IncompleteOrDamagedStreamsAreRefused) {
    std::string value = sample(20000);
    std::string stream = NoSql::compress(value.data(), value.size());
    // Flips one bit in a copy, so the length stays right and only the content is wrong.
    auto flipped = [&](std::size_t at) {
        std::string s = stream;
        s[at] = static_cast<char>(s[at] ^ 0x40);
        return s;
    };
    // A gzip stream ends in eight bytes, a four-byte checksum and then a four-byte length. So size
    // - 6 falls in the checksum, size - 2 in the length, and cutting 8 removes just the trailer.
    // Two joined members are legal gzip, yet must be refused here.
    struct Case {
        char const* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"header only", stream.substr(0, 10)},
        {"cut in the data", stream.substr(0, stream.size() / 2)},
        {"without trailer", stream.substr(0, stream.size() - 8)},
        {"cut in the trailer", stream.substr(0, stream.size() - 3)},
        {"damaged data", flipped(stream.size() / 2)},
        {"damaged checksum", flipped(stream.size() - 6)},
        {"damaged length", flipped(stream.size() - 2)},
        {"trailing bytes", stream + "xyz"},
        {"two members", stream + stream},
        {"not gzip", value},
    };
    for (auto const& c : cases) {
        std::string output;
        EXPECT_FALSE(NoSql::decompress(c.bytes, output, NoSql::maxDecodedSize)) << c.name;
    }
    std::string output;
    // The stream itself is whole; it is refused because its 20000 bytes exceed the limit of 1000,
    // and the output must not have grown past that limit either.
    EXPECT_FALSE(NoSql::decompress(stream, output, 1000)) << "over the limit";
    EXPECT_LE(output.size(), 1000u);
}

// Two connections to one in-memory store, one of them compressing.
class CrossRead : public ::testing::Test {
protected:
    using Memory = NoSql::ThreadConnection<NoSql::Memory::Connection>;

    // The same address each time leads to the same store, so connections differ only in the
    // encoding they write with.
    std::unique_ptr<NoSql::Connection> connect(Encoding encoding) {
        return std::make_unique<NoSql::Connection>(&loop, &monitor, Memory::factory("memory://cross", encoding));
    }
    // Waits for the answer to the set before asking for the value, because the two connections
    // would otherwise race. The first result belongs to the set, the second to the get, which is
    // returned.
    Result roundTrip(NoSql::Connection* writer, NoSql::Connection* reader, std::string const& value) {
        Recorder recorder;
        NoSql::Reference w(writer, &loop), r(reader, &loop);
        w.set("k", value.data(), value.size(), 3600, &recorder);
        runUntil(loop, [&] { return recorder.results.size() == 1; });
        r.get("k", &recorder);
        runUntil(loop, [&] { return recorder.results.size() == 2; });
        return recorder.results.back();
    }

    Event::ThreadLoop loop;
    MonitorRecorder monitor;
    // Opened under the name used in the connections' address, so tests can look at stored bytes
    // and plant values past the connections.
    std::shared_ptr<NoSql::Memory::Store> store = NoSql::Memory::Store::open("cross");
};

TEST_F(CrossRead, ValuesDecodeByTheirStoredEncoding) {
    auto gzip = connect(Encoding::gzip), plain = connect(Encoding::identity);
    // The explicit length keeps the NUL bytes; the empty value checks that even nothing is stored
    // as a gzip stream.
    for (std::string value : {std::string("x\0y\0", 4), std::string(), sample(100 * 1024)}) {
        SCOPED_TRACE(value.size());
        EXPECT_EQ(roundTrip(gzip.get(), plain.get(), value), (Result{"found", "k", value}));
        auto item = store->find("k", 0);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->encoding, "gzip");
        std::string decoded;
        EXPECT_TRUE(NoSql::decompress(item->bytes, decoded, NoSql::maxDecodedSize));
        EXPECT_EQ(decoded, value);
        // Now the other way round over the same key: the plain write must replace both the bytes
        // and the encoding, or the read would try to unpack plain text.
        EXPECT_EQ(roundTrip(plain.get(), gzip.get(), value), (Result{"found", "k", value}));
        EXPECT_EQ(store->find("k", 0)->bytes, value);
        EXPECT_EQ(store->find("k", 0)->encoding, "identity");
    }
}

TEST_F(CrossRead, ABrokenGzipValueIsNotFoundAndAnUnknownEncodingFailsTheStore) {
    LogKeeper log;
    auto plain = connect(Encoding::identity);
    std::string whole = NoSql::compress("hello", 5);
    // Loses only the length at the end; data and checksum are whole, so a decoder that skips the
    // trailer would accept it.
    store->put("cut", {"gzip", whole.substr(0, whole.size() - 4), 0});
    // This stream is complete, so its "notfound" comes from the last field, 1 here and 0 in the
    // other two.
    store->put("old", {"gzip", whole, 1});
    store->put("odd", {"br", "x", 0});
    Recorder recorder;
    {
        // The results are compared right after this block without running the loop, so all three
        // answers must be in once the reference is gone.
        NoSql::Reference reference(plain.get(), &loop);
        reference.get("cut", &recorder);
        reference.get("old", &recorder);
        reference.get("odd", &recorder);
    }
    // a damaged value is absent for good; the store that broke on the unknown encoding failed
    std::vector<Result> expected{{"notfound", "cut", ""}, {"notfound", "old", ""}, {"failed", "odd", ""}};
    EXPECT_EQ(recorder.results, expected);
    // Monitor events arrive through the loop, so it has to run before they can be compared.
    ASSERT_TRUE(runUntil(loop, [&] { return monitor.events.size() == 2; }));
    EXPECT_EQ(monitor.events, (std::vector<std::string>{"connected", "error: unknown encoding br"}));
    EXPECT_TRUE(contains(log.lines(), "warning: [NoSql] stored value of cut is not a complete gzip stream"));
}

} // namespace
