#pragma once
// Width and height of pictures: GIF, PNG and baseline JPEG headers are read here;
// other raster formats go to MagickWand, opened at run time. Nothing throws: a size
// that cannot be found is 0 by 0.
#include "dynamic/library.h"

namespace Tavolen::Image {

// A source of a size.
class Impl {
public:
    virtual ~Impl() = default;
    virtual unsigned long width() const = 0;
    virtual unsigned long height() const = 0;
};

class ImplEx : public Impl {
public:
    unsigned long width() const override { return width_; }
    unsigned long height() const override { return height_; }

protected:
    unsigned long width_ = 0;
    unsigned long height_ = 0;
};

// The readers throw std::runtime_error when the data is not theirs or is cut short.
class GifImage : public ImplEx {
public:
    GifImage(char const* data, unsigned long size);
};

class PngImage : public ImplEx {
public:
    PngImage(char const* data, unsigned long size);
};

class JpgImage : public ImplEx {
public:
    JpgImage(char const* data, unsigned long size);

private:
    unsigned int read8();
    unsigned int read16();
    void skip(unsigned long count);

    unsigned char const* cursor_;
    unsigned long left_;
};

// whether the data starts like a raster format that MagickWand may be given
bool magickAllowed(char const* data, unsigned long size);

// the file names under which MagickWand is sought, in order; null-terminated
extern char const* versions[];

// The functions of MagickWand that the measurement calls.
class Library {
    Dynamic::Library library_;

public:
    explicit Library(char const** names = versions);
    // releases what MagickWand holds for the process before the library closes
    virtual ~Library();

    // the process-wide binding, made on first use; throws when MagickWand or one of
    // its functions is missing (and tries again on the next call)
    static Library& instance();

    Dynamic::Function<void*()> newWand;
    Dynamic::Function<unsigned int(void*, void const*, std::size_t)> readImageBlob;
    Dynamic::Function<unsigned int(void*, char const*)> readImage;
    Dynamic::Function<void*(void*)> destroyWand;
    Dynamic::Function<std::size_t(void*)> imageWidth;
    Dynamic::Function<std::size_t(void*)> imageHeight;
    Dynamic::OptionalFunction<void()> terminus;
};

// A picture read by MagickWand. Only data that magickAllowed() accepts is handed on;
// anything else throws.
class Magick : public Impl {
public:
    Magick(char const* data, unsigned long size);
    Magick(Magick const&) = delete;
    Magick& operator=(Magick const&) = delete;
    ~Magick() override;

    unsigned long width() const override;
    unsigned long height() const override;

private:
    void* wand_ = nullptr;
};

class Image {
public:
    explicit Image(Impl const& impl) { assign(impl); }
    // tries GIF, PNG, JPEG and MagickWand in that order
    Image(void const* data, unsigned long size);
    // the same on the first 512 bytes of the file; 0 by 0 when it does not open
    explicit Image(char const* path);
    // the MIME type chooses: not "image/..." measures nothing; gif, png, jpg and jpeg
    // try their reader first; MagickWand is the fallback
    Image(void const* data, unsigned long size, char const* mimetype);
    virtual ~Image() = default;

    void assign(Impl const& impl) {
        width_ = impl.width();
        height_ = impl.height();
    }

    unsigned long width() const { return width_; }
    unsigned long height() const { return height_; }

private:
    void measure(char const* data, unsigned long size);
    bool tryMagick(char const* data, unsigned long size);

    unsigned long width_ = 0;
    unsigned long height_ = 0;
};

} // namespace Tavolen::Image
