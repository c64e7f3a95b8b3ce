#pragma once
// The rewritable links of follow and share blocks: one per platform of a block, shown to
// link modifiers and written into the icon's anchor. The address is worked out anew on
// every call until a modifier gives one, which then holds for good (also in later copies).
#include <string>
#include "base/json/value.h"
#include "responsive/elements/modifier.h"

namespace Quillet {
class Data;
}

namespace Tavolen::Responsive {

class LinkContainer;
class Template;

namespace Platform {
class Base;
}

class SocialLink : public LinkImpl {
public:
    ~SocialLink() override = default;

    // the address, valid until the next call on this link
    char const* url() const override;
    // gives the link an address of its own for good
    void url(char const* url) override;
    // a string member as it is, another member as its JSON text, null when absent
    char const* attribute(char const* name) const override;
    // a string member (null: a JSON null); attributes that are no object become one
    void attribute(char const* name, char const* value) override;
    void removeAttribute(char const* name) override;
    // "href" with the address, then every string member in member order
    void attributes(AttributeCallback const& callback) const override;

    Platform::Base const* platform() const { return platform_; }
    JSON::Value const& attributesValue() const { return attributes_; }
    Quillet::Data const* data() const { return data_; }
    bool overridden() const { return overridden_; }

protected:
    SocialLink(Platform::Base const* platform, JSON::Value attributes, Quillet::Data const* data)
        : platform_(platform), attributes_(std::move(attributes)), data_(data) {}
    // a copy with its own attributes (deep) and the given data
    SocialLink(SocialLink const& source, Quillet::Data const* data);
    SocialLink(SocialLink const& source) : SocialLink(source, source.data_) {}
    SocialLink& operator=(SocialLink const&) = delete;

    // the address the platform gives
    virtual std::string compute() const = 0;

private:
    Platform::Base const* platform_;
    mutable std::string url_;
    JSON::Value attributes_;
    Quillet::Data const* data_;
    bool overridden_ = false;
};

// The link to the sender's account on a platform.
class FollowLink : public SocialLink {
public:
    // the first link of a platform: its attributes (an empty object when they are none)
    explicit FollowLink(Platform::Base const* platform);
    FollowLink(FollowLink const& source, Quillet::Data const* data) : SocialLink(source, data) {}
    FollowLink(FollowLink const& source) = default;

private:
    std::string compute() const override;
};

// The link to a platform's form for sharing the block's link with a share text.
class ShareLink : public SocialLink {
public:
    // the container's attributes with the platform's over them (copies)
    ShareLink(Platform::Base const* platform, LinkContainer const* links, Template const* text);
    // a copy for another (personalised or private) link container and data
    ShareLink(ShareLink const& source, LinkContainer const* links, Quillet::Data const* data)
        : SocialLink(source, data), links_(links), text_(source.text_) {}
    ShareLink(ShareLink const& source) = default;

    LinkContainer const* links() const { return links_; }

private:
    std::string compute() const override;

    LinkContainer const* links_;
    Template const* text_;
};

} // namespace Tavolen::Responsive
