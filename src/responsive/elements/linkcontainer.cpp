#include "responsive/elements/linkcontainer.h"
#include "responsive/html/dom.h"
#include "responsive/elements/linksettings.h"
#include "responsive/elements/styling.h"
#include "responsive/html/url.h"

namespace Tavolen::Responsive {

namespace {

bool isNull(JSON::Value const& value) { return value.type() == fjson_type_null; }

JSON::Value member(JSON::Value const& json, char const* name) {
    return json.type() == fjson_type_object ? json.get(name) : JSON::Value();
}

JSON::Value address(JSON::Value const& json) {
    if (json.type() != fjson_type_object) return json;
    return json.contains("url") ? json.get("url") : json.get("href");
}

} // namespace

// --- ReadOnly and Link

void LinkContainer::ReadOnly::css(Html::Dom::Element& anchor) const {
    if (json.type() != fjson_type_object) return;
    json.members([&](char const* name, JSON::Value const& value) {
        if (!isNull(value)) anchor.css(name, text(value));
    });
}

std::string LinkContainer::Link::url(Quillet::Data const* data) const {
    std::string personalised = url_.process(data, true);
    if (params_.size() == 0) return personalised;
    try {
        Html::Url parsed(personalised);
        bool complete = true;
        if (params_.type() == fjson_type_object) {
            params_.members([&](char const* name, JSON::Value const& value) {
                if (isNull(value)) return;
                // every variable of the name goes; the new one comes last
                parsed.vars.remove(name);
                if (!parsed.vars.add(std::string(name), text(value))) complete = false;
            });
        }
        if (!complete) return personalised;
        return parsed.str();
    } catch (...) {
        // no absolute http(s) address (mailto:, relative, malformed): as personalised
        return personalised;
    }
}

bool LinkContainer::Link::valid(Quillet::Data const* data) const { return !url_.process(data, true).empty(); }

// --- LinkContainer

LinkContainer::LinkContainer(Version const& version, JSON::Value const& json, Quillet::Data const* data)
    : readOnly_(std::make_shared<ReadOnly const>(version, member(json, "css"))),
      title_(std::make_shared<Template const>(version, member(json, "title"))),
      link_(std::make_shared<Link const>(Template(version, address(json)), member(json, "params"))),
      attributes_(member(json, "attributes")), data_(data) {}

LinkContainer::LinkContainer(LinkContainer const& source, Quillet::Data const* data)
    : readOnly_(source.readOnly_), title_(source.title_), link_(source.link_), attributes_(source.attributes_),
      data_(data) {}

LinkContainer::LinkContainer(LinkContainer const& source)
    : readOnly_(source.readOnly_), title_(source.title_), link_(source.link_),
      attributes_(source.attributes_.clone(true)), data_(source.data_) {}

std::shared_ptr<LinkContainer> LinkContainer::modifiable(LinkContainer const& source) {
    return std::shared_ptr<LinkContainer>(new LinkContainer(source));
}

JSON::Value LinkContainer::json() const {
    NonEmpty out;
    out.set("url", link_->url(data_));
    JSON::Value params = link_->params();
    if (!isNull(params) && params.size() != 0) out.set("params", params);
    out.set("title", title_->process(data_, true));
    if (attributes_.type() == fjson_type_object && attributes_.size() != 0) out.set("attributes", attributes_);
    // the anchor's CSS goes back too, or a document written back would lose it
    JSON::Value const& css = readOnly_->json;
    if (css.type() == fjson_type_object && css.size() != 0) out.set("css", css);
    return out.json();
}

void LinkContainer::attributes(Html::Dom::Element& anchor) const {
    if (attributes_.type() == fjson_type_object) {
        attributes_.members([&](char const* name, JSON::Value const& value) {
            if (!isNull(value)) anchor.attribute(name, text(value).c_str());
        });
    }
    anchor.attribute("href", link_->url(data_).c_str());
    anchor.attribute("title", title_->process(data_, true).c_str());
}

char const* LinkContainer::keep(std::string text, std::string const*& last) const {
    if (!last || *last != text) {
        texts_.push_back(std::move(text));
        last = &texts_.back();
    }
    return last->c_str();
}

char const* LinkContainer::attribute(char const* name) const {
    std::string key(name ? name : "");
    if (key == "href") return keep(link_->url(data_), lastHref_);
    if (key == "title") return keep(title_->process(data_, true), lastTitle_);
    JSON::Value value = member(attributes_, name);
    if (isNull(value)) return nullptr;
    // a string's text or another value's JSON text, both owned by the node itself,
    // which the attributes object keeps alive
    return value.c_str();
}

void LinkContainer::attribute(char const* name, char const* value) {
    std::string key(name ? name : "");
    Version const& version = readOnly_->version;
    if (key == "href") {
        link_ = std::make_shared<Link const>(Template(value ? value : "", version.syntax()), JSON::Value());
    } else if (key == "title") {
        title_ = std::make_shared<Template const>(value ? value : "", version.syntax());
    } else {
        if (attributes_.type() != fjson_type_object) attributes_ = JSON::Value(fjson_type_object);
        attributes_.set(name, value ? JSON::Value(value) : JSON::Value());
    }
}

void LinkContainer::remove(char const* name) {
    std::string key(name ? name : "");
    Version const& version = readOnly_->version;
    if (key == "href") link_ = std::make_shared<Link const>(Template("", version.syntax()), JSON::Value());
    else if (key == "title") title_ = std::make_shared<Template const>("", version.syntax());
    if (attributes_.type() == fjson_type_object) attributes_.unset(name);
}

bool LinkContainer::compile(bool lenient) const {
    bool url = link_->source().compile(lenient);
    bool title = title_->compile(lenient);
    return url && title;
}

std::shared_ptr<LinkContainer const> LinkContainer::offer(std::shared_ptr<LinkContainer const> const& container,
                                                          LinkModifier& modifier, char const* label,
                                                          LinkSettings const* rules) {
    if (!container) return {};
    ContainerLink view(container);
    Responsive::Link link(&view, label);
    if (!link) return {};
    modifier.replaceLink(link);
    if (rules && !rules->empty()) rules->replaceLink(link);
    return view.modified();
}

// --- ContainerLink

std::shared_ptr<LinkContainer> const& ContainerLink::modify() {
    if (!private_) {
        private_ = LinkContainer::modifiable(*current_);
        current_ = private_.get();
    }
    return private_;
}

void ContainerLink::attributes(AttributeCallback const& callback) const {
    std::string href = current_->link().url(current_->data());
    callback("href", href.c_str());
    std::string title = current_->title().process(current_->data(), true);
    callback("title", title.c_str());
    JSON::Value const& attributes = current_->attributesValue();
    if (attributes.type() != fjson_type_object) return;
    attributes.members([&](char const* name, JSON::Value const& value) {
        if (value.type() == fjson_type_string) callback(name, value.c_str());
    });
}

} // namespace Tavolen::Responsive
