#include "responsive/content/containerloader.h"
#include <utility>

namespace Tavolen::Responsive {

void ContainerLoader::prepare(MessageParts& mime) const {
    if (inner_) inner_->prepare(mime);
}

void ContainerLoader::outerrow(Html::Dom::Element& parent) const {
    if (inner_) inner_->outerrow(parent);
}

void ContainerLoader::row(Html::Dom::Element& table) const {
    if (inner_) inner_->row(table);
}

void ContainerLoader::cell(Html::Dom::Element& parent, std::size_t width) const {
    if (inner_) inner_->cell(parent, width);
}

void ContainerLoader::load(std::shared_ptr<Container const> container, Resources* resources) {
    loaded_ = std::move(container);
    if (ready_) {
        // taken out first: running it may drop the last reference to this generator
        Ready ready = std::move(ready_);
        ready_ = nullptr;
        auto keep = shared_from_this();
        ready(loaded_);
    }
    if (rendering_) inner_ = loaded_->prepare(resources, flags_);
}

void ContainerLoader::whenLoaded(Ready ready) {
    if (loaded_) return ready(loaded_);
    ready_ = std::move(ready);
}

} // namespace Tavolen::Responsive
