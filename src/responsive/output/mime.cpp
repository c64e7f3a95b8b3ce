#include "responsive/output/mime.h"
#include <strings.h>
#include <stdexcept>
#include "mail/dkim/canonical.h"
#include "responsive/output/creator.h"
#include "responsive/document/document.h"
#include "responsive/document/implementation.h"
#include "responsive/output/textversion.h"
#include "responsive/elements/variables.h"

namespace Tavolen::Responsive {

namespace {

// printable ASCII without the colon, at least one
bool fieldName(char const* name) {
    if (name == nullptr || *name == '\0') return false;
    for (auto const* c = reinterpret_cast<unsigned char const*>(name); *c; ++c)
        if (*c < 33 || *c > 126 || *c == ':') return false;
    return true;
}

// Fills a MIME message: the HTML creator builds the page, the text version (fetched
// through this creator, so its download is counted here) waits beside it; when both are
// done the message is completed and the completion gets every error.
class MIMECreator : public WrappedResources {
public:
    MIMECreator(Resources* resources, MIME& mime, std::shared_ptr<DocumentImplementation const> implementation,
                std::uint32_t flags, Completion completion)
        : WrappedResources(resources, std::move(completion)), mime_(mime), document_(emptyPage()),
          implementation_(std::move(implementation)), flags_(flags) {
        hold(); // the pending HTML
        auto* html = new ExtHTMLCreator(resources, document_, implementation_, flags_,
                                        [this](Errors const& errors) { htmlready(errors); }, &mime_);
        start(!(flags_ & Flags::web));
        html->run();
    }

private:
    ~MIMECreator() override { finalize(); }

    void start(bool attachments) {
        if (!attachments) return;
        try {
            auto const& shared = *implementation_->readOnly();
            std::string text = shared.text().process(implementation_->data().get(), flags_ & Flags::lenient);
            if (!text.empty())
                generators_.push_back(std::make_shared<TextGenerator>(shared.version(), text, this, flags_,
                                                                      implementation_->data()));
        } catch (std::runtime_error const& error) {
            errors().append(error);
        }
        auto failed = [this](std::runtime_error const& error) { errors().append(error); };
        // the pictures first: their related part then stands first in the mixed
        // container, before the attachments
        implementation_->embedded().prepare(this, flags_, generators_, failed);
        implementation_->attachments().prepare(this, flags_, generators_, failed);
    }

    void htmlready(Errors const& errors) {
        mime_.page(document_.html(flags_ & Flags::formatted));
        for (auto const& error : errors) this->errors().append(error);
        release();
    }

    void finalize() {
        if (!errors().empty() && !(flags_ & Flags::lenient)) return;
        for (auto const& generator : generators_) {
            if (!generator->enabled(flags_)) continue;
            try {
                generator->prepare(mime_);
            } catch (std::runtime_error const& error) {
                errors().append(error);
            }
        }
        try {
            mime_.complete(*implementation_, implementation_->data().get(), flags_, errors());
        } catch (std::runtime_error const& error) {
            errors().append(error);
        }
    }

    MIME& mime_;
    Html::Dom::Document document_;
    std::shared_ptr<DocumentImplementation const> implementation_;
    std::uint32_t flags_;
    std::vector<std::shared_ptr<Generator const>> generators_;
};

// Fields the document writes from its own members, fields that make the MIME structure,
// and Bcc (which every recipient would see): never taken from the custom headers.
bool refusedField(char const* name) {
    static char const* const refused[] = {"To",           "Cc",          "Bcc",
                                          "Reply-To",     "From",        "Subject",
                                          "MIME-Version", "Content-Type", "Content-Transfer-Encoding",
                                          "Content-Disposition"};
    for (char const* field : refused)
        if (strcasecmp(name, field) == 0) return true;
    return false;
}

// Fields a message has once at most (RFC 5322 3.6): a custom one replaces what is there.
bool singletonField(char const* name) {
    static char const* const singletons[] = {"Date", "Message-ID", "Sender", "In-Reply-To", "References"};
    for (char const* field : singletons)
        if (strcasecmp(name, field) == 0) return true;
    return false;
}

} // namespace

MIME::MIME(Resources* resources, Document const& document, unsigned flags, Callback const& callback) {
    auto* creator = new MIMECreator(resources, *this, document.implementation(), flags,
                                    [this, callback](Errors const& errors) { callback(this, errors); });
    creator->run();
}

MIME::MIME(Document const& document, Restrictions const& restrictions, unsigned flags) {
    Errors errors;
    {
        DefaultResources resources(restrictions);
        auto* creator = new MIMECreator(&resources, *this, document.implementation(), flags,
                                        [&errors](Errors const& found) { errors = found; });
        creator->run();
        resources.run();
    }
    if (!errors.empty() && !(flags & Flags::lenient)) throw std::runtime_error(errors.front());
}

void MIME::page(std::string html) {
    auto& buffer = buffers.emplace_back(std::move(html));
    this->html(buffer.data(), buffer.size(), false);
}

void MIME::complete(DocumentImplementation const& implementation, Quillet::Data const* data, unsigned flags,
                    Errors& errors) {
    bool lenient = flags & Flags::lenient;
    auto const& shared = *implementation.readOnly();
    Quillet::Data const* own = implementation.data().get();

    // the subject replaces one that is there
    subject_ = shared.subject().process(own, lenient);
    mime_->header().set("Subject", subject_.c_str());

    // custom headers, in member order, always lenient
    JSON::Value const& headers = shared.headers();
    if (headers.type() == fjson_type_object) {
        int syntax = std::uint64_t(shared.version()) >= 23 ? 2 : 1;
        headers.members([&](char const* name, JSON::Value const& value) {
            if (value.type() == fjson_type_null) return;
            if (!fieldName(name)) {
                if (!lenient) errors.append(std::string("Invalid header name: ") + name);
                return;
            }
            if (refusedField(name)) {
                if (!lenient) errors.append(std::string("Header not allowed among custom headers: ") + name);
                return;
            }
            std::string text = Template(value.str(), syntax).process(data, true);
            if (singletonField(name)) mime_->header().set(name, text.c_str());
            else mime_->header().append(name, text.c_str());
        });
    }

    // every address personalised before any header is written; the blind copies are
    // the envelope's business and never reach the header every recipient sees
    std::string to = shared.to().mailbox(own, lenient);
    std::string cc = shared.cc().mailbox(own, lenient);
    std::string replyTo = shared.replyTo().mailbox(own, lenient);
    std::string from = shared.from().mailbox(own, lenient);
    if (!to.empty()) mime_->header().append("To", to.c_str());
    if (!cc.empty()) mime_->header().append("Cc", cc.c_str());
    if (!replyTo.empty()) mime_->header().append("Reply-To", replyTo.c_str());
    if (!from.empty()) {
        try {
            auto mailbox = std::make_unique<Mime::Mailbox>(from.data(), from.size(), true);
            mime_->header().set("From", *mailbox);
            sender_.emplace(std::move(*mailbox));
        } catch (std::exception const&) {
            // a sender that does not parse is left out
        }
    }

    for (auto const& key : shared.dkim().keys()) {
        if (!key.key()) {
            if (lenient) continue;
            throw std::runtime_error("Wrong DKIM key");
        }
        std::vector<char const*> names;
        for (auto const& name : key.headerNames()) names.push_back(name.c_str());
        Mime::DkimKey copy(*key.key());
        addDkimKey(Mail::ExtDkimKey(std::move(copy), names, long(key.expire()), key.priority(), false,
                                    Mime::Canonicalization(false, true)));
    }
}

} // namespace Tavolen::Responsive
