#include "responsive/output/result.h"
#include <stdexcept>
#include "responsive/downloads/downloader.h"
#include "responsive/document/implementation.h"
#include "responsive/output/mime.h"
#include "responsive/document/page.h"
#include "responsive/output/textversion.h"

namespace Tavolen::Responsive {

Result::Result(std::shared_ptr<DocumentImplementation const> implementation, Resources* resources, unsigned flags,
               std::shared_ptr<Quillet::Data const> data, bool files)
    : members_(std::make_shared<Members>()) {
    auto members = members_;
    members->implementation = std::move(implementation);
    members->flags = flags;
    members->data = std::move(data);
    auto* counted = new CountedResources(resources, [members](std::list<std::string>&& errors) {
        members->ready = true;
        members->errors = std::move(errors);
        auto waiting = std::move(members->waiting);
        members->waiting.clear();
        for (auto const& step : waiting) step(members->errors);
    });
    auto const& implementationRef = *members->implementation;
    std::list<std::string> early;
    members->generators.reserve(implementationRef.count());
    for (auto const& block : implementationRef.blocks().list()) {
        try {
            if (auto generator = block->prepare(counted, flags)) members->generators.push_back(std::move(generator));
        } catch (std::runtime_error const& error) {
            early.push_back(error.what());
        }
    }
    if (!(flags & Flags::web)) {
        try {
            auto const& shared = *implementationRef.readOnly();
            std::string text = shared.text().process(implementationRef.data().get(), flags & Flags::lenient);
            members->partGenerators.push_back(
                std::make_shared<TextGenerator>(shared.version(), text, counted, flags, members->data));
        } catch (std::runtime_error const& error) {
            early.push_back(error.what());
        }
    }
    if (files && !(flags & Flags::web)) {
        auto failed = [&early](std::runtime_error const& error) { early.push_back(error.what()); };
        implementationRef.embedded().prepare(counted, flags, members->partGenerators, failed);
        implementationRef.attachments().prepare(counted, flags, members->attachments, failed);
    }
    // errors found here come first, before those of the downloads
    if (!early.empty()) {
        members->waiting.insert(members->waiting.begin(), [members, early](Errors const&) {
            members->errors.insert(members->errors.begin(), early.begin(), early.end());
        });
    }
    counted->run();
}

void Result::request(std::function<void(Errors const&)> step) const {
    if (members_->ready) return step(members_->errors);
    members_->waiting.push_back(std::move(step));
}

void Result::html(HtmlCallback const& callback) const {
    auto members = members_;
    request([members, callback](Errors const& errors) {
        unsigned flags = members->flags;
        if (!(flags & Flags::lenient) && !errors.empty()) return callback(emptyPage(), errors);
        Html::Dom::Document page = emptyPage();
        try {
            auto const& implementation = *members->implementation;
            auto const& shared = *implementation.readOnly();
            if (!shared.responsive()) {
                std::string text = implementation.rawText(flags & Flags::lenient);
                page = Html::Dom::Document(text.data(), text.size(), "utf-8", true);
            } else {
                Generators generators;
                generators.list = members->generators;
                assemble(page, implementation, generators, flags);
            }
        } catch (std::runtime_error const& error) {
            Errors copy = errors;
            copy.push_back(error.what());
            return callback(emptyPage(), copy);
        }
        callback(std::move(page), errors);
    });
}

void Result::mime(MimeCallback const& callback) const {
    auto members = members_;
    html([members, callback](Html::Dom::Document&& page, Errors const& errors) {
        unsigned flags = members->flags;
        auto message = std::make_shared<MIME>();
        if (!(flags & Flags::lenient) && !errors.empty()) return callback(message, errors);
        Errors list = errors;
        auto prepare = [&](std::vector<std::shared_ptr<Generator const>> const& generators) {
            for (auto const& generator : generators) {
                if (!generator->enabled(flags)) continue;
                try {
                    generator->prepare(*message);
                } catch (std::runtime_error const& error) {
                    list.push_back(error.what());
                }
            }
        };
        // the HTML part first: an empty text part set on a message without parts would
        // stay in the top object and be lost when the alternative is built around it
        message->page(page.html(flags & Flags::formatted));
        prepare(members->partGenerators);
        prepare(members->generators);
        prepare(members->attachments);
        try {
            Responsive::Errors found;
            message->complete(*members->implementation, members->data.get(), flags, found);
            list.insert(list.end(), found.begin(), found.end());
        } catch (std::runtime_error const& error) {
            list.push_back(error.what());
        }
        callback(message, list);
    });
}

void Result::mimeString(StringCallback const& callback) const {
    mime([callback](std::shared_ptr<Mail::Message> const& message, Errors const& errors) {
        callback(message->object()->str(false), errors);
    });
}

} // namespace Tavolen::Responsive
