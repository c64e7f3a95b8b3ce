#pragma once
// The attachments of a responsive document ("attachments"): files that its message holds
// as parts with the disposition "attachment". A raw attachment carries its bytes in the
// JSON as Base64, an online one is fetched from its personalised address while the
// message is built. Read once, compiled, personalised per message, prepared into a
// generator whose prepare adds the part.
#include <memory>
#include <string>
#include "base/json/value.h"
#include "responsive/elements/generator.h"
#include "responsive/document/partfile.h"
#include "responsive/elements/variables.h"

namespace Quillet {
class Data;
}

namespace Tavolen::Responsive {

class Resources;

class Attachment {
public:
    using Pointer = std::shared_ptr<Attachment const>;

    class ReadOnly {
    public:
        ReadOnly(Version const& version, JSON::Value const& json);
        virtual ~ReadOnly() = default;
        JSON::Value const& json() const { return json_; }
        // the file name; empty when "name" is missing or no string
        Template const& name() const { return name_; }

    private:
        JSON::Value json_;
        Template name_;
    };

    // a raw attachment for a string "data", else an online one for a string "url",
    // else none; never throws for a bad entry
    static Pointer create(Version const& version, JSON::Value const& json);

    explicit Attachment(std::shared_ptr<ReadOnly const> readOnly, Quillet::Data const* data = nullptr)
        : readOnly_(std::move(readOnly)), data_(data) {}
    virtual ~Attachment() = default;

    // the name template (online: then the address); "Personalization: ..." unless lenient
    virtual bool compile(bool lenient) const;
    // a copy that shares everything read and carries the data
    virtual Pointer personalize(Quillet::Data const* data) const = 0;
    virtual std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const = 0;

    // the file name personalised strictly, whatever the flags (raw text without data)
    std::string name() const { return readOnly_->name().process(data_, false); }
    std::shared_ptr<ReadOnly const> const& shared() const { return readOnly_; }
    Quillet::Data const* data() const { return data_; }

    // attaches a copy of the bytes (kept in the message's buffers) under the file name
    void attach(MessageParts& mime, char const* data, std::size_t size, char const* type) const;

private:
    std::shared_ptr<ReadOnly const> readOnly_;
    Quillet::Data const* data_;
};

class RawAttachment : public RawPart<Attachment> {
public:
    class RawAttachmentGenerator : public Generator {
    public:
        RawAttachmentGenerator(unsigned flags, RawAttachment const* attachment)
            : flags_(flags), attachment_(attachment) {}
        void prepare(MessageParts& mime) const override;

    private:
        unsigned flags_;
        RawAttachment const* attachment_;
    };

    using RawPart::RawPart;
    Pointer personalize(Quillet::Data const* data) const override;
    std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const override;
};

class OnlineAttachment : public OnlinePart<Attachment> {
public:
    class OnlineAttachmentGenerator : public Fetched {
    public:
        OnlineAttachmentGenerator(unsigned flags, OnlineAttachment const* attachment)
            : flags_(flags), attachment_(attachment) {}
        // nothing until the resource has arrived
        void prepare(MessageParts& mime) const override;

    private:
        unsigned flags_;
        OnlineAttachment const* attachment_;
    };

    using OnlinePart::OnlinePart;
    Pointer personalize(Quillet::Data const* data) const override;
    // "Attachment: Attachment without url." when the address personalises empty; the
    // fetch fails with "Attachment: Unable to retrieve attachment <address>" unless lenient
    std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const override;
};

using Attachments = PartFiles<Attachment>;

} // namespace Tavolen::Responsive
