#include "responsive/document/attachment.h"
#include "responsive/elements/parts.h"

namespace Tavolen::Responsive {

Attachment::ReadOnly::ReadOnly(Version const& version, JSON::Value const& json)
    : json_(json), name_(version, json.get("name")) {}

Attachment::Pointer Attachment::create(Version const& version, JSON::Value const& json) {
    return PartFile::make<RawAttachment, OnlineAttachment, Pointer>(version, json);
}

bool Attachment::compile(bool lenient) const { return readOnly_->name().compile(lenient); }

void Attachment::attach(MessageParts& mime, char const* data, std::size_t size, char const* type) const {
    std::string file = name();
    // an empty type is none: the message works it out from the bytes
    if (type && !*type) type = nullptr;
    mime.attach(file.c_str(), PartFile::keep(mime, data, size), size, type);
}

Attachment::Pointer RawAttachment::personalize(Quillet::Data const* data) const {
    return std::make_shared<RawAttachment>(*this, data);
}

std::shared_ptr<Generator const> RawAttachment::prepare(Resources*, unsigned flags) const {
    return std::make_shared<RawAttachmentGenerator>(flags, this);
}

void RawAttachment::RawAttachmentGenerator::prepare(MessageParts& mime) const {
    attachment_->attach(mime, attachment_->bytes().data(), attachment_->bytes().size(), attachment_->typeText());
}

Attachment::Pointer OnlineAttachment::personalize(Quillet::Data const* data) const {
    return std::make_shared<OnlineAttachment>(*this, data);
}

std::shared_ptr<Generator const> OnlineAttachment::prepare(Resources* resources, unsigned flags) const {
    std::string url = address("Attachment: Attachment without url.");
    return fetch(resources, url, flags, std::make_shared<OnlineAttachmentGenerator>(flags, this),
                 "Attachment: Unable to retrieve attachment ");
}

void OnlineAttachment::OnlineAttachmentGenerator::prepare(MessageParts& mime) const {
    if (resource_) attachment_->attach(mime, resource_->data(), resource_->size(), resource_->type());
}

} // namespace Tavolen::Responsive
