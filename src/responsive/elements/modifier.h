#pragma once
// How changed copies of documents are made: modifiers that replace blocks, change images
// and rewrite links, and the link and image handles that blocks show them.
#include <cstring>
#include <functional>
#include <string>
#include "base/json/value.h"

namespace Tavolen::Responsive {

class Image;
class Link;

// A modifier answers true to the queries of the interfaces it implements; callers ask
// first and then use it as that interface.
class Modifier {
public:
    virtual ~Modifier() = default;
    virtual bool isBlockModifier() const { return false; }
    virtual bool isImageModifier() const { return false; }
    virtual bool isLinkModifier() const { return false; }
};

// Replaces a block by the block of the JSON it returns (offered to users of the document
// API; the system has none of its own).
class BlockModifier : public virtual Modifier {
public:
    bool isBlockModifier() const override { return true; }
    virtual JSON::Value replaceBlock(JSON::Value const& block) = 0;
};

class ImageModifier : public virtual Modifier {
public:
    bool isImageModifier() const override { return true; }
    virtual void replaceImage(Image& image) = 0;
};

class LinkModifier : public virtual Modifier {
public:
    bool isLinkModifier() const override { return true; }
    virtual void replaceLink(Link& link) = 0;
};

// What a rewritable link of a block or a tree is.
class LinkImpl {
public:
    using AttributeCallback = std::function<void(char const* name, char const* value)>;
    virtual ~LinkImpl() = default;
    virtual char const* url() const = 0;
    virtual void url(char const* url) = 0;
    // null when absent
    virtual char const* attribute(char const* name) const = 0;
    virtual void attribute(char const* name, char const* value) = 0;
    virtual void removeAttribute(char const* name) = 0;
    // every attribute, the address as "href" included
    virtual void attributes(AttributeCallback const& callback) const = 0;
};

// The handle on a link that blocks give to link modifiers; changes go to the link.
class Link {
public:
    Link(LinkImpl* impl, char const* label) : impl_(impl), label_(label) {}
    // a link that keeps its own copy of the label (anchors of HTML trees)
    Link(LinkImpl& impl, std::string label) : impl_(&impl), text_(std::move(label)), owned_(true) {}
    virtual ~Link() = default;

    char const* url() const { return impl_->url(); }
    void url(char const* text) { impl_->url(text); }
    char const* attribute(char const* name) const { return impl_->attribute(name); }
    void attribute(char const* name, char const* value) { impl_->attribute(name, value); }
    void removeAttribute(char const* name) { impl_->removeAttribute(name); }
    void attributes(LinkImpl::AttributeCallback const& callback) const { impl_->attributes(callback); }
    // null when the block has none
    char const* label() const { return owned_ ? text_.c_str() : label_; }

    // a real link: not empty, starting neither with "#" nor with "mailto:"
    explicit operator bool() const {
        char const* address = impl_ ? impl_->url() : nullptr;
        return address && *address && *address != '#' && std::strncmp(address, "mailto:", 7) != 0;
    }

private:
    LinkImpl* impl_;
    std::string text_;
    char const* label_ = nullptr;
    bool owned_ = false;
};

// What an image of a block or a tree is.
class ImageImpl {
public:
    virtual ~ImageImpl() = default;
    // null when absent
    virtual char const* attribute(char const* name) const = 0;
    virtual void attribute(char const* name, char const* value) = 0;
    virtual void removeAttribute(char const* name) = 0;
};

// The handle on an image that image modifiers and the resources see.
class Image {
public:
    explicit Image(ImageImpl* impl) : impl_(impl) {}
    virtual ~Image() = default;

    char const* attribute(char const* name) const { return impl_->attribute(name); }
    void attribute(char const* name, char const* value) { impl_->attribute(name, value); }
    void removeAttribute(char const* name) { impl_->removeAttribute(name); }
    // whether an image is present
    virtual explicit operator bool() const { return true; }

protected:
    ImageImpl* impl_;
};

} // namespace Tavolen::Responsive
