#pragma once
// The plain-text part of a rendered message: the document's own text template,
// personalised; a text that is a web address is downloaded and personalised in turn.
#include <cstdint>
#include <memory>
#include <string>
#include "responsive/elements/generator.h"
#include "responsive/elements/resources.h"
#include "responsive/elements/version.h"

namespace Quillet {
class Data;
}

namespace Tavolen::Responsive {

class TextGenerator : public Generator {
public:
    // The final text as a resource.
    class Text : public Resource {
    public:
        explicit Text(std::string text) : text_(std::move(text)) {}
        char const* name() const override { return "text"; }
        char const* data() const override { return text_.data(); }
        char const* type() const override { return "text/plain"; }
        std::size_t size() const override { return text_.size(); }

    private:
        std::string text_;
    };

    // The text is already personalised. A text without ' ' that holds "://" is an
    // address: it is fetched through the resources (a counting wrapper, which collects
    // "Text: Unable to retrieve text <address>" unless lenient) and the download is
    // personalised with the data. An address the resources refuse is used as text.
    TextGenerator(Version const& version, std::string const& text, Resources* resources, std::uint32_t flags,
                  std::shared_ptr<Quillet::Data const> data);

    // sets the plain-text part (no copy: the bytes live in the message's buffers);
    // nothing when the text is unknown (a failed download in lenient mode)
    void prepare(MessageParts& mime) const override;

    // the final text; null until known
    std::shared_ptr<Resource const> text() const { return *text_; }

    static bool address(std::string const& text);

private:
    std::uint32_t flags_;
    std::shared_ptr<std::shared_ptr<Resource const>> text_;
};

} // namespace Tavolen::Responsive
