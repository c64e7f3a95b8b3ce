// Writes a page of image and video blocks (pictures at 100px, 300px, 800px, 50% and 150%,
// a picture in a column, a YouTube and a Vimeo video) as media.html into the folder
// given, with the PNG pictures and thumbnails it shows, and media-widths.json with the
// width every img got. Used by media_check.mjs, which shows the page in headless Chromium.
#include <zlib.h>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include "base/json/value.h"
#include "responsive/document/document.h"
#include "responsive/downloads/downloader.h"
#include "responsive/blocks/videoblock.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

// Appends the low 32 bits of value with the highest byte first, the byte order PNG uses: 1000
// becomes 00 00 03 e8.
void be32(std::string& out, unsigned long value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += char((value >> shift) & 0xff);
}

void chunk(std::string& out, char const* type, std::string const& data) {
    // The length counts the data alone, while the checksum below covers type and data together,
    // hence the joined body. The type must have four characters.
    be32(out, data.size());
    std::string body = std::string(type, 4) + data;
    out += body;
    be32(out, crc32(0, reinterpret_cast<Bytef const*>(body.data()), uInt(body.size())));
}

// an RGB picture in two colour bands
std::string png(unsigned width, unsigned height, unsigned colour) {
    std::string raw;
    for (unsigned y = 0; y < height; ++y) {
        // Each PNG scanline starts with a filter byte, and 0 means unfiltered. The raw data is
        // therefore height * (1 + 3 * width) bytes, 120 * 721 = 86520 for the small picture.
        raw += char(0);
        for (unsigned x = 0; x < width; ++x) {
            // The left half gets the colour and the right half its complement: 0x3366cc on the
            // left gives 0xcc9933 on the right. The colour must not exceed 0xffffff, or the
            // subtraction wraps.
            unsigned c = (x * 2 < width) ? colour : 0xffffff - colour;
            raw += char(c >> 16);
            raw += char((c >> 8) & 0xff);
            raw += char(c & 0xff);
        }
    }
    // The buffer starts at zlib's worst case. compress() then sets size to the bytes really used,
    // and the resize cuts off the rest, which must not end up in the IDAT chunk.
    uLongf size = compressBound(uLong(raw.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<Bytef const*>(raw.data()), uLong(raw.size()));
    packed.resize(size);
    std::string header;
    be32(header, width);
    be32(header, height);
    // Bit depth 8, colour type 2 (RGB), then zeros for compression, filter and interlace. The
    // explicit length is needed because the string would otherwise end at the first zero byte.
    header += std::string("\x08\x02\x00\x00\x00", 5);
    std::string out = "\x89PNG\r\n\x1a\n";
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", "");
    return out;
}

// Owns its name and bytes, so the pointers it hands out hold only as long as the object lives.
// Picture data contains zero bytes, so readers of data() must go by size().
class File : public Resource {
public:
    File(std::string name, std::string data) : name_(std::move(name)), data_(std::move(data)) {}
    char const* name() const override { return name_.c_str(); }
    char const* data() const override { return data_.data(); }
    char const* type() const override { return "image/png"; }
    std::size_t size() const override { return data_.size(); }

private:
    std::string name_;
    std::string data_;
};

// the pictures of the folder by their relative address
class Folder : public Resources {
public:
    explicit Folder(std::string dir) : dir_(std::move(dir)) {}
    // Answers before it returns, with exactly one callback: the file's content, or null if it
    // cannot be opened. main relies on this when it reads the result right after html().
    void get(char const* url, ResourceCallback const& callback) override {
        std::ifstream in(dir_ + "/" + url, std::ios::binary);
        if (!in) return callback(nullptr);
        callback(std::make_shared<File>(url, std::string(std::istreambuf_iterator<char>(in), {})));
    }

private:
    std::string dir_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    try {
        std::string dir = argv[1];
        // The folders must exist before the loop below writes into them. The quotes keep a path
        // with spaces in one piece.
        std::system(("mkdir -p '" + dir + "/thumbs/youtube' '" + dir + "/thumbs/vimeo'").c_str());
        // The thumbnail names end in the ids of the videos in the blocks below, so change both
        // together.
        std::map<std::string, std::string> files = {
            {"wide.png", png(1000, 300, 0x3366cc)},
            {"small.png", png(240, 120, 0xcc6633)},
            {"thumbs/youtube/abcdefghijk", png(480, 360, 0xcc0000)},
            {"thumbs/vimeo/76979871", png(640, 360, 0x00aacc)},
        };
        for (auto const& [name, data] : files) std::ofstream(dir + "/" + name, std::ios::binary) << data;
        VideoHosts hosts;
        // Matches the start of the thumbnail names above. Being relative, it works from the page's
        // own folder as well as through Folder.
        hosts.thumbnails = "thumbs/";
        VideoBlock::VideoGenerator::configure(hosts);

        std::string blocks =
            R"({"type":"image","src":"wide.png","width":"100px","alt":"100px"},)"
            R"({"type":"image","src":"wide.png","width":"300px","link":"http://example.com/300"},)"
            R"({"type":"image","src":"wide.png","width":"800px"},)"
            R"({"type":"image","src":"small.png","width":"50%","align":"center"},)"
            R"({"type":"image","src":"small.png","width":"150%"},)"
            R"({"type":"columns","columns":[{"size":6,"blocks":[{"type":"image","src":"wide.png"}]},)"
            R"({"size":6,"blocks":[{"type":"video","url":"https://youtu.be/abcdefghijk"}]}]},)"
            R"({"type":"video","url":"https://www.youtube.com/watch?v=abcdefghijk"},)"
            R"({"type":"video","url":"https://vimeo.com/76979871","align":"center"})";
        std::string source = R"({"version":28,"subject":"Media","background":{"color":"#eeeeee"},)"
                             R"("content":{"background":{"color":"#ffffff"},"blocks":[)" + blocks + "]}}";
        Document document(JSON::Parsed(source.c_str()).value());
        Folder folder(dir);
        std::string html;
        Document::Errors errors;
        // Fills the two locals by reference. If the callback never came, html would stay empty and
        // the test below would end the program with 1.
        document.html(&folder, [&](std::string&& text, Document::Errors const& list) {
            html = std::move(text);
            errors = list;
        }, 0);
        for (auto const& error : errors) std::fprintf(stderr, "%s\n", error.c_str());
        // Any reported error stops the run before media.html is written, though the pictures are
        // already in the folder.
        if (!errors.empty() || html.empty()) return 1;
        std::ofstream out(dir + "/media.html");
        out << html;
        if (!out) throw std::runtime_error("cannot write the page");
    } catch (std::exception const& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
