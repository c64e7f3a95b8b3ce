#pragma once
// The tags of a message. A tag is a JSON value (a string in practice) with its text
// taken once; tags compare, order and hash by that text up to its first zero byte.
// A tag owns its value: it never shares a node with the document it was read from, nor
// a copy with the tag it was copied from, so a tag may go to another thread while the
// message (or the first tag) stays, and the JSON library's nodes stay on one thread.
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include "base/json/value.h"

namespace AMQP {
class Array;
}

namespace Status {

class Tag {
public:
    // a tag of any JSON value (copied): its text is the string itself, or the JSON text
    explicit Tag(Tavolen::JSON::Value const& json);
    // a tag of a JSON string made from bytes (which may hold a zero byte)
    Tag(char const* data, std::size_t size);
    explicit Tag(std::string const& text) : Tag(text.data(), text.size()) {}
    Tag(Tag const& that) : Tag(that.json_) {}
    Tag(Tag&& that) noexcept;
    Tag& operator=(Tag const& that);
    Tag& operator=(Tag&& that) noexcept;
    virtual ~Tag() = default;

    Tavolen::JSON::Value const& json() const { return json_; }
    char const* text() const { return text_; }
    std::string_view view() const { return std::string_view(text_); }

    bool operator==(Tag const& that) const { return std::strcmp(text_, that.text_) == 0; }
    bool operator!=(Tag const& that) const { return !operator==(that); }
    bool operator<(Tag const& that) const { return std::strcmp(text_, that.text_) < 0; }

    struct Hash {
        std::size_t operator()(Tag const& tag) const { return std::hash<std::string_view>()(tag.view()); }
    };

private:
    void take();

    Tavolen::JSON::Value json_;
    char const* text_;
};

// The tags of one message, in order; a tag listed twice is there twice.
class Tags {
public:
    Tags() = default;
    // one tag per JSON string of an array, in order; anything else gives no tags
    explicit Tags(Tavolen::JSON::Value const& array);
    // one tag per string field of a queue header array, every element read
    explicit Tags(AMQP::Array const& array);
    virtual ~Tags() = default;

    // the tags of a message document: its top-level "tags" member read as above
    static Tags of(Tavolen::JSON::Value const& document);

    void push_back(Tag const& tag) { tags_.push_back(tag); }
    std::size_t size() const { return tags_.size(); }
    bool empty() const { return tags_.empty(); }
    Tag const& operator[](std::size_t index) const { return tags_[index]; }
    std::vector<Tag>::const_iterator begin() const { return tags_.begin(); }
    std::vector<Tag>::const_iterator end() const { return tags_.end(); }

private:
    std::vector<Tag> tags_;
};

} // namespace Status
