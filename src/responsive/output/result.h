#pragma once
// One rendering of a document: the constructor prepares the blocks, the text version and
// starts their downloads; after the last one it answers any number of requests for the
// HTML page, the MIME message or the encoded message, each exactly once and in arrival
// order (at once when ready). Used on the thread of the resources' loop.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>
#include "responsive/html/dom.h"
#include "responsive/elements/generator.h"

namespace Quillet {
class Data;
}
namespace Tavolen::Mail {
class Message;
}

namespace Tavolen::Responsive {

class DocumentImplementation;
class Resources;

class Result {
public:
    using Errors = std::list<std::string>;
    using HtmlCallback = std::function<void(Html::Dom::Document&&, Errors const&)>;
    using MimeCallback = std::function<void(std::shared_ptr<Mail::Message> const&, Errors const&)>;
    using StringCallback = std::function<void(std::string&&, Errors const&)>;

    struct Members {
        std::shared_ptr<DocumentImplementation const> implementation;
        std::uint32_t flags = 0;
        std::vector<std::shared_ptr<Generator const>> generators;
        std::vector<std::shared_ptr<Generator const>> partGenerators;
        // added last, once the related part of the pictures exists (the body then comes
        // first in the mixed container)
        std::vector<std::shared_ptr<Generator const>> attachments;
        std::vector<std::function<void(Errors const&)>> waiting;
        Errors errors;
        bool ready = false;
        std::shared_ptr<Quillet::Data const> data;
    };

    // files: whether the attachments and embedded items are fetched and prepared (a
    // page alone needs none of them)
    Result(std::shared_ptr<DocumentImplementation const> implementation, Resources* resources, unsigned flags,
           std::shared_ptr<Quillet::Data const> data, bool files = true);
    virtual ~Result() = default;

    // The page (empty with errors unless 0x08) and the errors.
    void html(HtmlCallback const& callback) const;
    // The message (empty with errors unless 0x08) and the errors; a failing header or key
    // step adds its error and the message comes as built so far.
    void mime(MimeCallback const& callback) const;
    // The message encoded for a 7-bit hop (lines of at most 998 characters).
    void mimeString(StringCallback const& callback) const;

    bool ready() const { return members_->ready; }

private:
    void request(std::function<void(Errors const&)> step) const;
    std::shared_ptr<Members> members_;
};

} // namespace Tavolen::Responsive
