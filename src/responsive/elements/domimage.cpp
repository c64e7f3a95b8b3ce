/*
 * Passes attribute calls to the wrapped node; either edit marks the image changed, even when the
 * value stays the same.
 */
#include "responsive/elements/domimage.h"
#include "responsive/html/hypertext.h"

namespace Tavolen::Responsive {

char const* DomImage::attribute(char const* name) const { return node_.attribute(name); }

void DomImage::attribute(char const* name, char const* value) {
    // The cast selects the node's const overload of the setter.
    static_cast<HyperText::NodeWrapper const&>(node_).attribute(name, value);
    changed_ = true;
}

void DomImage::removeAttribute(char const* name) {
    node_.removeAttribute(name);
    changed_ = true;
}

} // namespace Tavolen::Responsive
