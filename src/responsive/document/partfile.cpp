#include "responsive/document/partfile.h"
#include "mime/filter/codecs.h"
#include "mime/filter/sinks.h"
#include "responsive/elements/parts.h"

namespace Tavolen::Responsive {

PartFile::Kind PartFile::kind(JSON::Value const& entry) {
    if (entry.type() != fjson_type_object) return Kind::none;
    if (entry.contains("data") && entry.get("data").type() == fjson_type_string) return Kind::raw;
    if (!entry.contains("url")) return Kind::none;
    return entry.get("url").type() == fjson_type_string ? Kind::online : Kind::none;
}

std::shared_ptr<std::string const> PartFile::decode(JSON::Value const& entry) {
    auto bytes = std::make_shared<std::string>();
    JSON::Value data = entry.type() == fjson_type_object ? entry.get("data") : JSON::Value();
    if (data.type() != fjson_type_string) return bytes;
    std::string text = data.str();
    Filter::String sink(bytes.get());
    {
        // finished when it goes: a last group without padding is decoded too
        Filter::Base64Decode decoder(false, &sink);
        decoder.process(text.data(), text.size(), false);
    }
    return bytes;
}

std::optional<std::string> PartFile::type(JSON::Value const& entry) {
    JSON::Value type = entry.type() == fjson_type_object ? entry.get("type") : JSON::Value();
    if (type.type() != fjson_type_string) return std::nullopt;
    return type.str();
}

char const* PartFile::keep(MessageParts& mime, char const* data, std::size_t size) {
    return mime.buffers.emplace_back(data, size).data();
}

void PartFile::fetch(Resources* resources, std::string const& address, unsigned flags, Store store,
                     std::string failure) {
    resources->raw(address.c_str(), [flags, store = std::move(store), failure = std::move(failure)](
                                        std::shared_ptr<Resource const> const& resource) {
        if (resource) return store(resource);
        if (!(flags & Flags::lenient)) throw std::runtime_error(failure);
    });
}

} // namespace Tavolen::Responsive
