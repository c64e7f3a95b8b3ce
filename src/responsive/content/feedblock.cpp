#include "responsive/content/feedblock.h"
#include <stdexcept>
#include "responsive/html/entity.h"
#include "responsive/content/rss.h"
#include "template/template.h"

namespace Tavolen::Responsive {

namespace {

JSON::Value member(JSON::Value const& json, char const* name) {
    return json.type() == fjson_type_object ? json.get(name) : JSON::Value();
}

// a settings object to start a block from: its own copy (an empty object for anything
// else)
JSON::Value settings(JSON::Value const& json) {
    return json.type() == fjson_type_object ? json.clone(true) : JSON::Value(fjson_type_object);
}

std::vector<std::string> order(JSON::Value const& blocks) {
    if (blocks.size() == 0) return {"heading", "image", "html"};
    std::vector<std::string> names;
    if (blocks.type() != fjson_type_array) return names;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        JSON::Value entry = blocks.get(static_cast<int>(i));
        if (entry.type() == fjson_type_string) names.push_back(entry.str());
    }
    return names;
}

} // namespace

std::string literalTemplate(std::string const& text) {
    // every brace that could open a tag becomes the tag that prints a brace
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (c == '{') result += "{ldelim}";
        else result += c;
    }
    return result;
}

FeedBlock::ReadOnly::ReadOnly(Version const& version, JSON::Value const& json)
    : url(version, member(json, json.type() == fjson_type_object && json.contains("url") ? "url" : "source")),
      blocks(order(member(json, "blocks"))), separator(member(json, "separator")), heading(member(json, "heading")),
      image(member(json, "image")), html(member(json, "html")) {}

FeedBlock::FeedBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json)
    : Element(context, json), feed_(std::make_shared<ReadOnly const>(context->version(), json)) {}

Element::Pointer FeedBlock::make(std::shared_ptr<Context const> const& context, JSON::Value const& json) {
    return std::make_shared<FeedBlock const>(context, json);
}

Element::Pointer FeedBlock::personalize(Quillet::Data const* data) const {
    return std::make_shared<FeedBlock const>(*this, data);
}

JSON::Value FeedBlock::describe(RSS::Document const& feed, bool literal) const {
    auto text = [literal](std::string const& value) { return JSON::Value(literal ? literalTemplate(value) : value); };
    JSON::Value description(fjson_type_object);
    description.set("type", JSON::Value("container"));
    if (feed.items.empty()) return description;

    JSON::Value separator = settings(feed_->separator);
    separator.set("type", JSON::Value("separator"));
    JSON::Value blocks(fjson_type_array);
    for (std::size_t i = 0; i < feed.items.size(); ++i) {
        RSS::Item const& item = feed.items[i];
        // the feed writes "&" in a link as "&amp;": decoded like the title
        std::string link = Html::Entity::decode(item.link);

        JSON::Value heading = settings(feed_->heading);
        if (!heading.contains("size")) heading.set("size", JSON::Value(3));
        heading.set("type", JSON::Value("heading"));
        heading.set("content", text(Html::Entity::decode(item.title)));
        heading.set("link", text(link));

        JSON::Value image;
        if (!item.image.type.empty() && !item.image.url.empty()) {
            image = settings(feed_->image);
            image.set("type", JSON::Value("image"));
            image.set("src", text(item.image.url));
            image.set("link", text(link));
        }

        JSON::Value html;
        if (!item.description.empty()) {
            html = settings(feed_->html);
            html.set("type", JSON::Value("html"));
            html.set("content", text(Html::Entity::decode(item.description)));
        }

        for (auto const& name : feed_->blocks) {
            if (name == "heading") blocks.append(heading.clone(true));
            else if (name == "image" && image.type() != fjson_type_null) blocks.append(image.clone(true));
            else if (name == "html" && html.type() != fjson_type_null) blocks.append(html.clone(true));
            else blocks.append(JSON::Value());
        }
        if (i + 1 < feed.items.size()) blocks.append(separator.clone(true));
    }
    description.set("blocks", blocks);
    return description;
}

void FeedBlock::FeedGenerator::start(std::shared_ptr<FeedBlock const> const& block, Resources* resources) {
    bool lenient = flags() & Flags::lenient;
    std::string url = block->feed().url.process(block->data(), lenient);
    auto self = std::static_pointer_cast<FeedGenerator>(shared_from_this());
    resources->raw(url.c_str(), [self, block, resources, url](std::shared_ptr<Resource const> const& resource) {
        if (!resource) {
            self->abandon();
            throw std::runtime_error("Feed: Unable to retrieve feed " + url);
        }
        RSS::Document feed(resource->data(), resource->size());
        // the feed's texts run as templates only when the blocks are personalised with
        // data: now (a personalised block) or later (an expanded document)
        bool literal = block->data() || !self->rendering();
        auto container = std::make_shared<Container const>(block->shared().context, block->describe(feed, literal));
        auto personalised = std::static_pointer_cast<Container const>(container->personalize(block->data()));
        self->load(personalised, resources);
    });
}

std::shared_ptr<Generator const> FeedBlock::prepare(Resources* resources, unsigned flags) const {
    auto generator = std::make_shared<FeedGenerator>(flags, true);
    generator->start(std::static_pointer_cast<FeedBlock const>(shared_from_this()), resources);
    return generator;
}

void FeedBlock::expand(Resources* resources, ExpandCallback const& callback) const {
    if (!data()) {
        bool compiled = feed_->url.compile(true);
        if (!compiled || feed_->url.shared()->personalized()) return callback(shared_from_this());
    }
    auto generator = std::make_shared<FeedGenerator>(0, false);
    // set before the fetch starts, so that the expansion goes on inside the fetch's
    // callback, whose errors the resources collect
    generator->whenLoaded([generator, resources, callback](std::shared_ptr<Container const> const& container) {
        container->expand(resources, callback);
    });
    try {
        generator->start(std::static_pointer_cast<FeedBlock const>(shared_from_this()), resources);
    } catch (...) {
        generator->abandon();
        throw;
    }
}

} // namespace Tavolen::Responsive
