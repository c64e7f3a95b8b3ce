// The block types by their "type" text: the one place that knows every block class, so
// that the element layer below the blocks needs none of them.
#include <memory>
#include <string>
#include <unordered_map>
#include "responsive/elements/element.h"
#include "responsive/blocks/buttonblock.h"
#include "responsive/blocks/columns.h"
#include "responsive/blocks/headingblock.h"
#include "responsive/blocks/imageblock.h"
#include "responsive/blocks/linkblock.h"
#include "responsive/blocks/container.h"
#include "responsive/blocks/separatorblock.h"
#include "responsive/blocks/spacerblock.h"
#include "responsive/blocks/textblock.h"
#include "responsive/blocks/videoblock.h"
// social platform icons
#include "responsive/social/followblock.h"
#include "responsive/social/shareblock.h"
// the HTML block, feeds and imports
#include "responsive/content/feedblock.h"
#include "responsive/content/htmlblock.h"
#include "responsive/content/importblock.h"

namespace Tavolen::Responsive {

namespace {

using Maker = Element::Pointer (*)(std::shared_ptr<Context const> const&, JSON::Value const&);

// The block types by the exact "type" text. Each block class adds its entry here.
std::unordered_map<std::string, Maker> const& factory() {
    static std::unordered_map<std::string, Maker> const table = [] {
        std::unordered_map<std::string, Maker> entries;
        entries["text"] = &TextBlock::make;
        entries["separator"] = &SeparatorBlock::make;
        entries["spacer"] = &SpacerBlock::make;
        entries["container"] = &Container::make;
        entries["columns"] = &Columns::make;
        entries["button"] = &ButtonBlock::make;
        entries["link"] = &LinkBlock::make;
        entries["unsubscribe"] = &LinkBlock::make;
        entries["webversion"] = &LinkBlock::make;
        entries["heading"] = &HeadingBlock::make;
        entries["image"] = &ImageBlock::make;
        entries["video"] = &VideoBlock::make;
        // social platform icons
        entries["follow"] = &FollowBlock::make;
        entries["share"] = &ShareBlock::make;
        // the HTML block, feeds and imports
        entries["html"] = &HtmlBlock::make;
        entries["feed"] = &FeedBlock::make;
        entries["import"] = &ImportBlock::make;
        return entries;
    }();
    return table;
}

} // namespace

Element::Pointer Element::create(std::shared_ptr<Context const> const& context, JSON::Value const& json) {
    if (auto key = factoryKey(*context, json)) {
        auto const& table = factory();
        auto found = table.find(*key);
        if (found != table.end()) return found->second(context, json);
    }
    return std::make_shared<Dummy const>(context, json);
}

} // namespace Tavolen::Responsive
