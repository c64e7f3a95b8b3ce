#pragma once
// The HTML creators: prepare every top-level block of a document (the creator is the
// resources through which the blocks fetch, so every fetch is counted) and, when the last
// fetch has ended, assemble the page. A raw document is parsed as it is instead.
#include <cstdint>
#include <memory>
#include "responsive/downloads/downloader.h"
#include "responsive/document/page.h"

namespace Tavolen::Responsive {

class DocumentImplementation;
class MIME;

// Make it with new and call run() after the constructor; it completes (the completion
// with the errors, then it deletes itself) after run() and the last fetch. Errors of the
// blocks, their fetches and the assembly are collected; with any and without 0x08 the
// page of a responsive document stays the empty page document.
class HTMLCreator : public WrappedResources {
public:
    HTMLCreator(Resources* resources, Html::Dom::Document& document,
                std::shared_ptr<DocumentImplementation const> implementation, std::uint32_t flags,
                Completion completion);

protected:
    ~HTMLCreator() override;

    Html::Dom::Document& document_;
    std::shared_ptr<DocumentImplementation const> implementation_;
    std::uint32_t flags_;
    Generators generators_;
};

// The same for a MIME message: the enabled generators prepare the message's parts first.
class ExtHTMLCreator : public HTMLCreator {
public:
    ExtHTMLCreator(Resources* resources, Html::Dom::Document& document,
                   std::shared_ptr<DocumentImplementation const> implementation, std::uint32_t flags,
                   Completion completion, MIME* mime);

protected:
    ~ExtHTMLCreator() override;

private:
    MIME* mime_;
};

} // namespace Tavolen::Responsive
