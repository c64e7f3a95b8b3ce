#include "email/message/utf8.h"
#include <cstring>
#include <vector>
#include "mime/filter/codecs.h"
#include "mime/filter/sinks.h"

namespace Email {

using Tavolen::JSON::Value;

namespace {

bool ascii(char const* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (static_cast<unsigned char>(data[i]) >= 0x80) return false;
    return true;
}

// the repaired text when the text needs it
bool repair(char const* data, std::size_t size, std::string& out) {
    if (ascii(data, size)) return false;
    out = wellFormed(data, size);
    return out.size() != size || std::memcmp(out.data(), data, size) != 0;
}

// whether every text and member name inside is ASCII: then nothing needs repair
bool asciiThroughout(Value const& value) {
    switch (value.type()) {
    case fjson_type_string: return ascii(value.c_str(), value.size());
    case fjson_type_object: {
        bool all = true;
        value.members([&](char const* name, Value const& member) {
            all = all && ascii(name, std::strlen(name)) && asciiThroughout(member);
        });
        return all;
    }
    case fjson_type_array: {
        std::size_t count = value.size();
        for (std::size_t i = 0; i < count; ++i)
            if (!asciiThroughout(value.get(int(i)))) return false;
        return true;
    }
    default: return true;
    }
}

} // namespace

std::string wellFormed(char const* data, std::size_t size) {
    std::string out;
    out.reserve(size);
    Tavolen::Filter::String sink(&out);
    {
        Tavolen::Filter::Utf8Validate validate(&sink, true);
        validate.process(data, size, false);
    }
    // an unfinished sequence at the end was held back by the filter and is lost: mark it
    std::size_t tail = 0;
    while (tail < size && tail < 4 && (static_cast<unsigned char>(data[size - 1 - tail]) & 0xC0) == 0x80) ++tail;
    unsigned char lead = tail < size ? static_cast<unsigned char>(data[size - 1 - tail]) : 0;
    // only a byte that may start a sequence waits for more (others were replaced)
    if (lead >= 0xC2 && lead <= 0xF4) {
        std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (tail + 1 < length) out += "\xEF\xBF\xBD";
    }
    return out;
}

namespace {

// the value with every text and member name made well-formed UTF-8; the same node
// where nothing needed it
Value repaired(Value const& value) {
    switch (value.type()) {
    case fjson_type_string: {
        // read where the node holds it
        std::string out;
        return repair(value.c_str(), value.size(), out) ? Value(out) : value;
    }
    case fjson_type_object: {
        // names are borrowed from the node (alive as long as the value); a repaired
        // one is kept in the member
        struct Member {
            char const* name;
            std::string fixed;
            Value value;
        };
        std::vector<Member> members;
        members.reserve(value.size());
        bool changed = false;
        value.members([&](char const* name, Value const& member) {
            std::string fixed;
            bool renamed = repair(name, std::strlen(name), fixed);
            Value inner = repaired(member);
            changed = changed || renamed || inner.object() != member.object();
            members.push_back({renamed ? nullptr : name, std::move(fixed), inner});
        });
        if (!changed) return value;
        Value out(fjson_type_object);
        for (auto const& member : members) out.set(member.name ? member.name : member.fixed.c_str(), member.value);
        return out;
    }
    case fjson_type_array: {
        std::size_t count = value.size();
        std::vector<Value> items;
        items.reserve(count);
        bool changed = false;
        for (std::size_t i = 0; i < count; ++i) {
            Value item = value.get(int(i));
            items.push_back(repaired(item));
            changed = changed || items.back().object() != item.object();
        }
        if (!changed) return value;
        Value out(fjson_type_array);
        for (auto const& item : items) out.append(item);
        return out;
    }
    default: return value;
    }
}

} // namespace

Value wellFormed(Value const& value) {
    // most documents hold only ASCII: they are looked at, not rebuilt
    return asciiThroughout(value) ? value : repaired(value);
}

} // namespace Email
