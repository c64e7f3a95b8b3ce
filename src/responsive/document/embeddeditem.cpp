/*
 * Turns the entries of "embedded" into inline message parts in two steps: an item's prepare parses
 * the identifier and makes a generator, and the generator's prepare later hands the bytes to
 * embed. The generators keep a plain pointer to their item, so the item must outlive them. Raw and
 * online items differ only in where the bytes and the type come from.
 */
#include "responsive/document/embeddeditem.h"
#include "responsive/elements/parts.h"

namespace Tavolen::Responsive {

namespace {

// Null is caught first so that it counts as no identifier and is not turned into text.
std::string identifierText(JSON::Value const& json) {
    JSON::Value id = json.get("id");
    return id.type() == fjson_type_null ? std::string() : id.str();
}

} // namespace

EmbeddedItem::ReadOnly::ReadOnly(Version const& version, JSON::Value const& json)
    : json_(json), name_(version, json.get("name")), id_(identifierText(json)) {}

EmbeddedItem::Pointer EmbeddedItem::create(Version const& version, JSON::Value const& json) {
    return PartFile::make<RawEmbeddedItem, OnlineEmbeddedItem, Pointer>(version, json);
}

bool EmbeddedItem::compile(bool lenient) const { return readOnly_->name().compile(lenient); }

// The name is personalised strictly before anything is added, so an error there leaves the message
// without a half-made part.
void EmbeddedItem::embed(MessageParts& mime, Mime::ContentID const& id, char const* data, std::size_t size,
                         char const* type) const {
    std::string file = name();
    // an empty type is none: the message works it out from the bytes
    if (type && !*type) type = nullptr;
    mime.embed(id, file.c_str(), PartFile::keep(mime, data, size), size, type);
}

EmbeddedItem::Pointer RawEmbeddedItem::personalize(Quillet::Data const* data) const {
    return std::make_shared<RawEmbeddedItem>(*this, data);
}

std::shared_ptr<Generator const> RawEmbeddedItem::prepare(Resources*, unsigned flags) const {
    return std::make_shared<RawEmbeddedItemGenerator>(flags, this, contentId());
}

void RawEmbeddedItem::RawEmbeddedItemGenerator::prepare(MessageParts& mime) const {
    item_->embed(mime, id_, item_->bytes().data(), item_->bytes().size(), item_->typeText());
}

EmbeddedItem::Pointer OnlineEmbeddedItem::personalize(Quillet::Data const* data) const {
    return std::make_shared<OnlineEmbeddedItem>(*this, data);
}

// Both the address and the identifier are worked out before the fetch is called, so an empty
// address or a bad identifier throws without a download.
std::shared_ptr<Generator const> OnlineEmbeddedItem::prepare(Resources* resources, unsigned flags) const {
    std::string url = address("Embedded: Item without url.");
    return fetch(resources, url, flags, std::make_shared<OnlineEmbeddedItemGenerator>(flags, this, contentId()),
                 "Embedded: Unable to retrieve item ");
}

void OnlineEmbeddedItem::OnlineEmbeddedItemGenerator::prepare(MessageParts& mime) const {
    if (resource_) item_->embed(mime, id_, resource_->data(), resource_->size(), resource_->type());
}

} // namespace Tavolen::Responsive
