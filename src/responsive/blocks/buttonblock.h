#pragma once
// The button block: a coloured table cell with a label, linked when its link gives an
// address. Documents up to version 20 keep their older layouts (size classes, block
// padding on the button).
#include <memory>
#include <string>
#include "responsive/elements/element.h"
#include "responsive/elements/linkcontainer.h"
#include "responsive/elements/linksettings.h"
#include "responsive/elements/styling.h"

namespace Tavolen::Responsive {

class ButtonBlock : public Block {
public:
    // the button cell's inner spacing: "size" as an integer or object, else 10 pixels at
    // top and bottom
    class ButtonSize : public Paddings {
    public:
        explicit ButtonSize(JSON::Value const& json);
    };

    // the label's font; a font without "color" gets "#ffffff" (written into the block's
    // own font object, so the JSON shows it)
    class ButtonFont : public Font {
    public:
        ButtonFont(JSON::Value const& block, Version const& version);
    };

    class ReadOnly {
    public:
        ReadOnly(Version const& version, JSON::Value const& json);
        virtual ~ReadOnly() = default;

        // "size" as text ("small" when absent or null), for the classes up to version 18
        std::string size() const;
        // the background: "#2ba6cb" by default; up to version 15 five colour names map
        std::string color() const;
        // the "corners" class, or nothing
        std::optional<std::string> corners() const;

        JSON::Value json;
        Version const& version;
        Template label;
        LinkSettings rules;
        ButtonSize buttonSize;
        AdvancedProperties cell;
        ButtonFont font;
    };

    class ButtonGenerator : public BlockGenerator {
    public:
        ButtonGenerator(unsigned flags, ButtonBlock const* block) : BlockGenerator(flags, block), block_(block) {}
        void row(Html::Dom::Element& table) const override;
        void container(Html::Dom::Element& cell) const override;
        void generate(Html::Dom::Element& cell) const override;

    private:
        ButtonBlock const* block_;
    };

    ButtonBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    ButtonBlock(ButtonBlock const& source, Quillet::Data const* data);
    ButtonBlock(ButtonBlock const& source, std::shared_ptr<LinkContainer const> link)
        : Block(source, source.data()), button_(source.button_), link_(std::move(link)) {}

    char const* type() const override { return "button"; }
    JSON::Value json() const override;
    // the modifier, then the block's own rules
    Pointer modifyLink(LinkModifier& modifier) const override;
    std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const override;
    Pointer personalize(Quillet::Data const* data) const override;
    bool compile(bool lenient) const override;

    ReadOnly const& button() const { return *button_; }
    LinkContainer const& link() const { return *link_; }

    static Pointer make(std::shared_ptr<Context const> const& context, JSON::Value const& json);

private:
    std::shared_ptr<ReadOnly const> button_;
    std::shared_ptr<LinkContainer const> link_;
};

} // namespace Tavolen::Responsive
