#pragma once
// Delivery reports read through one pair of interfaces, whatever their source format:
// the per-message fields (DeliveryStatus) and the per-recipient fields
// (DeliveryRecipient). Every field is a raw view (no unfolding, no unquoting) into text
// that the answering object owns or into the received message; an absent field is the
// empty value. The received message must outlive everything read from it.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>
#include "mime/filter/sinks.h"
#include "mime/object.h"

namespace Tavolen::Mail {

class DeliveryRecipient {
public:
    DeliveryRecipient() = default;
    DeliveryRecipient(DeliveryRecipient const&) = default;
    DeliveryRecipient& operator=(DeliveryRecipient const&) = default;
    virtual ~DeliveryRecipient() = default;

    virtual Mime::Value const& originalRecipient() const = 0;
    virtual Mime::Value const& finalRecipient() const = 0;
    virtual Mime::Value const& action() const = 0;
    virtual Mime::Value const& status() const = 0;
    virtual Mime::Value const& remoteMta() const = 0;
    virtual Mime::Value const& diagnosticCode() const = 0;
    virtual Mime::Value const& lastAttemptDate() const = 0;
    virtual Mime::Value const& finalLogID() const = 0;
    virtual Mime::Value const& willRetryUntil() const = 0;
};

class DeliveryStatus {
public:
    DeliveryStatus() = default;
    DeliveryStatus(DeliveryStatus const&) = delete;
    DeliveryStatus& operator=(DeliveryStatus const&) = delete;
    virtual ~DeliveryStatus() = default;

    virtual Mime::Value const& originalEnvelopeID() const = 0;
    virtual Mime::Value const& reportingMta() const = 0;
    virtual Mime::Value const& dsnGateway() const = 0;
    virtual Mime::Value const& receivedFromMta() const = 0;
    virtual Mime::Value const& arrivalDate() const = 0;
    virtual std::size_t recipients() const = 0;
    // position below recipients(): callers test the count first (asserted in debug builds)
    virtual DeliveryRecipient const& recipient(std::size_t index) const = 0;
};

// The decoded body of one part (transfer encoding undone, no charset conversion),
// joined into one buffer. The part must outlive this object.
class ExtractedBody {
public:
    explicit ExtractedBody(Mime::Object const* part);
    ExtractedBody(ExtractedBody const&) = delete;
    ExtractedBody& operator=(ExtractedBody const&) = delete;
    virtual ~ExtractedBody() = default;

    Mime::Object const* part() const { return part_; }
    // the decoded bytes as one text; stays valid and unchanged for the object's life
    std::string const& buffer() const { return memory_.buffer(); }

private:
    Mime::Object const* part_;
    Filter::Memory memory_;
};

// A MIME entity carried inside a part: the decoded body parsed in place. Throws the MIME
// library's errors when the part is empty or its header declares a multipart type
// without a boundary.
class ExtractedMime : public ExtractedBody {
public:
    explicit ExtractedMime(Mime::Object const* part);

    Mime::Object const& entity() const { return entity_; }
    Mime::Header const* header() const { return header_; }

protected:
    Mime::Object& mutableEntity() { return entity_; }

private:
    Mime::Object entity_;
    Mime::Header const* header_;
};

// One recipient block of a message/delivery-status part.
class NormalDeliveryRecipient : public DeliveryRecipient {
public:
    // parses the block at the start of the text; its body is everything after the
    // block's empty line
    NormalDeliveryRecipient(char const* data, std::size_t size);

    Mime::Object const& entity() const { return entity_; }

    Mime::Value const& originalRecipient() const override;
    Mime::Value const& finalRecipient() const override;
    Mime::Value const& action() const override;
    Mime::Value const& status() const override;
    Mime::Value const& remoteMta() const override;
    Mime::Value const& diagnosticCode() const override;
    Mime::Value const& lastAttemptDate() const override;
    Mime::Value const& finalLogID() const override;
    Mime::Value const& willRetryUntil() const override;

private:
    Mime::Object entity_;
    Mime::Header const* header_;
};

// The standard message/delivery-status (or global-delivery-status) part.
class NormalDeliveryStatus : public ExtractedMime, public DeliveryStatus {
public:
    explicit NormalDeliveryStatus(Mime::Object const* part);
    ~NormalDeliveryStatus() override;

    Mime::Value const& originalEnvelopeID() const override;
    Mime::Value const& reportingMta() const override;
    Mime::Value const& dsnGateway() const override;
    Mime::Value const& receivedFromMta() const override;
    Mime::Value const& arrivalDate() const override;
    std::size_t recipients() const override { return recipients_.size(); }
    DeliveryRecipient const& recipient(std::size_t index) const override;

private:
    std::vector<std::unique_ptr<NormalDeliveryRecipient>> recipients_;
};

namespace Text {
// the bytes that count as white space in report texts: space, tab, CR, LF, VT, FF
bool space(char c);
// the first position at or after from that is no white space (end when none)
char const* skipSpace(char const* from, char const* end);
// the first occurrence of the marker in [from, end), or null; never reads past end
char const* find(char const* from, char const* end, char const* marker);
char const* find(char const* from, char const* end, char const* marker, std::size_t length);
} // namespace Text

} // namespace Tavolen::Mail
