#pragma once
// The HTML block: author HTML (written in the block or fetched from its address),
// personalised, parsed with the tree of the format version, offered to link and image
// modifiers, its pictures optionally embedded, and copied into the block's content cell.
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "mime/values.h"
#include "responsive/elements/element.h"
#include "responsive/elements/linksettings.h"
#include "responsive/elements/resources.h"
#include "responsive/elements/styling.h"
#include "responsive/elements/variables.h"

namespace Tavolen::Responsive {

namespace HyperText {
class DocumentWrapper;
}

class HtmlBlock : public Block {
public:
    class ReadOnly {
    public:
        ReadOnly(Version const& version, JSON::Value const& json);
        virtual ~ReadOnly() = default;

        // the block's own "rewrite"."links" rules, applied after a link modifier
        LinkSettings links;
        Font font;
        Template url;
        // the JSON has "content" or "source" (whatever its value)
        bool content;
    };

    class HtmlGenerator : public BlockGenerator, public std::enable_shared_from_this<HtmlGenerator> {
    public:
        HtmlGenerator(unsigned flags, HtmlBlock const* block, std::shared_ptr<HyperText::DocumentWrapper> tree)
            : BlockGenerator(flags, block), block_(block), tree_(std::move(tree)) {}

        // embeds the fetched pictures, one part per img (equal addresses share an identifier)
        void prepare(MessageParts& mime) const override;
        // the font, the old side paddings, then a copy of every top-level node
        void generate(Html::Dom::Element& cell) const override;

        // With the embedding flag: every img is fetched and its src becomes the "cid:"
        // address of the identifier made from its address. Works on a copy of the tree,
        // so the block's own tree keeps its addresses for the next rendering.
        void fetchImages(Resources* resources);

        std::shared_ptr<HyperText::DocumentWrapper> const& tree() const { return tree_; }
        void tree(std::shared_ptr<HyperText::DocumentWrapper> tree) { tree_ = std::move(tree); }
        std::vector<std::pair<Mime::ContentID, std::shared_ptr<Resource const>>> const& images() const { return images_; }

    private:
        // "HTML: Unable to parse HTML content: " and the content text
        [[noreturn]] void unparsed() const;

        HtmlBlock const* block_;
        std::shared_ptr<HyperText::DocumentWrapper> tree_;
        std::vector<std::pair<Mime::ContentID, std::shared_ptr<Resource const>>> images_;
    };

    HtmlBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    // the personalised copy: the tree is parsed again with the new data, unless the
    // content uses no data, in which case the parsed tree is shared
    HtmlBlock(HtmlBlock const& source, Quillet::Data const* data);
    // a modified copy holding its own tree
    HtmlBlock(HtmlBlock const& source, std::shared_ptr<HyperText::DocumentWrapper> tree);

    // the personalised url, else "content" written from the current tree (the
    // personalised content text when it did not parse)
    JSON::Value json() const override;
    char const* type() const override { return "html"; }
    Pointer modifyImage(ImageModifier& modifier) const override;
    // the modifier, then the block's own rules, on every anchor (also inside conditional
    // comments)
    Pointer modifyLink(LinkModifier& modifier) const override;
    std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const override;
    Pointer personalize(Quillet::Data const* data) const override;
    // the img elements at any depth
    std::size_t images() const override;
    bool compile(bool lenient) const override;

    // the parsed content, parsed on first use; empty when it does not parse
    std::shared_ptr<HyperText::DocumentWrapper> document() const;
    // the text parsed with the tree of the version; empty on any failure
    std::shared_ptr<HyperText::DocumentWrapper> wrap(std::string const& html) const;

    ReadOnly const& html() const { return *html_; }
    Template const& content() const { return content_; }

    static Pointer make(std::shared_ptr<Context const> const& context, JSON::Value const& json);

private:
    // the parsed tree; copies whose content uses no data share the cell
    struct Cache {
        std::shared_ptr<HyperText::DocumentWrapper> tree;
    };

    std::shared_ptr<ReadOnly const> html_;
    std::shared_ptr<Cache> cache_;
    Template content_;
};

} // namespace Tavolen::Responsive
