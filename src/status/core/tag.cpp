#include "status/core/tag.h"
#include <utility>
#include "amqp/fields/array.h"

namespace Status {

namespace {
// the text of a tag whose value has none (JSON null, a moved-from tag)
char const* const nullText = "null";
} // namespace

Tag::Tag(Tavolen::JSON::Value const& json) : json_(json.clone(true)) { take(); }

Tag::Tag(char const* data, std::size_t size) : json_(data, size) { take(); }

Tag::Tag(Tag&& that) noexcept : json_(std::move(that.json_)), text_(that.text_) { that.text_ = nullText; }

Tag& Tag::operator=(Tag const& that) {
    if (this != &that) {
        json_ = that.json_.clone(true);
        take();
    }
    return *this;
}

Tag& Tag::operator=(Tag&& that) noexcept {
    if (this != &that) {
        json_ = std::move(that.json_);
        text_ = that.text_;
        that.text_ = nullText;
    }
    return *this;
}

void Tag::take() {
    char const* text = json_.c_str();
    text_ = text ? text : nullText;
}

Tags::Tags(Tavolen::JSON::Value const& array) {
    if (array.type() != fjson_type_array) return;
    std::size_t count = array.size();
    tags_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Tavolen::JSON::Value element = array.get(static_cast<int>(i));
        if (element.type() == fjson_type_string) tags_.emplace_back(element);
    }
}

Tags::Tags(AMQP::Array const& array) {
    uint32_t count = array.count();
    tags_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        AMQP::Field const& field = array.item(i);
        if (!field.isString()) continue;
        std::string const& text = field;
        tags_.emplace_back(text.data(), text.size());
    }
}

Tags Tags::of(Tavolen::JSON::Value const& document) {
    if (document.type() != fjson_type_object) return Tags();
    return Tags(document.get("tags"));
}

} // namespace Status
