#pragma once
// The link of a block: a personalisable address with extra query variables, a title, free
// attributes and inline CSS for the anchor, and the data the block was personalised with.
// ContainerLink shows it to link modifiers and copies it only when a modifier writes.
#include <list>
#include <memory>
#include <string>
#include "base/json/value.h"
#include "responsive/elements/modifier.h"
#include "responsive/elements/variables.h"
#include "responsive/elements/version.h"

namespace Quillet {
class Data;
}

namespace Tavolen::Html::Dom {
class Element;
}

namespace Tavolen::Responsive {

class LinkSettings;

class LinkContainer {
public:
    class ReadOnly {
    public:
        ReadOnly(Version const& version, JSON::Value css) : version(version), json(std::move(css)) {}
        virtual ~ReadOnly() = default;
        // the anchor's inline CSS: null members skipped, others as text
        void css(Html::Dom::Element& anchor) const;

        Version const& version;
        JSON::Value json;
    };

    class Link {
    public:
        Link(Template url, JSON::Value params) : url_(std::move(url)), params_(std::move(params)) {}
        virtual ~Link() = default;
        // the address personalised (lenient) with the parameters set as query variables;
        // an address that is no absolute http(s) address stays as personalised
        std::string url(Quillet::Data const* data) const;
        // whether the personalised address is not empty
        bool valid(Quillet::Data const* data) const;

        Template const& source() const { return url_; }
        JSON::Value const& params() const { return params_; }

    private:
        Template url_;
        JSON::Value params_;
    };

    // a container read from a block's "link" value: a text is the address itself; an
    // object gives "url" (or "href" when there is no "url" member), "title", "params",
    // "attributes" and "css"
    LinkContainer(Version const& version, JSON::Value const& json, Quillet::Data const* data);
    // the personalised copy: shares everything, the attributes object included
    LinkContainer(LinkContainer const& source, Quillet::Data const* data);
    LinkContainer& operator=(LinkContainer const&) = delete;
    virtual ~LinkContainer() = default;

    // the private copy a modifier writes to: the attributes deep-copied
    static std::shared_ptr<LinkContainer> modifiable(LinkContainer const& source);

    // "url", "params", "title", "attributes" and "css", each only when not empty
    JSON::Value json() const;
    // the attributes, then "href" and "title" (always, possibly empty)
    void attributes(Html::Dom::Element& anchor) const;
    // "href" and "title" computed, other names from the attributes object (null when
    // absent or null); the text lives as long as the container
    char const* attribute(char const* name) const;
    // only on a private copy: "href" and "title" replace the address (without parameters)
    // and the title, other names set an attributes member (null: a null member)
    void attribute(char const* name, char const* value);
    // only on a private copy: "href" and "title" become empty; the attributes member of
    // the name goes as well
    void remove(char const* name);
    // the address and the title templates, with the block's lenient flag
    bool compile(bool lenient) const;

    ReadOnly const& shared() const { return *readOnly_; }
    Link const& link() const { return *link_; }
    Template const& title() const { return *title_; }
    JSON::Value const& attributesValue() const { return attributes_; }
    Quillet::Data const* data() const { return data_; }

    // whether a URL personalises to a non-empty text (a block draws an anchor then)
    bool linked() const { return link_ && link_->valid(data_); }

    // Offers a block's link to a modifier and then to the block's own rules (when
    // given). Nothing is offered when the link is not real (empty, "#..." or
    // "mailto:..."). The answer is the private copy when anything was written, else null.
    static std::shared_ptr<LinkContainer const> offer(std::shared_ptr<LinkContainer const> const& container,
                                                      LinkModifier& modifier, char const* label,
                                                      LinkSettings const* rules);

private:
    // the copy for modification
    explicit LinkContainer(LinkContainer const& source);
    char const* keep(std::string text, std::string const*& last) const;

    std::shared_ptr<ReadOnly const> readOnly_;
    std::shared_ptr<Template const> title_;
    std::shared_ptr<Link const> link_;
    JSON::Value attributes_;
    // texts handed out by attribute(); a text equal to the last one of its name is
    // handed out again, so a container that nobody writes keeps two at most
    mutable std::list<std::string> texts_;
    mutable std::string const* lastHref_ = nullptr;
    mutable std::string const* lastTitle_ = nullptr;
    Quillet::Data const* data_ = nullptr;
};

// The view on a block's link that link modifiers see: reads go to the block's container,
// the first write makes a private copy that every later read and write uses.
class ContainerLink : public LinkImpl {
public:
    explicit ContainerLink(std::shared_ptr<LinkContainer const> container)
        : current_(container.get()), source_(std::move(container)) {}
    ~ContainerLink() override = default;

    char const* url() const override { return current_->attribute("href"); }
    void url(char const* text) override { modify()->attribute("href", text); }
    char const* attribute(char const* name) const override { return current_->attribute(name); }
    void attribute(char const* name, char const* value) override { modify()->attribute(name, value); }
    void removeAttribute(char const* name) override { modify()->remove(name); }
    // "href", "title", then every attributes member that is a string
    void attributes(AttributeCallback const& callback) const override;

    // the private copy, made at the first call
    std::shared_ptr<LinkContainer> const& modify();
    // empty while nothing was written
    std::shared_ptr<LinkContainer> const& modified() const { return private_; }

private:
    LinkContainer const* current_;
    std::shared_ptr<LinkContainer const> source_;
    std::shared_ptr<LinkContainer> private_;
};

} // namespace Tavolen::Responsive
