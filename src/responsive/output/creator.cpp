/*
 * Builds a page in two stages tied to the creator's lifetime: the constructor lets every block
 * prepare its generator and start its fetches, and the destructor assembles the page from the
 * generators. A raw document is parsed in the constructor and leaves the generator list empty.
 * ExtHTMLCreator's destructor runs before the base one, so the generators are still there when it
 * hands them the message.
 */
#include "responsive/output/creator.h"
#include <stdexcept>
#include "responsive/document/implementation.h"
#include "responsive/output/mime.h"

namespace Tavolen::Responsive {

HTMLCreator::HTMLCreator(Resources* resources, Html::Dom::Document& document,
                         std::shared_ptr<DocumentImplementation const> implementation, std::uint32_t flags,
                         Completion completion)
    : WrappedResources(resources, std::move(completion)), document_(document),
      implementation_(std::move(implementation)), flags_(flags) {
    auto const& shared = *implementation_->readOnly();
    if (shared.responsive()) {
        for (auto const& block : implementation_->blocks().list()) {
            // Caught per block, so one failing block leaves its error behind and the others are
            // still prepared.
            try {
                if (auto generator = block->prepare(this, flags_)) generators_.list.push_back(std::move(generator));
            } catch (std::runtime_error const& error) {
                errors().append(error);
            }
        }
        return;
    }
    // a raw document: its HTML as it is, with the implied elements
    try {
        std::string html = implementation_->rawText(flags_ & Flags::lenient);
        document_ = Html::Dom::Document(html.data(), html.size(), "utf-8", true);
    } catch (std::runtime_error const& error) {
        errors().append(error);
    }
}

HTMLCreator::~HTMLCreator() {
    // Errors added by ExtHTMLCreator's destructor already count here, so without the lenient bit a
    // failed message part also stops the assembly.
    if ((errors().empty() || (flags_ & Flags::lenient)) && implementation_->readOnly()->responsive()) {
        try {
            assemble(document_, *implementation_, generators_, flags_);
        } catch (std::runtime_error const& error) {
            errors().append(error);
        }
    }
    generators_.list.clear();
    implementation_.reset();
}

ExtHTMLCreator::ExtHTMLCreator(Resources* resources, Html::Dom::Document& document,
                               std::shared_ptr<DocumentImplementation const> implementation, std::uint32_t flags,
                               Completion completion, MIME* mime)
    : HTMLCreator(resources, document, std::move(implementation), flags, std::move(completion)), mime_(mime) {}

ExtHTMLCreator::~ExtHTMLCreator() {
    // Without a message, the object behaves just like a plain HTMLCreator.
    if (!mime_) return;
    for (auto const& generator : generators_.list) {
        if (!generator->enabled(flags_)) continue;
        try {
            generator->prepare(*mime_);
        } catch (std::runtime_error const& error) {
            errors().append(error);
        }
    }
}

} // namespace Tavolen::Responsive
