#pragma once
// The generator of an element that becomes a container of fetched blocks (feeds and
// imports): it waits for the fetch, keeps the container, tells one waiting party (the
// expansion) and, in a rendering, hands all HTML and MIME work to the container's own
// generator. Until the container has arrived, or after its fetch failed, it writes
// nothing and adds nothing to the message.
#include <functional>
#include <memory>
#include "responsive/blocks/container.h"
#include "responsive/elements/generator.h"
#include "responsive/elements/resources.h"

namespace Tavolen::Responsive {

class ContainerLoader : public Generator, public std::enable_shared_from_this<ContainerLoader> {
public:
    using Ready = std::function<void(std::shared_ptr<Container const> const&)>;

    ContainerLoader(unsigned flags, bool rendering) : flags_(flags), rendering_(rendering) {}

    void prepare(MessageParts& mime) const override;
    void outerrow(Html::Dom::Element& parent) const override;
    void row(Html::Dom::Element& table) const override;
    void cell(Html::Dom::Element& parent, std::size_t width) const override;

    // Keeps the container, calls the waiting party (once) and, when made for a
    // rendering, prepares the container with the resources and the flags.
    void load(std::shared_ptr<Container const> container, Resources* resources);
    // the callback now when the container is there, else when it arrives
    void whenLoaded(Ready ready);
    // nobody waits any more (a failed fetch: the waiting party would keep this alive)
    void abandon() { ready_ = nullptr; }

    unsigned flags() const { return flags_; }
    bool rendering() const { return rendering_; }
    std::shared_ptr<Container const> const& loaded() const { return loaded_; }
    std::shared_ptr<Generator const> const& inner() const { return inner_; }

private:
    unsigned flags_;
    bool rendering_;
    std::shared_ptr<Container const> loaded_;
    std::shared_ptr<Generator const> inner_;
    Ready ready_;
};

} // namespace Tavolen::Responsive
