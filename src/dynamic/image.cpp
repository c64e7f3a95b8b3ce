#include "dynamic/image.h"
#include <strings.h>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace Tavolen::Image {

namespace {

unsigned int byte(char const* data, unsigned long offset) {
    return static_cast<unsigned char>(data[offset]);
}

unsigned long little16(char const* data, unsigned long offset) {
    return byte(data, offset) | (byte(data, offset + 1) << 8);
}

unsigned long big32(char const* data, unsigned long offset) {
    return (static_cast<unsigned long>(byte(data, offset)) << 24) | (byte(data, offset + 1) << 16) |
           (byte(data, offset + 2) << 8) | byte(data, offset + 3);
}

bool startsWith(char const* data, unsigned long size, char const* prefix, unsigned long length) {
    return size >= length && std::memcmp(data, prefix, length) == 0;
}

constexpr char pngSignature[] = "\x89PNG\r\n\x1a\n";

} // namespace

GifImage::GifImage(char const* data, unsigned long size) {
    if (size < 10) throw std::runtime_error("gif buffer is too small");
    if (std::memcmp(data, "GIF87a", 6) != 0 && std::memcmp(data, "GIF89a", 6) != 0)
        throw std::runtime_error("not a gif image");
    width_ = little16(data, 6);
    height_ = little16(data, 8);
}

PngImage::PngImage(char const* data, unsigned long size) {
    if (size < 24) throw std::runtime_error("png buffer is too small");
    if (std::memcmp(data, pngSignature, 8) != 0) throw std::runtime_error("not a png image");
    if (strncasecmp(data + 12, "IHDR", 4) != 0) throw std::runtime_error("png header chunk missing");
    width_ = big32(data, 16);
    height_ = big32(data, 20);
}

unsigned int JpgImage::read8() {
    unsigned int value = *cursor_;
    skip(1);
    return value;
}

unsigned int JpgImage::read16() {
    unsigned int high = read8();
    return (high << 8) | read8();
}

void JpgImage::skip(unsigned long count) {
    cursor_ += count;
    left_ -= count;
}

JpgImage::JpgImage(char const* data, unsigned long size)
    : cursor_(reinterpret_cast<unsigned char const*>(data)), left_(size) {
    auto incomplete = [] { return std::runtime_error("Incomplete JPEG image"); };
    if (size <= 26) throw std::runtime_error("jpg buffer is too small");
    if (byte(data, 0) != 0xFF || byte(data, 1) != 0xD8) throw std::runtime_error("Not a JPEG image");
    skip(2);
    while (true) {
        unsigned int marker = read16();
        if (marker == 0xFFE0) {
            if (left_ <= 1) throw incomplete();
            unsigned long length = read16();
            if (left_ <= 4) throw incomplete();
            if (std::memcmp(cursor_, "JFIF\0", 5) != 0) throw std::runtime_error("Corrupted JPEG image");
            skip(5);
            if (length < 7 || length - 7 > left_) throw incomplete();
            skip(length - 7);
        } else if (marker == 0xFFC0) {
            if (left_ <= 2) throw incomplete();
            skip(3);
            if (left_ <= 1) throw incomplete();
            height_ = read16();
            if (left_ <= 1) throw incomplete();
            width_ = read16();
            return;
        } else if (marker == 0xFFD9) {
            throw std::runtime_error("Corrupted JPEG image: Missing SOF marker");
        } else {
            if (left_ <= 1) throw incomplete();
            unsigned long length = read16();
            if (length < 2 || length - 2 > left_) throw incomplete();
            skip(length - 2);
        }
        if (left_ <= 1) throw incomplete();
    }
}

bool magickAllowed(char const* data, unsigned long size) {
    // Raster formats only, recognised by their leading bytes. Formats that describe a
    // picture in text or as a program (SVG, MVG, PostScript, PDF, scripts and the like)
    // could make MagickWand read other files or run delegates, and never get through.
    return startsWith(data, size, "GIF87a", 6) || startsWith(data, size, "GIF89a", 6) ||
           startsWith(data, size, pngSignature, 8) ||
           startsWith(data, size, "\xFF\xD8\xFF", 3) ||                                    // JPEG
           (startsWith(data, size, "RIFF", 4) && size >= 12 && !std::memcmp(data + 8, "WEBP", 4)) ||
           startsWith(data, size, "BM", 2) ||                                              // BMP
           startsWith(data, size, "II*\0", 4) || startsWith(data, size, "MM\0*", 4) ||     // TIFF
           startsWith(data, size, "\0\0\1\0", 4);                                          // ICO
}

char const* versions[] = {
    "libMagickWand.so",
    "libMagickWand-6.Q16.so",
    "libMagickWand-6.Q16.so.6",
    "libMagickWand-6.Q16.so.6.0.0",
    "libMagickWand-6.Q16.so.3",
    "libMagickWand-6.Q16.so.3.0.0",
    "libMagickWand-6.Q16.so.2",
    "libMagickWand-6.Q16.so.2.0.0",
    "libMagickWand.so.5",
    "libMagickWand.so.5.0.0",
    "libMagickWand.so.4",
    "libMagickWand.so.4.0.1",
    "libMagickWand.so.4.0.0",
    nullptr,
};

Library::Library(char const** names)
    : library_(names),
      newWand(library_, "NewMagickWand"),
      readImageBlob(library_, "MagickReadImageBlob"),
      readImage(library_, "MagickReadImage"),
      destroyWand(library_, "DestroyMagickWand"),
      imageWidth(library_, "MagickGetImageWidth"),
      imageHeight(library_, "MagickGetImageHeight"),
      terminus(library_, "MagickWandTerminus") {}

Library::~Library() {
    if (terminus) terminus();
}

Library& Library::instance() {
    static Library library;
    return library;
}

Magick::Magick(char const* data, unsigned long size) {
    if (!magickAllowed(data, size)) throw std::runtime_error("not a raster image format");
    auto& magick = Library::instance();
    wand_ = magick.newWand();
    if (!wand_) throw std::runtime_error("NewMagickWand failed");
    // a wand that could not read the data answers 0 for both sizes
    magick.readImageBlob(wand_, data, size);
}

Magick::~Magick() {
    if (wand_) Library::instance().destroyWand(wand_);
}

unsigned long Magick::width() const {
    return Library::instance().imageWidth(wand_);
}

unsigned long Magick::height() const {
    return Library::instance().imageHeight(wand_);
}

bool Image::tryMagick(char const* data, unsigned long size) {
    try {
        assign(Magick(data, size));
        return true;
    } catch (...) {
        return false;
    }
}

void Image::measure(char const* data, unsigned long size) {
    try {
        assign(GifImage(data, size));
        return;
    } catch (...) {
    }
    try {
        assign(PngImage(data, size));
        return;
    } catch (...) {
    }
    try {
        assign(JpgImage(data, size));
        return;
    } catch (...) {
    }
    tryMagick(data, size);
}

Image::Image(void const* data, unsigned long size) {
    measure(static_cast<char const*>(data), size);
}

Image::Image(char const* path) {
    std::FILE* file = std::fopen(path, "r");
    if (!file) return;
    char buffer[512];
    std::size_t size = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    measure(buffer, size);
}

Image::Image(void const* data, unsigned long size, char const* mimetype) {
    auto bytes = static_cast<char const*>(data);
    if (std::strncmp(mimetype, "image/", 6) != 0) return;
    char const* rest = mimetype + 6;
    try {
        if (std::strcmp(rest, "gif") == 0) {
            assign(GifImage(bytes, size));
            return;
        }
        if (std::strcmp(rest, "png") == 0) {
            assign(PngImage(bytes, size));
            return;
        }
        if (std::strcmp(rest, "jpg") == 0 || std::strcmp(rest, "jpeg") == 0) {
            assign(JpgImage(bytes, size));
            return;
        }
    } catch (...) {
    }
    tryMagick(bytes, size);
}

} // namespace Tavolen::Image
