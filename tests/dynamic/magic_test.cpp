/*
 * Checks how a MIME type is found for a name, a block of data, a path or an open descriptor. A few
 * name endings decide on their own; otherwise the content is given to libmagic through a Cookie,
 * and without libmagic the answer is application/octet-stream.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include "dynamic/magic.h"
#include "fixture.h"
#include "tools.h"

using namespace Tavolen::Magic;

namespace {

constexpr int mimeFlags = 0x410;  // the MIME type and its encoding

// Lengths are given because both strings contain NUL bytes, where a plain literal would end.
std::string const pngBytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde", 33);
std::string const gifBytes("GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff!\xf9\x04\x01\0\0\0\0,\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0;", 43);

} // namespace

// The text after the last dot counts, without regard to case, and it must end the name, so
// dir.js/file has no match. Null means that the name does not decide.
TEST(Magic, NameOnlyRules) {
    struct Case {
        char const* name;
        char const* type;
    } cases[] = {
        {"app.JS", "text/javascript"}, {"index.html", "text/html"}, {"site.Css", "text/css"},
        {"page.htm", nullptr},         {"README", nullptr},         {"dir.js/file", nullptr},
        {"archive.tar.css", "text/css"},
    };
    for (auto const& c : cases) {
        char const* type = filename2type(c.name);
        if (c.type)
            EXPECT_STREQ(type, c.type) << c.name;
        else
            EXPECT_EQ(type, nullptr) << c.name;
    }
}

TEST(Magic, TypesOfDataFilesAndDescriptors) {
    if (!library().valid()) POSTVANE_TOOL_MISSING("libmagic is not installed");
    Cookie cookie(mimeFlags);
    EXPECT_EQ(MimeType(cookie, pngBytes.data(), pngBytes.size()).str(), "image/png");
    EXPECT_EQ(MimeType(cookie, gifBytes.data(), gifBytes.size()).str(), "image/gif");
    // libmagic adds "; charset=us-ascii": the parameter goes
    std::string text = "just some plain words\n";
    EXPECT_EQ(MimeType(cookie, text.data(), text.size()).str(), "text/plain");
    // a name decides before the data is looked at; one it does not know leaves it to libmagic
    EXPECT_EQ(MimeType(cookie, "style.CSS", pngBytes.data(), pngBytes.size()).str(), "text/css");
    EXPECT_EQ(MimeType(cookie, "picture.htm", pngBytes.data(), pngBytes.size()).str(), "image/png");

    Testing::TempDir dir;
    auto path = dir.file("picture.bin");
    std::ofstream(path, std::ios::binary) << gifBytes;
    EXPECT_EQ(MimeType(cookie, path.c_str()).str(), "image/gif");
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(MimeType(cookie, fd).str(), "image/gif");
    ::close(fd);
    // by name only: the file is never opened
    EXPECT_EQ(MimeType(cookie, dir.file("missing.js").c_str()).str(), "text/javascript");
}

TEST(Magic, AbsentLibraryGivesDefault) {
    char const* names[] = {"libpostvane-no-such-magic.so.1", nullptr};
    LibMagic missing(names);
    EXPECT_FALSE(missing.valid());
    EXPECT_FALSE(missing.open);
    // The second argument puts the absent library in place of the default one, so the result does
    // not depend on whether libmagic is installed.
    Cookie cookie(mimeFlags, missing);
    EXPECT_EQ(cookie.buffer(pngBytes.data(), pngBytes.size()), nullptr);
    EXPECT_EQ(MimeType(cookie, pngBytes.data(), pngBytes.size()).str(), "application/octet-stream");
    EXPECT_EQ(MimeType(cookie, "/etc/hostname").str(), "application/octet-stream");
    // The literal 0 selects the int overload, so this asks about descriptor 0, not about a null
    // path.
    EXPECT_EQ(MimeType(cookie, 0).str(), "application/octet-stream");
    // The name rule needs neither libmagic nor data, so an empty block will do.
    EXPECT_EQ(MimeType(cookie, "main.js", "", 0).str(), "text/javascript");
}
