#include "responsive/social/sociallink.h"
#include "responsive/elements/linkcontainer.h"
#include "responsive/social/platform.h"
#include "responsive/elements/variables.h"

namespace Tavolen::Responsive {

namespace {

bool isObject(JSON::Value const& value) { return value.type() == fjson_type_object; }

} // namespace

// --- SocialLink

SocialLink::SocialLink(SocialLink const& source, Quillet::Data const* data)
    : LinkImpl(source), platform_(source.platform_), url_(source.url_), attributes_(source.attributes_.clone(true)),
      data_(data), overridden_(source.overridden_) {}

char const* SocialLink::url() const {
    if (!overridden_) url_ = compute();
    return url_.c_str();
}

void SocialLink::url(char const* url) {
    url_ = url ? url : "";
    overridden_ = true;
}

char const* SocialLink::attribute(char const* name) const {
    if (!isObject(attributes_) || !name || !attributes_.contains(name)) return nullptr;
    // a string's text or another value's JSON text, both kept by the member's node,
    // which the attributes object keeps alive
    return attributes_.get(name).c_str();
}

void SocialLink::attribute(char const* name, char const* value) {
    if (!name) return;
    if (!isObject(attributes_)) attributes_ = JSON::Value(fjson_type_object);
    attributes_.set(name, value ? JSON::Value(value) : JSON::Value());
}

void SocialLink::removeAttribute(char const* name) {
    if (name && isObject(attributes_)) attributes_.unset(name);
}

void SocialLink::attributes(AttributeCallback const& callback) const {
    callback("href", url());
    if (!isObject(attributes_)) return;
    attributes_.members([&](char const* name, JSON::Value const& value) {
        if (value.type() == fjson_type_string) callback(name, value.c_str());
    });
}

// --- FollowLink

FollowLink::FollowLink(Platform::Base const* platform)
    : SocialLink(platform,
                 isObject(platform->attributes()) ? platform->attributes().clone(true) : JSON::Value(fjson_type_object),
                 nullptr) {}

std::string FollowLink::compute() const { return platform()->follow(data()); }

// --- ShareLink

namespace {

JSON::Value merged(JSON::Value const& container, JSON::Value const& platform) {
    if (!isObject(container)) return isObject(platform) ? platform.clone(true) : JSON::Value(fjson_type_object);
    JSON::Value out = container.clone(true);
    if (isObject(platform)) {
        platform.members([&](char const* name, JSON::Value const& value) { out.set(name, value.clone(true)); });
    }
    return out;
}

} // namespace

ShareLink::ShareLink(Platform::Base const* platform, LinkContainer const* links, Template const* text)
    : SocialLink(platform, merged(links->attributesValue(), platform->attributes()), nullptr), links_(links),
      text_(text) {}

std::string ShareLink::compute() const {
    std::string text = text_ ? text_->process(data(), true) : std::string();
    return platform()->share(*links_, text, data());
}

} // namespace Tavolen::Responsive
