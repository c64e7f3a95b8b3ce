#pragma once
// The embedded items of a responsive document ("embedded"): files that its HTML shows
// without the reader fetching them, each an inline part of the message under its
// Content-ID. A raw item carries its bytes in the JSON as Base64, an online one is
// fetched from its personalised address while the message is built. Read once,
// compiled, personalised per message, prepared into a generator whose prepare adds the
// part and points the HTML's "src" attributes equal to the file name at it.
#include <memory>
#include <string>
#include "base/json/value.h"
#include "mime/values.h"
#include "responsive/elements/generator.h"
#include "responsive/document/partfile.h"
#include "responsive/elements/variables.h"

namespace Quillet {
class Data;
}

namespace Tavolen::Responsive {

class Resources;

class EmbeddedItem {
public:
    using Pointer = std::shared_ptr<EmbeddedItem const>;

    class ReadOnly {
    public:
        ReadOnly(Version const& version, JSON::Value const& json);
        virtual ~ReadOnly() = default;
        JSON::Value const& json() const { return json_; }
        // the file name; empty when "name" is missing or no string
        Template const& name() const { return name_; }
        // a string "id" as it is, any other value as its JSON text, none or null empty
        std::string const& id() const { return id_; }

    private:
        JSON::Value json_;
        Template name_;
        std::string id_;
    };

    // a raw item for a string "data", else an online one for a string "url", else none;
    // never throws for a bad entry
    static Pointer create(Version const& version, JSON::Value const& json);

    explicit EmbeddedItem(std::shared_ptr<ReadOnly const> readOnly, Quillet::Data const* data = nullptr)
        : readOnly_(std::move(readOnly)), data_(data) {}
    virtual ~EmbeddedItem() = default;

    // the name template (online: then the address); "Personalization: ..." unless lenient
    virtual bool compile(bool lenient) const;
    // a copy that shares everything read and carries the data
    virtual Pointer personalize(Quillet::Data const* data) const = 0;
    // "Invalid content-id: <text>" when the identifier text holds no "<...>"
    virtual std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const = 0;

    // the file name personalised strictly, whatever the flags (raw text without data)
    std::string name() const { return readOnly_->name().process(data_, false); }
    // the identifier parsed from the text; throws "Invalid content-id: <text>"
    Mime::ContentID contentId() const { return Mime::ContentID(readOnly_->id().data(), readOnly_->id().size()); }
    std::shared_ptr<ReadOnly const> const& shared() const { return readOnly_; }
    Quillet::Data const* data() const { return data_; }

    // embeds a copy of the bytes (kept in the message's buffers) under the identifier
    void embed(MessageParts& mime, Mime::ContentID const& id, char const* data, std::size_t size, char const* type) const;

private:
    std::shared_ptr<ReadOnly const> readOnly_;
    Quillet::Data const* data_;
};

class RawEmbeddedItem : public RawPart<EmbeddedItem> {
public:
    class RawEmbeddedItemGenerator : public Generator {
    public:
        RawEmbeddedItemGenerator(unsigned flags, RawEmbeddedItem const* item, Mime::ContentID id)
            : flags_(flags), item_(item), id_(std::move(id)) {}
        void prepare(MessageParts& mime) const override;

    private:
        unsigned flags_;
        RawEmbeddedItem const* item_;
        Mime::ContentID id_;
    };

    using RawPart::RawPart;
    Pointer personalize(Quillet::Data const* data) const override;
    std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const override;
};

class OnlineEmbeddedItem : public OnlinePart<EmbeddedItem> {
public:
    class OnlineEmbeddedItemGenerator : public Fetched {
    public:
        OnlineEmbeddedItemGenerator(unsigned flags, OnlineEmbeddedItem const* item, Mime::ContentID id)
            : flags_(flags), item_(item), id_(std::move(id)) {}
        // nothing until the resource has arrived
        void prepare(MessageParts& mime) const override;

    private:
        unsigned flags_;
        OnlineEmbeddedItem const* item_;
        Mime::ContentID id_;
    };

    using OnlinePart::OnlinePart;
    Pointer personalize(Quillet::Data const* data) const override;
    // "Embedded: Item without url." when the address personalises empty; the fetch fails
    // with "Embedded: Unable to retrieve item <address>" unless lenient
    std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const override;
};

using EmbeddedItems = PartFiles<EmbeddedItem>;

} // namespace Tavolen::Responsive
