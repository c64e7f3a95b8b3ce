// The rendering operations of a document, over a Result per call.
#include <list>
#include <stdexcept>
#include <string>
#include "mail/message.h"
#include "responsive/document/document.h"
#include "responsive/downloads/downloader.h"
#include "responsive/document/implementation.h"
#include "responsive/output/result.h"

namespace Tavolen::Responsive {

void Document::expand(Resources* resources, std::function<void(Document&&)> const& callback) const {
    // The shared pointer is captured by value, so the implementation stays alive until the blocks
    // are expanded, even if this Document is gone by then. The result is a new implementation;
    // this one is not changed.
    auto held = implementation_;
    held->blocks().expand(resources, [held, callback](Elements&& blocks) {
        Document result(std::make_shared<DocumentImplementation const>(*held, std::move(blocks)));
        callback(std::move(result));
    });
}

Document Document::expand(Browse::IpAddresses const& restrictions) const {
    // Both are declared outside the inner scope because the callbacks write to them by reference
    // while the resources exist.
    std::shared_ptr<DocumentImplementation const> result;
    std::list<std::string> errors;
    {
        DefaultResources resources(restrictions);
        // a block's fetch callback may throw (a feed or an import that cannot be
        // fetched): the errors are collected, never thrown out of a download
        auto* counted = new CountedResources(&resources, [&errors](std::list<std::string>&& list) {
            errors = std::move(list);
        });
        try {
            expand(counted, [&result](Document&& document) { result = document.implementation(); });
        } catch (...) {
            // run() is called on this path as well, because nothing here deletes the counter.
            counted->run();
            throw;
        }
        counted->run();
        resources.run();
    }
    // Only a missing result throws. If the expansion delivered a document, it is returned even
    // when errors were collected.
    if (!result) throw std::runtime_error(errors.empty() ? "Expansion did not complete" : errors.front());
    return Document(result);
}

void Document::html(Resources* resources, TextCallback const& callback, unsigned flags) const {
    Result result(implementation_, resources, flags, implementation_->data(), false);
    // The callback and flags are captured by value, since the local Result goes out of scope when
    // this function returns. Errors are passed along with the text, not thrown.
    result.html([callback, flags](Html::Dom::Document&& page, Errors const& errors) {
        callback(page.html(flags & Flags::formatted), errors);
    });
}

void Document::mime(Resources* resources, MimeCallback const& callback, unsigned flags) const {
    // The web bit is cleared here and in mimeString(), while html() passes the flags on unchanged.
    Result result(implementation_, resources, flags & ~Flags::web, implementation_->data());
    result.mime(callback);
}

void Document::mimeString(Resources* resources, TextCallback const& callback, unsigned flags) const {
    Result result(implementation_, resources, flags & ~Flags::web, implementation_->data());
    result.mimeString(callback);
}

namespace {

// runs an asynchronous form on private resources and applies the error rule
template <typename Output, typename Start>
Output blocking(Browse::IpAddresses const& restrictions, unsigned flags, Start start) {
    Output output{};
    std::list<std::string> errors;
    // Tells a callback that never came from one that delivered an empty output.
    bool done = false;
    {
        DefaultResources resources(restrictions);
        start(&resources, [&](auto&& value, std::list<std::string> const& found) {
            // Forwarding moves the string that html() hands over as an rvalue, and copies the
            // shared pointer that mime() passes as a const reference.
            output = std::forward<decltype(value)>(value);
            errors = found;
            done = true;
        });
        resources.run();
    }
    // Checked before the errors, which are filled only by the same callback. With the lenient bit,
    // the output is returned despite errors.
    if (!done) throw std::runtime_error("Rendering did not complete");
    if (!errors.empty() && !(flags & Flags::lenient)) throw std::runtime_error(errors.front());
    return output;
}

} // namespace

std::string Document::html(Browse::IpAddresses const& restrictions, unsigned flags) const {
    return blocking<std::string>(restrictions, flags, [&](Resources* resources, auto const& done) {
        // done is copied into the inner callback because the original is a temporary that ends
        // with the start call, before resources.run(). Its references point at locals of
        // blocking(), which outlive the run.
        html(resources, [done](std::string&& text, Errors const& errors) { done(std::move(text), errors); }, flags);
    });
}

std::shared_ptr<Mail::Message> Document::mime(Browse::IpAddresses const& restrictions, unsigned flags) const {
    return blocking<std::shared_ptr<Mail::Message>>(restrictions, flags, [&](Resources* resources, auto const& done) {
        mime(resources,
             [done](std::shared_ptr<Mail::Message> const& message, Errors const& errors) { done(message, errors); },
             flags);
    });
}

std::string Document::mimeString(Browse::IpAddresses const& restrictions, unsigned flags) const {
    // Goes through the blocking mime() instead of the asynchronous mimeString(), so the error rule
    // and the cleared web bit apply here too.
    return mime(restrictions, flags)->object()->str(false);
}

} // namespace Tavolen::Responsive
