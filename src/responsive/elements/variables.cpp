#include "responsive/elements/variables.h"
#include <cstring>
#include <stdexcept>
#include <utility>
#include "mime/address.h"
#include "mime/capabilities.h"
#include "mime/filter/sinks.h"
#include "responsive/elements/styling.h"
#include "template/template.h"

namespace Tavolen::Responsive {

namespace {

std::string stringUpToNul(JSON::Value const& json) {
    if (json.type() != fjson_type_string) return std::string();
    char const* text = json.c_str();
    return text ? std::string(text) : std::string();
}

[[noreturn]] void personalization(std::exception const& error) {
    throw std::runtime_error(std::string("Personalization: ") + error.what());
}

} // namespace

// --- Template

Template::Template(Version const& version, JSON::Value const& json) : Template(stringUpToNul(json), version.syntax()) {}

Template::Template(std::string const& text, int syntax) : source_(text.data(), text.size(), syntax) {}

bool Template::compile(bool lenient) const {
    if (compiled_) return true;
    try {
        compiled_ = std::make_shared<Quillet::Template>(source_);
        return true;
    } catch (std::runtime_error const& error) {
        if (lenient) return false;
        personalization(error);
    }
}

std::string Template::process(Quillet::Data const* data, bool lenient) const {
    if (!data) return text();
    // without a brace there is no tag: the text is its own output (no compilation)
    if (std::memchr(source_.data(), '{', source_.size()) == nullptr) return text();
    if (!compiled_ && !compile(lenient)) return text();
    try {
        return compiled_->process(*data, compiled_->encoding());
    } catch (std::runtime_error const& error) {
        if (lenient) return text();
        personalization(error);
    }
}

// --- Variables

Quillet::VariantValue Variables::convert(JSON::Value const& root) {
    // A container being filled: its JSON, its members (for objects) and what is done.
    struct Frame {
        JSON::Value json;
        bool object;
        std::vector<std::pair<std::string, JSON::Value>> members;
        std::size_t next = 0;
        std::size_t count = 0;
        Quillet::VariantValue::Map map;
        Quillet::VariantValue::Vector vector;
    };
    auto scalar = [](JSON::Value const& json) -> Quillet::VariantValue {
        switch (json.type()) {
        case fjson_type_boolean: return Quillet::VariantValue(json.boolean());
        case fjson_type_int: return Quillet::VariantValue(static_cast<long>(json.numeric()));
        case fjson_type_double: return Quillet::VariantValue(json.floating());
        case fjson_type_string: {
            std::string bytes = json.str();
            return Quillet::VariantValue(bytes.data(), bytes.size());
        }
        default: return Quillet::VariantValue();
        }
    };
    auto open = [](JSON::Value const& json) {
        Frame frame{json, json.type() == fjson_type_object, {}, 0, 0, {}, {}};
        if (frame.object) {
            json.members([&](char const* name, JSON::Value const& value) { frame.members.emplace_back(name, value); });
            frame.count = frame.members.size();
        } else {
            frame.count = json.size();
            frame.vector.reserve(frame.count);
        }
        return frame;
    };
    auto isContainer = [](JSON::Value const& json) {
        return json.type() == fjson_type_object || json.type() == fjson_type_array;
    };
    if (!isContainer(root)) return scalar(root);

    std::vector<Frame> stack;
    stack.push_back(open(root));
    Quillet::VariantValue result;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.count) {
            std::size_t index = top.next++;
            JSON::Value child = top.object ? top.members[index].second : top.json.get(static_cast<int>(index));
            if (isContainer(child)) {
                stack.push_back(open(child));
                continue;
            }
            if (top.object) top.map.emplace(top.members[index].first, scalar(child));
            else top.vector.push_back(scalar(child));
            continue;
        }
        // the container is complete: hand it to its parent
        Quillet::VariantValue done =
            top.object ? Quillet::VariantValue(std::make_shared<Quillet::MapValue>(std::move(top.map)))
                       : Quillet::VariantValue(std::make_shared<Quillet::VectorValue>(std::move(top.vector)));
        stack.pop_back();
        if (stack.empty()) {
            result = std::move(done);
            break;
        }
        Frame& parent = stack.back();
        // emplace keeps the first of two equal names
        if (parent.object) parent.map.emplace(parent.members[parent.next - 1].first, std::move(done));
        else parent.vector.push_back(std::move(done));
    }
    return result;
}

Variables::Variables(JSON::Value const& json) {
    if (json.type() != fjson_type_object) return;
    std::vector<std::pair<std::string, JSON::Value>> members;
    json.members([&](char const* name, JSON::Value const& value) { members.emplace_back(name, value); });
    for (auto& member : members) assign(member.first, convert(member.second));
}

// --- Address

namespace {

JSON::Value stringMember(JSON::Value const& json, char const* name) {
    JSON::Value value = json.type() == fjson_type_object ? json.get(name) : JSON::Value();
    return value.type() == fjson_type_string ? value : JSON::Value();
}

} // namespace

Address::Address(Version const& version, JSON::Value const& json)
    : name_(version, stringMember(json, "name")),
      address_(version, json.type() == fjson_type_string ? json : stringMember(json, "address")) {}

std::string Address::mailbox(Quillet::Data const* data, bool lenient) const {
    try {
        std::string name = name_.process(data, lenient);
        std::string address = address_.process(data, lenient);
        if (name.empty()) {
            // the bare address must be one whole e-mail address, so that recipient
            // data cannot add header lines
            Mime::Address check(address.data(), address.size(), true);
            return address;
        }
        Mime::Mailbox mailbox(name.data(), name.size(), address.data(), address.size());
        std::string out;
        Filter::String sink(&out);
        mailbox.encode(&sink, Mime::Capabilities::standard(), false);
        return out;
    } catch (...) {
        return std::string();
    }
}

JSON::Value Address::json(Quillet::Data const* data, bool lenient) const {
    NonEmpty object{JSON::Value(fjson_type_object)};
    object.set("name", name_.process(data, lenient));
    object.set("address", address_.process(data, lenient));
    return object.json();
}

void Address::compile() const {
    name_.compile(false);
    address_.compile(false);
}

Addresses::Addresses(Version const& version, JSON::Value const& document, char const* key) {
    if (document.type() != fjson_type_object) return;
    if (!document.contains(key)) return;
    JSON::Value value = CamelCase(document).get(key);
    switch (value.type()) {
    case fjson_type_string:
    case fjson_type_object: list_.emplace_back(version, value); break;
    case fjson_type_array: {
        std::size_t count = value.size();
        list_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) list_.emplace_back(version, value.get(static_cast<int>(i)));
        break;
    }
    default: break;
    }
}

std::string Addresses::mailbox(Quillet::Data const* data, bool lenient) const {
    std::string joined;
    for (auto const& address : list_) {
        std::string text = address.mailbox(data, lenient);
        if (text.empty()) continue;
        if (!joined.empty()) joined += ", ";
        joined += text;
    }
    return joined;
}

JSON::Value Addresses::json(Quillet::Data const* data, bool lenient) const {
    JSON::Value array(fjson_type_array);
    for (auto const& address : list_) {
        JSON::Value object = address.json(data, lenient);
        if (object.size() > 0) array.append(object);
    }
    return array.size() > 0 ? array : JSON::Value();
}

void Addresses::compile() const {
    for (auto const& address : list_) address.compile();
}

} // namespace Tavolen::Responsive
