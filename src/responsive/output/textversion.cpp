#include "responsive/output/textversion.h"
#include <stdexcept>
#include "responsive/output/mime.h"
#include "responsive/elements/variables.h"

namespace Tavolen::Responsive {

bool TextGenerator::address(std::string const& text) {
    return text.find(' ') == std::string::npos && text.find("://") != std::string::npos;
}

TextGenerator::TextGenerator(Version const& version, std::string const& text, Resources* resources,
                             std::uint32_t flags, std::shared_ptr<Quillet::Data const> data)
    : flags_(flags), text_(std::make_shared<std::shared_ptr<Resource const>>()) {
    if (!address(text)) {
        *text_ = std::make_shared<Text>(text);
        return;
    }
    auto slot = text_;
    try {
        resources->raw(text.c_str(), [slot, version, flags, url = text,
                                      data](std::shared_ptr<Resource const> const& resource) {
            bool lenient = flags & Flags::lenient;
            if (!resource) {
                if (lenient) return;
                throw std::runtime_error("Text: Unable to retrieve text " + url);
            }
            Template body(std::string(resource->data(), resource->size()), std::uint64_t(version) >= 23 ? 2 : 1);
            *slot = std::make_shared<Text>(body.process(data.get(), lenient));
        });
    } catch (std::exception const&) {
        *text_ = std::make_shared<Text>(text);
    }
}

void TextGenerator::prepare(MessageParts& mime) const {
    auto const& text = *text_;
    if (!text) return;
    auto& buffer = mime.buffers.emplace_back(text->data(), text->size());
    mime.text(buffer.data(), buffer.size(), false);
}

} // namespace Tavolen::Responsive
