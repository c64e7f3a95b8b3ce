#pragma once
// An img element of an HTML tree as an image for image modifiers.
#include "responsive/elements/modifier.h"

namespace Tavolen::Responsive {

namespace HyperText {
class NodeWrapper;
}

class DomImage : public ImageImpl {
public:
    explicit DomImage(HyperText::NodeWrapper& node) : node_(node) {}

    char const* attribute(char const* name) const override;
    void attribute(char const* name, char const* value) override;
    // removes the attribute on both trees
    void removeAttribute(char const* name) override;

    bool changed() const { return changed_; }

private:
    HyperText::NodeWrapper& node_;
    bool changed_ = false;
};

} // namespace Tavolen::Responsive
