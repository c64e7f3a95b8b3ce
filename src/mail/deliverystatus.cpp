#include "mail/deliverystatus.h"
#include <cassert>
#include <cstring>
#include <stdexcept>
#include "mime/fields.h"

namespace Tavolen::Mail {

namespace Text {

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

char const* skipSpace(char const* from, char const* end) {
    while (from < end && space(*from)) ++from;
    return from;
}

char const* find(char const* from, char const* end, char const* marker, std::size_t length) {
    if (!from || from > end || std::size_t(end - from) < length) return nullptr;
    if (length == 0) return from;
    void const* found = memmem(from, std::size_t(end - from), marker, length);
    return static_cast<char const*>(found);
}

char const* find(char const* from, char const* end, char const* marker) {
    return find(from, end, marker, std::strlen(marker));
}

} // namespace Text

namespace {

// A multipart type without a boundary is a broken entity here, not a single part.
void checkMultipart(Mime::Header const& header) {
    Mime::Value const& value = header.get("content-type");
    if (value.size() == 0) return;
    bool multipart = false;
    try {
        multipart = Mime::ContentType(value.data(), value.size(), false).multipart();
    } catch (std::exception const&) {
        return;
    }
    if (multipart) Mime::ContentType(value.data(), value.size(), true);
}

} // namespace

ExtractedBody::ExtractedBody(Mime::Object const* part) : part_(part) {
    part->body().decode(&memory_);
    memory_.buffer();
}

ExtractedMime::ExtractedMime(Mime::Object const* part)
    : ExtractedBody(part), entity_(buffer().data(), buffer().size()), header_(&entity_.header()) {
    checkMultipart(entity_.header());
}

NormalDeliveryRecipient::NormalDeliveryRecipient(char const* data, std::size_t size)
    : entity_(data, size), header_(&entity_.header()) {}

Mime::Value const& NormalDeliveryRecipient::originalRecipient() const { return header_->get("original-recipient"); }
Mime::Value const& NormalDeliveryRecipient::finalRecipient() const { return header_->get("final-recipient"); }
Mime::Value const& NormalDeliveryRecipient::action() const { return header_->get("action"); }
Mime::Value const& NormalDeliveryRecipient::status() const { return header_->get("status"); }
Mime::Value const& NormalDeliveryRecipient::remoteMta() const { return header_->get("remote-mta"); }
Mime::Value const& NormalDeliveryRecipient::diagnosticCode() const { return header_->get("diagnostic-code"); }
Mime::Value const& NormalDeliveryRecipient::lastAttemptDate() const { return header_->get("last-attempt-date"); }
Mime::Value const& NormalDeliveryRecipient::finalLogID() const { return header_->get("final-log-id"); }
Mime::Value const& NormalDeliveryRecipient::willRetryUntil() const { return header_->get("will-retry-until"); }

NormalDeliveryStatus::NormalDeliveryStatus(Mime::Object const* part) : ExtractedMime(part) {
    auto const& body = entity().body();
    char const* position = body.data();
    char const* end = position + body.size();
    for (;;) {
        position = Text::skipSpace(position, end);
        if (position >= end) break;
        try {
            auto block = std::make_unique<NormalDeliveryRecipient>(position, std::size_t(end - position));
            auto const& rest = block->entity().body();
            // the rest is the block's body: always further on, inside the same text
            if (rest.data() > end) break;
            if (rest.data() <= position) {
                // lines without a colon end a header: such a block holds no fields and
                // reaches the next empty line
                char const* next = position;
                for (;;) {
                    auto const* lf = static_cast<char const*>(std::memchr(next, '\n', std::size_t(end - next)));
                    if (!lf) {
                        next = end;
                        break;
                    }
                    next = lf + 1;
                    if (next < end && *next == '\n') break;
                    if (end - next >= 2 && next[0] == '\r' && next[1] == '\n') break;
                }
                if (next <= position) break;
                recipients_.push_back(std::move(block));
                position = next;
                continue;
            }
            position = rest.data();
            recipients_.push_back(std::move(block));
        } catch (std::exception const&) {
            break;
        }
    }
}

NormalDeliveryStatus::~NormalDeliveryStatus() = default;

Mime::Value const& NormalDeliveryStatus::originalEnvelopeID() const { return header()->get("original-envelope-id"); }
Mime::Value const& NormalDeliveryStatus::reportingMta() const { return header()->get("reporting-mta"); }
Mime::Value const& NormalDeliveryStatus::dsnGateway() const { return header()->get("dsn-gateway"); }
Mime::Value const& NormalDeliveryStatus::receivedFromMta() const { return header()->get("received-from-mta"); }
Mime::Value const& NormalDeliveryStatus::arrivalDate() const { return header()->get("arrival-date"); }

DeliveryRecipient const& NormalDeliveryStatus::recipient(std::size_t index) const {
    assert(index < recipients_.size());
    return *recipients_[index];
}

} // namespace Tavolen::Mail
