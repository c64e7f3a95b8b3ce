/*
 * Builds small pictures byte by byte and checks the width and height measured from them. GIF, PNG
 * and JPEG data go to readers of the program's own, which throw a fixed text when the data is
 * wrong; other raster formats go to MagickWand after a look at their first bytes. An Image made
 * from data or a file sits above both and measures 0 by 0 where a reader would throw.
 */
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <cstdint>
#include <fstream>
#include <functional>
#include "dynamic/image.h"
#include "fixture.h"
#include "tools.h"

using namespace Tavolen::Image;

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string result;
    for (int v : values) result += static_cast<char>(v);
    return result;
}

// High byte first, as PNG and JPEG store numbers: 640 is 0x0280 and gives 02 80. Bits above the
// sixteenth are lost, so the caller must split wider values.
std::string big16(unsigned v) {
    return bytes({int(v >> 8), int(v & 0xff)});
}

std::string little16(unsigned v) {
    return bytes({int(v & 0xff), int(v >> 8)});
}

std::string little32(unsigned v) {
    return little16(v & 0xffff) + little16(v >> 16);
}

// Ends after the 13 header bytes that the length field announces, 29 bytes in all, with no
// checksum behind them. The sizes are split into halves because big16 takes 16 bits: 70000 is
// 0x00011170 and is written as 0001 and 1170.
std::string png(unsigned width, unsigned height, char const* chunk = "IHDR") {
    return std::string("\x89PNG\r\n\x1a\n", 8) + bytes({0, 0, 0, 13}) + chunk + big16(width >> 16) + big16(width & 0xffff) +
           big16(height >> 16) + big16(height & 0xffff) + bytes({8, 2, 0, 0, 0});
}

// start of image and an APP0 segment of the given identifier
std::string jpegStart(char const* identifier = "JFIF") {
    // The length 16 counts itself, the five identifier bytes and the nine that follow, but not the
    // FF E0 marker. With FF D8 in front the result has 20 bytes.
    return bytes({0xFF, 0xD8, 0xFF, 0xE0}) + big16(16) + std::string(identifier, 4) + '\0' +
           bytes({1, 1, 0, 0, 1, 0, 1, 0, 0});
}

// Height comes first, as it does in the frame; png() and bmp() take the width first.
std::string jpegFrame(unsigned height, unsigned width) {
    return bytes({0xFF, 0xC0}) + big16(17) + '\x08' + big16(height) + big16(width) + std::string(12, '\x01');
}

std::string comment(std::string const& text) {
    // The length includes its own two bytes, so "abc" gives 5.
    return bytes({0xFF, 0xFE}) + big16(text.size() + 2) + text;
}

// a 24-bit BMP of the given size, every pixel grey
std::string bmp(unsigned width, unsigned height) {
    // Rows are padded to a multiple of four bytes: width 3 needs 9 bytes and takes (9 + 3) / 4 * 4
    // = 12.
    unsigned row = (width * 3 + 3) / 4 * 4;
    unsigned pixels = row * height;
    // 54 is the file header of 14 bytes plus the information header of 40, and so the offset of
    // the pixels. bmp(3, 2) has 24 pixel bytes and 78 in all.
    return "BM" + little32(54 + pixels) + little32(0) + little32(54) + little32(40) + little32(width) + little32(height) +
           little16(1) + little16(24) + little32(0) + little32(pixels) + little32(2835) + little32(2835) + little32(0) +
           little32(0) + std::string(pixels, '\x80');
}

// a lossless WebP made by libwebp, or empty when libwebp is not installed
std::string webp(int width, int height) {
    void* lib = dlopen("libwebp.so.7", RTLD_NOW);
    if (!lib) lib = dlopen("libwebp.so", RTLD_NOW);
    if (!lib) return {};
    using Encode = std::size_t (*)(std::uint8_t const*, int, int, int, std::uint8_t**);
    using Free = void (*)(void*);
    auto encode = reinterpret_cast<Encode>(dlsym(lib, "WebPEncodeLosslessRGBA"));
    auto release = reinterpret_cast<Free>(dlsym(lib, "WebPFree"));
    std::string result;
    if (encode && release) {
        std::string rgba(static_cast<std::size_t>(width * height * 4), '\x7f');
        std::uint8_t* output = nullptr;
        std::size_t size = encode(reinterpret_cast<std::uint8_t const*>(rgba.data()), width, height, width * 4, &output);
        // Copied before release() frees the encoder's buffer and dlclose() gives up the library.
        if (output) result.assign(reinterpret_cast<char const*>(output), size);
        release(output);
    }
    dlclose(lib);
    return result;
}

bool haveMagickWand() {
    try {
        Library::instance();
        return true;
    } catch (std::runtime_error const&) {
        return false;
    }
}

// Its size of 40 by 30 makes a measured 0 mean that it was refused, not that the picture is empty.
std::string const svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30"/></svg>)";

} // namespace

TEST(Image, OwnReaders) {
    struct Case {
        char const* what;
        std::function<Impl*(std::string const&)> reader;
        std::string data;
        unsigned long width, height;
        char const* error;  // null when the reader measures
    };
    auto gif = [](std::string const& d) -> Impl* { return new GifImage(d.data(), d.size()); };
    auto pngReader = [](std::string const& d) -> Impl* { return new PngImage(d.data(), d.size()); };
    auto jpg = [](std::string const& d) -> Impl* { return new JpgImage(d.data(), d.size()); };
    // The GIF bytes 1, 2, 3, 4 are two little-endian numbers, 0x0201 = 513 and 0x0403 = 1027. The
    // short PNG stops at 23 bytes, one before the height ends. The segment past the end claims 400
    // bytes with 20 behind it, and the JPEG cut in its frame ends right after the frame's length.
    std::vector<Case> cases = {
        {"gif89a", gif, "GIF89a" + bytes({1, 2, 3, 4}), 513, 1027, nullptr},
        {"gif87a", gif, "GIF87a" + little16(640) + little16(480) + "rest", 640, 480, nullptr},
        {"gif88a", gif, "GIF88a" + bytes({1, 2, 3, 4}), 0, 0, "not a gif image"},
        {"gif short", gif, "GIF89a" + bytes({1, 2, 3}), 0, 0, "gif buffer is too small"},
        {"png", pngReader, png(70000, 3), 70000, 3, nullptr},
        {"png lower case chunk", pngReader, png(12, 34, "ihdr"), 12, 34, nullptr},
        {"png other chunk", pngReader, png(12, 34, "IDAT"), 0, 0, "png header chunk missing"},
        {"png bad signature", pngReader, "\x89PNX" + png(1, 1).substr(4), 0, 0, "not a png image"},
        {"png short", pngReader, png(1, 1).substr(0, 23), 0, 0, "png buffer is too small"},
        {"jpeg baseline", jpg, jpegStart() + jpegFrame(200, 300), 300, 200, nullptr},
        {"jpeg after other segments", jpg, jpegStart() + comment("made here") + jpegFrame(7, 9), 9, 7, nullptr},
        {"jpeg jfxx", jpg, jpegStart("JFXX") + jpegFrame(200, 300), 0, 0, "Corrupted JPEG image"},
        {"jpeg no frame", jpg, jpegStart() + comment("abc") + bytes({0xFF, 0xD9, 0, 0}), 0, 0,
         "Corrupted JPEG image: Missing SOF marker"},
        {"jpeg segment past end", jpg, jpegStart() + bytes({0xFF, 0xFE}) + big16(400) + std::string(20, 'x'), 0, 0,
         "Incomplete JPEG image"},
        {"jpeg cut in frame", jpg, jpegStart() + comment("a") + bytes({0xFF, 0xC0, 0, 17}), 0, 0,
         "Incomplete JPEG image"},
        {"jpeg not", jpg, std::string(40, 'j'), 0, 0, "Not a JPEG image"},
        {"jpeg short", jpg, jpegStart().substr(0, 26), 0, 0, "jpg buffer is too small"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // The reader gets a pointer into c.data, which outlives it; unique_ptr takes over the
            // object the lambda made with new.
            std::unique_ptr<Impl> impl(c.reader(c.data));
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(impl->width(), c.width);
            EXPECT_EQ(impl->height(), c.height);
            Image image(*impl);
            EXPECT_EQ(image.width(), c.width);
        } catch (std::runtime_error const& e) {
            // A throw in a case that should measure ends the test here and prints the text, as
            // there is no expected text to compare.
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// The decision rests on the leading bytes, so headers without a picture behind them will do.
// Lengths are given where a header contains NUL, which would cut a plain literal short.
TEST(Image, OnlyRasterFormatsReachMagickWand) {
    struct Case {
        char const* what;
        std::string data;
        bool allowed;
    } cases[] = {
        {"webp", "RIFF" + little32(30) + "WEBPVP8L", true},
        {"bmp", bmp(2, 2), true},
        {"tiff little-endian", std::string("II*\0", 4) + little32(8), true},
        {"tiff big-endian", std::string("MM\0*", 4) + little32(8), true},
        {"ico", std::string("\0\0\1\0\1\0", 6), true},
        {"jpeg", jpegStart(), true},
        {"riff that is not webp", "RIFF" + little32(30) + "WAVEfmt ", false},
        {"svg", svg, false},
        {"xml", "<?xml version=\"1.0\"?><svg/>", false},
        {"postscript", "%!PS-Adobe-3.0\n", false},
        {"pdf", "%PDF-1.4\n", false},
        {"vector drawing", "viewbox 0 0 10 10\n", false},
        {"gif88a", "GIF88a" + bytes({1, 2, 3, 4}), false},
        {"empty", "", false},
    };
    for (auto const& c : cases) EXPECT_EQ(magickAllowed(c.data.data(), c.data.size()), c.allowed) << c.what;
}

// The type picks the reader and is matched with regard to case. Data that does not fit its type,
// like the 30 x characters called a GIF, measures 0 by 0 and does not throw.
TEST(Image, MimeTypeChoosesReader) {
    std::string gif = "GIF89a" + bytes({1, 2, 3, 4});
    struct Case {
        char const* type;
        std::string data;
        unsigned long width, height;
    } cases[] = {
        {"text/plain", gif, 0, 0},           // not examined at all
        {"image/gif", gif, 513, 1027},
        {"image/GIF", gif, 0, 0},            // an unknown rest goes to MagickWand, which cannot read ten bytes
        {"image/png", png(5, 6), 5, 6},
        {"image/jpeg", jpegStart() + jpegFrame(10, 20), 20, 10},
        {"image/jpg", jpegStart() + jpegFrame(10, 20), 20, 10},
        {"image/svg+xml", svg, 0, 0},
        {"image/gif", std::string(30, 'x'), 0, 0},
    };
    for (auto const& c : cases) {
        Image image(c.data.data(), c.data.size(), c.type);
        EXPECT_EQ(image.width(), c.width) << c.type;
        EXPECT_EQ(image.height(), c.height) << c.type;
    }
}

TEST(Image, OtherFormatsThroughMagickWand) {
    if (!haveMagickWand()) POSTVANE_TOOL_MISSING("MagickWand is not installed");
    std::string picture = bmp(3, 2);
    EXPECT_EQ(Image(picture.data(), picture.size()).width(), 3u);
    EXPECT_EQ(Image(picture.data(), picture.size(), "image/bmp").height(), 2u);

    std::string wp = webp(5, 7);
    if (wp.empty()) POSTVANE_TOOL_MISSING("libwebp is not installed");
    Image viaType(wp.data(), wp.size(), "image/webp");
    EXPECT_EQ(viaType.width(), 5u);
    EXPECT_EQ(viaType.height(), 7u);
    Image viaData(wp.data(), wp.size());
    EXPECT_EQ(viaData.width(), 5u);
    EXPECT_EQ(viaData.height(), 7u);

    // a picture in text is refused whichever way it comes
    EXPECT_EQ(Image(svg.data(), svg.size()).width(), 0u);
    EXPECT_EQ(Image(svg.data(), svg.size(), "image/svg+xml").height(), 0u);
    // damaged raster data measures 0 by 0 without an exception
    std::string broken = bmp(3, 2).substr(0, 20);
    // Twenty bytes end in the middle of the width field, which lies at offsets 18 to 21.
    EXPECT_EQ(Image(broken.data(), broken.size(), "image/bmp").width(), 0u);
}

TEST(Image, FromFile) {
    Testing::TempDir dir;
    auto path = dir.file("picture.png");
    std::ofstream(path, std::ios::binary) << png(640, 480) << std::string(2000, '\0');
    Image image(path.c_str());
    EXPECT_EQ(image.width(), 640u);
    EXPECT_EQ(image.height(), 480u);

    Image missing(dir.file("missing.png").c_str());
    EXPECT_EQ(missing.width(), 0u);
    EXPECT_EQ(missing.height(), 0u);

    // the frame lies past the first 512 bytes: not found
    auto late = dir.file("late.jpg");
    // 20 bytes of start and 604 of comment segment put the frame at offset 624.
    std::ofstream(late, std::ios::binary) << jpegStart() << comment(std::string(600, 'c')) << jpegFrame(10, 20);
    EXPECT_EQ(Image(late.c_str()).width(), 0u);
}

// No name opens, so binding the first function throws in the constructor. rfind(text, 0) == 0
// tests for a prefix, because more text may follow it.
TEST(Image, MissingMagickWandNamesFirstFunction) {
    char const* names[] = {"libpostvane-no-such-wand.so", nullptr};
    try {
        Library library(names);
        FAIL();
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Method NewMagickWand not found ", 0), 0u) << e.what();
    }
}
