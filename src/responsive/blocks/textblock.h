#pragma once
// The text block: plain text in a block cell, its personalised content or, when that is
// empty, a text fetched from its url. Line feeds become line breaks; the text is never
// read as HTML.
#include <memory>
#include <string>
#include "responsive/elements/element.h"
#include "responsive/elements/styling.h"
#include "responsive/elements/variables.h"

namespace Tavolen::Responsive {

class TextBlock : public Block {
public:
    class ReadOnly {
    public:
        ReadOnly(Version const& version, JSON::Value const& json);
        virtual ~ReadOnly() = default;

        // "content", or "source" when there is no "content"
        Template content;
        Font font;
        Template url;
    };

    class TextGenerator : public BlockGenerator {
    public:
        TextGenerator(unsigned flags, TextBlock const* block) : BlockGenerator(flags, block), block_(block) {}
        // the font, then the lines with a br between two
        void generate(Html::Dom::Element& cell) const override;

        // the text to write; set by prepare or by the fetch it started
        std::string content;

    private:
        TextBlock const* block_;
    };

    TextBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    TextBlock(TextBlock const& source, Quillet::Data const* data) : Block(source, data), text_(source.text_) {}

    char const* type() const override { return "text"; }
    // the personalised url, else the personalised content, written over the JSON's
    JSON::Value json() const override;
    Pointer personalize(Quillet::Data const* data) const override;
    // Throws "Personalization: ..." for a template error unless lenient. A fetch that
    // fails throws "HTML: Unable to retrieve content " and the url from its callback,
    // which the resources collect.
    std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const override;
    bool compile(bool lenient) const override;

    ReadOnly const& text() const { return *text_; }

    static Pointer make(std::shared_ptr<Context const> const& context, JSON::Value const& json);

private:
    std::shared_ptr<ReadOnly const> text_;
};

} // namespace Tavolen::Responsive
