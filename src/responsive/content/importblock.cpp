#include "responsive/content/importblock.h"
#include <stdexcept>
#include "responsive/blocks/container.h"
#include "template/template.h"

namespace Tavolen::Responsive {

namespace {

JSON::Value member(JSON::Value const& json, char const* name) {
    return json.type() == fjson_type_object ? json.get(name) : JSON::Value();
}

// The resources of the blocks of an imported list: every request goes to the rendering's
// resources; the depth tells nested imports how deep they stand. A request in flight
// keeps this object alive, so blocks that fetch from their callbacks may use it later.
class NestedResources : public Resources, public std::enable_shared_from_this<NestedResources> {
public:
    NestedResources(Resources* resources, unsigned depth, std::shared_ptr<Resources> parent)
        : resources_(resources), depth_(depth), parent_(std::move(parent)) {}

    void raw(char const* url, ResourceCallback const& callback) override {
        resources_->raw(url, hold(callback));
    }
    void get(char const* url, ResourceCallback const& callback) override { resources_->get(url, hold(callback)); }
    void image(Image const& image, ResourceCallback const& callback) override {
        resources_->image(image, hold(callback));
    }
    void dimension(Image const& image, DimensionCallback const& callback) override {
        auto self = shared_from_this();
        resources_->dimension(image, [self, callback](Dimension const& size) { callback(size); });
    }
    // the rendering's own run is not this list's to end
    void run() override {}

    unsigned depth() const { return depth_; }

private:
    ResourceCallback hold(ResourceCallback const& callback) {
        auto self = shared_from_this();
        return [self, callback](std::shared_ptr<Resource const> const& resource) { callback(resource); };
    }

    Resources* resources_;
    unsigned depth_;
    // the list around this one stays as long as this one
    std::shared_ptr<Resources> parent_;
};

} // namespace

ImportBlock::ReadOnly::ReadOnly(Version const& version, JSON::Value const& json)
    : url(version, member(json, json.type() == fjson_type_object && json.contains("url") ? "url" : "source")) {}

ImportBlock::ImportBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json)
    : Element(context, json), import_(std::make_shared<ReadOnly const>(context->version(), json)) {}

Element::Pointer ImportBlock::make(std::shared_ptr<Context const> const& context, JSON::Value const& json) {
    return std::make_shared<ImportBlock const>(context, json);
}

Element::Pointer ImportBlock::personalize(Quillet::Data const* data) const {
    return std::make_shared<ImportBlock const>(*this, data);
}

void ImportBlock::ImportGenerator::start(std::shared_ptr<ImportBlock const> const& block, Resources* resources) {
    auto* outer = dynamic_cast<NestedResources*>(resources);
    unsigned depth = outer ? outer->depth() : 0;
    if (depth >= maxDepth) throw std::runtime_error("Import: nesting too deep");
    // the imported blocks fetch through resources that know their depth
    std::shared_ptr<Resources> parent;
    if (outer) parent = outer->shared_from_this();
    nested_ = std::make_shared<NestedResources>(resources, depth + 1, parent);

    bool lenient = flags() & Flags::lenient;
    std::string url = block->imported().url.process(block->data(), lenient);
    auto self = std::static_pointer_cast<ImportGenerator>(shared_from_this());
    resources->raw(url.c_str(), [self, block, url](std::shared_ptr<Resource const> const& resource) {
        if (!resource) {
            self->abandon();
            throw std::runtime_error("Import: Unable to retrieve json " + url);
        }
        // a copy ends with a NUL: the parser reads a length of 0 as "up to the NUL"
        std::string text(resource->data() ? resource->data() : "", resource->data() ? resource->size() : 0);
        JSON::Value blocks = text.empty() ? JSON::Value() : JSON::parse(text.c_str(), text.size());
        if (blocks.size() == 0) {
            self->abandon();
            throw std::runtime_error("Import: Failed to parse the incoming json");
        }
        JSON::Value description(fjson_type_object);
        description.set("type", JSON::Value("container"));
        description.set("blocks", blocks);
        auto container = std::make_shared<Container const>(block->shared().context, description);
        auto personalised = std::static_pointer_cast<Container const>(container->personalize(block->data()));
        self->load(personalised, self->nested_.get());
    });
}

std::shared_ptr<Generator const> ImportBlock::prepare(Resources* resources, unsigned flags) const {
    auto generator = std::make_shared<ImportGenerator>(flags, true);
    generator->start(std::static_pointer_cast<ImportBlock const>(shared_from_this()), resources);
    return generator;
}

void ImportBlock::expand(Resources* resources, ExpandCallback const& callback) const {
    if (!data()) {
        bool compiled = import_->url.compile(true);
        if (!compiled || import_->url.shared()->personalized()) return callback(shared_from_this());
    }
    auto generator = std::make_shared<ImportGenerator>(Flags::web, false);
    // set before the fetch starts, so that the expansion goes on inside the fetch's
    // callback, whose errors the resources collect
    generator->whenLoaded([generator, callback](std::shared_ptr<Container const> const& container) {
        // the imported blocks expand through the resources that know their depth
        container->expand(generator->nested(), callback);
    });
    try {
        generator->start(std::static_pointer_cast<ImportBlock const>(shared_from_this()), resources);
    } catch (...) {
        generator->abandon();
        throw;
    }
}

} // namespace Tavolen::Responsive
