// Content-Type, Content-Disposition, Content-Transfer-Encoding and boundaries.
#include <gtest/gtest.h>
#include <set>
#include "mime/fields.h"
#include "mime/header.h"
#include "mime/object.h"

using namespace Tavolen::Mime;

namespace {
// Builds a Field from the bytes of text and returns the message of the exception it throws, or an
// empty string when construction succeeds, so an expected "" means the text is accepted. Extra
// arguments follow pointer and size, which lets ContentType take its flag and ContentDisposition
// none.
template <typename Field, typename... Args>
std::string failure(std::string const& text, Args... args) {
    try {
        Field field(text.data(), text.size(), args...);
    } catch (std::exception const& e) {
        return e.what();
    }
    return "";
}
} // namespace

TEST(ContentType, ParsesTypeAndParameters) {
    std::string text = "TEXT/Plain; charset=utf-8";
    ContentType type(text.data(), text.size(), true);
    EXPECT_TRUE(type.type().main("text"));
    EXPECT_TRUE(type.type().sub("plain"));
    EXPECT_TRUE(type.type().equals("text/plain"));
    // The whole main type has to match; "tex" is only the start of "text".
    EXPECT_FALSE(type.type().main("tex"));
    EXPECT_EQ(type.params().get("charset"), "utf-8");
    // The comparisons above ignore case, yet str gives back the spelling that was parsed.
    EXPECT_EQ(type.str(false), "TEXT/Plain; charset=utf-8");

    struct Row {
        std::string text, error;
    } rows[] = {
        {"text/plain ; charset=utf-8", "invalid content-type"},
        {"text", "no subtype in content-type"},
        {"text/", "no subtype in content-type"},
        {"text/;", "no subtype in content-type"},
        {"/plain", "no maintype in content-type"},
        {"text/html/x", "only one slash can be used in a content-type"},
        {"", "no maintype in content-type"},
        {"   ", "no maintype in content-type"},
        {"text/pl\xc3\xa4in", "invalid content-type"},
        {"multipart/mixed", "boundary missing for content-type: multipart/mixed"},
        {"multipart/mixed; boundary=b", ""},
    };
    for (auto const& row : rows) EXPECT_EQ(failure<ContentType>(row.text, true), row.error) << row.text;
    // The flag decides whether a multipart type must name its boundary: the same text fails in the
    // table with true and passes here with false.
    EXPECT_EQ(failure<ContentType>("multipart/mixed", false), "");
}

TEST(ContentType, DefaultNames) {
    struct Row {
        std::string type;
        char const* name;
    } rows[] = {{"image/jpeg", "image.jpg"}, {"image/JPG", "image.jpg"}, {"application/zip", "compressed.zip"},
                {"Text/HTML", "index.html"}, {"text/csv", nullptr},         {"application/gzip", "compressed.gz"}};
    // A null name marks a type without a default. The lookup ignores case, so "Text/HTML" still
    // gives index.html.
    for (auto const& row : rows) {
        ContentType type(row.type.data(), row.type.size(), true);
        if (row.name) EXPECT_STREQ(type.defaultName(), row.name) << row.type;
        else EXPECT_EQ(type.defaultName(), nullptr) << row.type;
    }
    std::string zip = "application/x-zip-compressed";
    EXPECT_TRUE(ContentType(zip.data(), zip.size(), true).applicationZip());
}

TEST(ContentDisposition, TypeAndParameters) {
    std::string text = "attachment; filename=a.txt";
    ContentDisposition disposition(text.data(), text.size());
    EXPECT_EQ(disposition.setting().str(), "attachment");
    EXPECT_EQ(disposition.params().get("filename"), "a.txt");
    EXPECT_EQ(disposition.str(false), text);
    // other bytes are part of the type, trailing blanks included
    std::string blank = "attachment ;filename=a";
    EXPECT_EQ(ContentDisposition(blank.data(), blank.size()).setting().str(), "attachment ");
    // A semicolon as the first byte leaves the type empty, and blanks alone count as empty too.
    EXPECT_EQ(failure<ContentDisposition>(";filename=a.txt"), "no content-disposition value");
    EXPECT_EQ(failure<ContentDisposition>("  "), "no content-disposition value");
}

TEST(ContentTransferEncoding, ParsesNamesAndFallsBackTo7bit) {
    struct Row {
        std::string text;
        int kind;  // -1: unknown
    } rows[] = {{" Base64 ", 1}, {"quoted-printable", 0}, {"8BIT", 2}, {"7bit", 3}, {"binary", 4},
                {"base64x", -1}, {"base 64", -1},         {"", -1}};
    // Kinds are compared as plain numbers, so the table depends on the values of the enumerators.
    // Blanks around a name are skipped (" Base64 " gives 1), but a blank inside makes it unknown.
    for (auto const& row : rows) {
        if (row.kind < 0) {
            EXPECT_THROW(ContentTransferEncoding::parse(row.text.data(), row.text.size()), std::runtime_error);
        } else {
            EXPECT_EQ(ContentTransferEncoding::parse(row.text.data(), row.text.size()), row.kind) << row.text;
        }
    }
    std::string none = "Subject: x\r\n\r\n", bad = "Content-Transfer-Encoding: foo\r\n\r\n",
                good = "Content-Transfer-Encoding: binary\r\n\r\n";
    // Unlike parse, the constructor taking an object does not throw on an unknown name: a missing
    // field and the label "foo" both end as SevenBit.
    EXPECT_EQ(ContentTransferEncoding(Object(none.data(), none.size())).kind(), ContentTransferEncoding::SevenBit);
    EXPECT_EQ(ContentTransferEncoding(Object(bad.data(), bad.size())).kind(), ContentTransferEncoding::SevenBit);
    EXPECT_EQ(ContentTransferEncoding(Object(good.data(), good.size())).kind(), ContentTransferEncoding::Binary);
    EXPECT_EQ(ContentTransferEncoding(ContentTransferEncoding::Base64).str(false), "base64");
}

TEST(RandomBoundary, FortyEightCharactersThatDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        RandomBoundary boundary;
        EXPECT_EQ(boundary.value().size(), 48u);
        // The search gives npos only if every character is a digit or an ASCII letter, so the
        // value can stand in a parameter without quotes.
        EXPECT_EQ(boundary.value().find_first_not_of(
                      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
                  std::string::npos);
        // The set drops duplicates, so 20 entries after 20 rounds mean that no two values were
        // equal.
        seen.insert(boundary.value());
    }
    EXPECT_EQ(seen.size(), 20u);
}
