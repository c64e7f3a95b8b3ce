/*
 * Turns a header instruction, given as a name and a text, into a member of a JSON document. The
 * map's constructor fills a table of rows; its process looks the name up and leaves the writing to
 * the row found, while a name without a row is dropped or stored under itself. Rows keep nothing
 * between calls: what several header lines build together lives in the document passed in, so the
 * order of calls shows in the result.
 */
#include "email/received/properties.h"
#include <strings.h>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "base/json/value.h"
#include "email/message/message.h"

namespace Email {

using Tavolen::JSON::Value;

// Names that differ only in case are equal keys for the table and the ignored set, so "Tag" finds
// the row "tag".
bool Compare::icase::operator()(std::string const& a, std::string const& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

namespace {

void objectify(Value* document) {
    if (document->type() != fjson_type_object) *document = Value(fjson_type_object);
}

} // namespace

bool PvValueProperty::process(std::string const& value, Value* document) const {
    objectify(document);
    document->set(member_.c_str(), Value(value));
    return true;
}

bool PvFlagProperty::process(std::string const& value, Value* document) const {
    objectify(document);
    document->set(member_.c_str(), Value(Email::flag(Value(value))));
    return true;
}

bool PvArrayProperty::process(std::string const& value, Value* document) const {
    objectify(document);
    Value array;
    // What earlier lines stored is taken up again: two "tag" lines "a" and "b" leave ["a","b"]. A
    // member of another type gives way to a new array.
    if (document->contains(member_.c_str())) array = document->get(member_.c_str());
    if (array.type() != fjson_type_array) array = Value(fjson_type_array);
    array.append(Value(value));
    document->set(member_.c_str(), array);
    return true;
}

bool PvObjectProperty::process(std::string const& value, Value* document) const {
    objectify(document);
    Value object;
    // The inner members already there are kept, so "smarthost-hostname" and "smarthost-port" fill
    // one object in either order.
    if (document->contains(member_.c_str())) object = document->get(member_.c_str());
    if (object.type() != fjson_type_object) object = Value(fjson_type_object);
    object.set(inner_.c_str(), Value(value));
    document->set(member_.c_str(), object);
    return true;
}

// "60, 0, 300x, 900" appends 60, 300 and 900: the zero is left out and text behind the digits is
// passed over. "60,,300" appends 60 alone, because an entry that does not start with a digit ends
// the list.
bool PvSeparatedProperty::process(std::string const& value, Value* document) const {
    objectify(document);
    Value result;
    if (document->contains(member_.c_str())) result = document->get(member_.c_str());
    bool appended = false;
    char const* p = value.c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    // strtoull would also take a sign; the digit test stops at "-5" before it can be read as a
    // huge number.
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        char* end = nullptr;
        errno = 0;
        unsigned long long number = std::strtoull(p, &end, 10);
        // The low 32 bits count: 4294967297 is stored as 1, and 4294967296 becomes 0 and is left
        // out.
        auto narrowed = static_cast<std::int32_t>(static_cast<std::uint32_t>(number));
        if (narrowed != 0) {
            if (!appended && result.type() != fjson_type_array) result = Value(fjson_type_array);
            appended = true;
            result.append(Value(static_cast<int>(narrowed)));
        }
        char const* next = std::strchr(p, separator_);
        if (!next) break;
        p = next + 1;
        while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    }
    // Without a usable number the member is written back as it was, or as null when it was absent.
    document->set(member_.c_str(), result);
    return true;
}

PvPropertyMap::PvPropertyMap() {
    auto value = [this](char const* name, char const* member) {
        table_.emplace(name, std::make_unique<PvValueProperty>(member));
    };
    auto array = [this](char const* name, char const* member) {
        table_.emplace(name, std::make_unique<PvArrayProperty>(member));
    };
    auto object = [this](char const* name, char const* member, char const* inner) {
        table_.emplace(name, std::make_unique<PvObjectProperty>(member, inner));
    };
    value("envelope", "envelope");
    array("ip", "ips");
    auto flag = [this](char const* name, char const* member) {
        table_.emplace(name, std::make_unique<PvFlagProperty>(member));
    };
    // Both names write one member, so the line processed last decides.
    flag("keepbody", "keepmime");
    flag("keepmime", "keepmime");
    value("maxattempts", "maxattempts");
    value("account", "account");
    value("campaign", "campaign");
    value("maxdelivertime", "maxdelivertime");
    object("results-queue", "queues", "results");
    object("failure-queue", "queues", "failure");
    object("success-queue", "queues", "success");
    object("retry-queue", "queues", "retry");
    object("dsn-queue", "queues", "dsn");
    value("delayed", "delayed");
    object("smarthost-hostname", "smarthost", "hostname");
    object("smarthost-port", "smarthost", "port");
    object("smarthost-username", "smarthost", "username");
    object("smarthost-password", "smarthost", "password");
    value("inlinecss", "inlinecss");
    object("dsn-notify", "dsn", "notify");
    object("dsn-orcpt", "dsn", "orcpt");
    object("dsn-ret", "dsn", "ret");
    object("dsn-envid", "dsn", "envid");
    array("tag", "tags");
    table_.emplace("retries", std::make_unique<PvSeparatedProperty>("retries", ','));
    value("security", "security");
    value("until", "until");
    value("tracing", "tracing");
    // Several of these are members that rows build up. Without "tags" here, an "x-pv-tags" line
    // would replace the array of the "tag" lines by a plain string.
    ignored_ = {"recipient", "seen", "ips", "key", "body", "results", "queues", "tags", "trace"};
}

bool PvPropertyMap::process(std::string const& name, std::string const& value, Value* document) const {
    auto row = table_.find(name);
    if (row != table_.end()) return row->second->process(value, document);
    if (ignored_.count(name)) return false;
    if (document->type() != fjson_type_object) *document = Value(fjson_type_object);
    document->set(name.c_str(), Value(value));
    return true;
}

} // namespace Email
