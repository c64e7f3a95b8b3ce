/*
 * Builds every fetch on the pure virtual get: dimension goes through image, image through raw, and
 * raw normalises the address before calling get. A subclass that overrides one of these steps
 * therefore changes the ones that call it. Pictures are measured in the callback, once the fetch
 * has answered.
 */
#include "responsive/elements/resources.h"
#include <cstring>
#include <stdexcept>
#include <string>
#include "dynamic/image.h"
#include "responsive/elements/modifier.h"
#include "responsive/html/url.h"

namespace Tavolen::Responsive {

void Resources::raw(char const* url, ResourceCallback const& callback) {
    std::string address = url ? url : "";
    try {
        address = Html::Url(address).str();
    } catch (std::runtime_error const&) {
        // not a URL: asked for as given
    }
    get(address.c_str(), callback);
}

void Resources::image(Image const& image, ResourceCallback const& callback) {
    char const* source = image.attribute("src");
    raw(source ? source : "", callback);
}

void Resources::dimension(Image const& picture, DimensionCallback const& callback) {
    // The callback is captured by copy, since the answer may come after dimension has returned and
    // the caller's reference is gone.
    image(picture, [callback](std::shared_ptr<Resource const> const& resource) {
        Dimension size;
        if (resource) {
            try {
                // without a type every reader is tried
                Tavolen::Image::Image measured =
                    resource->type() ? Tavolen::Image::Image(resource->data(), resource->size(), resource->type())
                                     : Tavolen::Image::Image(resource->data(), resource->size());
                size = Dimension(measured.width(), measured.height());
            } catch (...) {
                size = Dimension();
            }
        }
        // Stands outside the try, so an exception from the callback itself is not swallowed as a
        // failed measurement.
        callback(size);
    });
}

} // namespace Tavolen::Responsive
