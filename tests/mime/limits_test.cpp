// What one hostile message may cost: parts per message, header fields per part and
// RFC 2231 sections per parameter are bounded, memory per part stays small, and the
// join of sections takes one pass.
#include <gtest/gtest.h>
#include "heap.h"
#include <chrono>
#include <string>
#include "mime/limits.h"
#include "mime/object.h"
#include "mime/params.h"

using namespace Tavolen::Mime;

namespace {

// sets limits for one test and puts the defaults back
class Bounds {
public:
    explicit Bounds(Limits const& limits) { setLimits(limits); }
    ~Bounds() { setLimits(Limits()); }
};

std::string emptyParts(std::size_t count) {
    // count delimiter lines and a closing one: count parts
    std::string message = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (std::size_t i = 0; i < count; ++i) message += "--b\r\n";
    return message + "--b--\r\n";
}

std::string fields(std::size_t count) {
    std::string message;
    for (std::size_t i = 0; i < count; ++i) message += "a: b\r\n";
    return message + "\r\nbody\r\n";
}

} // namespace

TEST(Limits, PartsPerMessageAreBoundedAndCheap) {
    std::size_t const most = Limits().parts;
    // at the bound: parsed, and each part costs a few hundred bytes
    std::string full = emptyParts(most);
    std::size_t before = Testing::allocatedBytes();
    {
        Object object(full.data(), full.size());
        std::size_t used = Testing::allocatedBytes() - before;
        EXPECT_GE(object.body().parts(), most - 1);
        EXPECT_LT(used / most, 400u) << used << " bytes for " << most << " parts";
    }
    // one more anywhere in the tree, and 7 MB of empty parts, are refused as a whole
    std::string over = emptyParts(most + 1);
    EXPECT_THROW(Object(over.data(), over.size()), TooComplex);
    std::string nested = "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n" + emptyParts(most - 2) +
                         "--o\r\n\r\nx\r\n--o\r\n\r\ny\r\n--o--\r\n";
    EXPECT_THROW(Object(nested.data(), nested.size()), TooComplex);
    std::string huge = emptyParts(7 * 1024 * 1024 / 5);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(Object(huge.data(), huge.size()), TooComplex);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // the bound is a setting
    Bounds bounds({3, 0, 0});
    std::string three = emptyParts(3), four = emptyParts(4);
    EXPECT_NO_THROW(Object(three.data(), three.size()));
    EXPECT_THROW(Object(four.data(), four.size()), TooComplex);
}

TEST(Limits, HeaderFieldsPerPartAreBounded) {
    std::size_t const most = Limits().fields;
    std::string full = fields(most);
    std::size_t before = Testing::allocatedBytes();
    {
        Object object(full.data(), full.size());
        EXPECT_EQ(object.header().size(), most);
        EXPECT_LT(Testing::allocatedBytes() - before, most * 200) << "bytes for " << most << " header fields";
    }
    std::string over = fields(most + 1);
    EXPECT_THROW(Object(over.data(), over.size()), TooComplex);
    std::string huge = fields(5 * 1024 * 1024 / 6);
    EXPECT_THROW(Object(huge.data(), huge.size()), TooComplex);
    // in a part as well
    std::string part = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + fields(most + 1) + "--b--\r\n";
    EXPECT_THROW(Object(part.data(), part.size()), TooComplex);
}

TEST(Limits, HeaderFieldsPerMessageAreBounded) {
    // parts full of empty fields: each part within its own bound, the message past the
    // bound of the whole message (2,500 such parts took gigabytes to parse)
    auto message = [](std::size_t parts, std::size_t fields) {
        std::string part = "--b\r\n";
        for (std::size_t i = 0; i < fields; ++i) part += "a:\r\n";
        part += "\r\nx\r\n";
        std::string text = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
        for (std::size_t i = 0; i < parts; ++i) text += part;
        return text + "--b--\r\n";
    };
    std::size_t const most = Limits().messageFields, perPart = Limits().fields - 1;
    // at the bound (the message's own field included): parsed, a few hundred bytes a field
    std::string full = message(most / perPart, perPart);
    std::size_t before = Testing::allocatedBytes();
    {
        Object object(full.data(), full.size());
        EXPECT_EQ(object.body().parts(), most / perPart);
        EXPECT_LT(Testing::allocatedBytes() - before, most * 200) << "bytes at the bound of " << most << " fields";
    }
    std::string over = message(most / perPart + 1, perPart);
    EXPECT_THROW(Object(over.data(), over.size()), TooComplex);
    EXPECT_TRUE(tooComplex(over.data(), over.size()));
    // the bound is a setting
    Bounds bounds({0, 0, 0, 7});
    std::string six = message(2, 3), nine = message(3, 3);
    EXPECT_NO_THROW(Object(six.data(), six.size()));
    EXPECT_THROW(Object(nine.data(), nine.size()), TooComplex);
}

TEST(Limits, ParameterSectionsJoinInOnePassUnderTheirBound) {
    // 1 MB of sections of one name in reverse order, and of ten names interleaved, next
    // to 1 MB of plain parameters (the same parsing work without any join): a join in
    // one pass costs about as much, the quadratic one took seconds per megabyte
    std::string reversed, interleaved, plain;
    std::size_t const count = 100000;
    for (std::size_t i = count; i-- > 0;) reversed += "; f*" + std::to_string(i) + "=abcd";
    for (std::size_t i = 0; i < count / 10; ++i)
        for (char name = 'a'; name < 'k'; ++name) interleaved += std::string("; ") + name + "*" + std::to_string(i) + "=x";
    for (std::size_t i = 0; i < count; ++i) plain += "; f" + std::to_string(i) + "=abcd";
    auto time = [](std::string const& text) {
        auto start = std::chrono::steady_clock::now();
        Params params(text.data() + 2, text.size() - 2, false);
        return std::make_pair(std::chrono::steady_clock::now() - start, params);
    };
    auto [plainTime, plainParams] = time(plain);
    auto [oneTime, one] = time(reversed);
    auto [manyTime, many] = time(interleaved);
    EXPECT_EQ(plainParams.parameters().size(), count);
    auto bound = plainTime * 10 + std::chrono::seconds(2);
    EXPECT_LT(oneTime, bound);
    EXPECT_LT(manyTime, bound);
    std::size_t const most = Limits().sections;
    EXPECT_EQ(one.get("f"), [&] {
        std::string joined;
        for (std::size_t i = 0; i < most; ++i) joined += "abcd";
        return joined;
    }());
    ASSERT_EQ(many.parameters().size(), 10u);
    EXPECT_EQ(many.get("j").size(), most);
}
