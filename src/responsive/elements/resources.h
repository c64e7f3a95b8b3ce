#pragma once
// How a rendering fetches what a document refers to: files and the sizes of pictures.
// Every operation answers its callback exactly once, on the thread of the event loop
// behind the resources, possibly before it returns.
#include <cstddef>
#include <functional>
#include <memory>

namespace Tavolen::Responsive {

class Image;

// A fetched file; immutable, so it may be handed to several callbacks at once.
class Resource {
public:
    virtual ~Resource() = default;
    // a file name, possibly empty
    virtual char const* name() const = 0;
    virtual char const* data() const = 0;
    // the MIME type without parameters; may be null
    virtual char const* type() const = 0;
    virtual std::size_t size() const = 0;
};

// The natural size of a picture; 0 by 0 when unknown.
class Dimension {
public:
    Dimension() = default;
    Dimension(std::size_t width, std::size_t height) : width(width), height(height) {}
    virtual ~Dimension() = default;
    std::size_t width = 0;
    std::size_t height = 0;
};

class Resources {
public:
    // an empty pointer when the resource could not be fetched
    using ResourceCallback = std::function<void(std::shared_ptr<Resource const> const&)>;
    using DimensionCallback = std::function<void(Dimension const&)>;

    virtual ~Resources() = default;
    // the address normalised as a URL (as given when it is none), then get
    virtual void raw(char const* url, ResourceCallback const& callback);
    virtual void get(char const* url, ResourceCallback const& callback) = 0;
    // raw of the image's "src"
    virtual void image(Image const& image, ResourceCallback const& callback);
    // the picture's size: fetched with image and measured here, every time; 0 by 0 when
    // it cannot be fetched or measured
    virtual void dimension(Image const& image, DimensionCallback const& callback);
    // ends the caller's own use of the resources
    virtual void run() {}
};

} // namespace Tavolen::Responsive
