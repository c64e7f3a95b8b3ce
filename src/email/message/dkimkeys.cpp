/*
 * Reads the entries of a "dkim" JSON value into parsed keys and adds them to an outgoing mail
 * message. DkimKeys first brings the value to array form; each() then builds one FromJson per
 * entry and hands it to a callback, and applyto() supplies the callback that creates signing and
 * sealing keys. An entry that cannot be read throws while its FromJson is built, and each()
 * catches that and goes on with the next. A FromJson is destroyed after its callback returns, so a
 * callback must not keep references to it.
 */
#include "email/message/dkimkeys.h"
#include <cstring>
#include <stdexcept>
#include <strings.h>
#include "base/logging/global.h"
#include "base/toolbox/datetime.h"
#include "dns/names/hostname.h"
#include "mail/message.h"
#include "openssl/library/exception.h"

namespace DKIM {

namespace {

using Tavolen::JSON::Value;

// the text of a value: a string's text, another value's JSON text, null for null
char const* textOf(Value const& value) { return value.type() == fjson_type_null ? nullptr : value.c_str(); }

// A member of another type, such as a number, throws instead of being turned into text.
Value requiredString(Value const& entry, char const* name) {
    Value value = entry.get(name);
    if (value.type() != fjson_type_string) throw std::runtime_error("invalid dkim key in json");
    return value;
}

// The algorithm is optional and compared with case: "RSA-SHA1" or a null gives rsa-sha256.
Tavolen::Mime::DkimKey readKey(Value const& entry) {
    bool report = entry.get("report").boolean();
    Value algorithm = entry.get("algorithm");
    char const* name = textOf(algorithm);
    // only the exact words select SHA-1
    bool sha1 = name && (std::strcmp(name, "sha1") == 0 || std::strcmp(name, "rsa-sha1") == 0);
    Value key = requiredString(entry, "key");
    Value selector = requiredString(entry, "selector");
    Value domain = requiredString(entry, "domain");
    return Tavolen::Mime::DkimKey(Tavolen::Dns::Hostname(domain.c_str(), false), selector.c_str(), key.c_str(),
                                  sha1 ? "rsa-sha1" : "rsa-sha256", report);
}

// Only a JSON integer is taken directly as seconds. A number with a fraction is not
// fjson_type_int, so its text goes to the date parser like a string.
std::int64_t readExpire(Value const& value) {
    switch (value.type()) {
    case fjson_type_null:
        return 0;
    case fjson_type_int:
        return value.numeric();
    default:
        return std::int64_t(Tavolen::Toolbox::DateTime(value.c_str()).seconds());
    }
}

Tavolen::Mime::Canonicalization readCanonicalization(Value const& entry) {
    // An absent member takes the default object, while a member that is present but null reaches
    // the other constructor as a null pointer.
    if (!entry.contains("canonicalization")) return Tavolen::Mime::Canonicalization();
    return Tavolen::Mime::Canonicalization(textOf(entry.get("canonicalization")));
}

} // namespace

JsonHeaders::JsonHeaders(Value const& value) : value_(value) {
    if (value_.type() != fjson_type_array) return;
    std::size_t count = value_.size();
    for (std::size_t i = 0; i < count; ++i) {
        // the element's node stays alive inside the array that value_ holds
        Value element = value_.get(int(i));
        // Skipped nulls make positions in names_ differ from those in the array: ["a", null, "b"]
        // gives "b" index 1.
        if (element.type() == fjson_type_null) continue;
        names_.push_back(element.c_str());
    }
}

// The key is read in the initializer list, so an unusable one throws before the other members are
// looked at.
FromJson::FromJson(Value const& entry) : key_(readKey(entry)), headers_(entry.get("headers")) {
    expire_ = readExpire(entry.get("expire"));
    Value protocols = entry.get("protocols");
    if (protocols.type() == fjson_type_array) {
        std::size_t count = protocols.size();
        for (std::size_t i = 0; i < count; ++i) {
            char const* text = textOf(protocols.get(int(i)));
            if (!text) continue;
            if (strcasecmp(text, "dkim") == 0) dkim_ = true;
            if (strcasecmp(text, "arc") == 0) arc_ = true;
        }
    }
    priority_ = std::int32_t(entry.get("priority").numeric());
    oversign_ = entry.get("oversign").boolean();
    canonicalization_ = readCanonicalization(entry);
    // No recognised protocol means signing: a missing list, an empty one and ["other"] all end
    // here, while ["arc"] stays sealing only.
    if (!dkim_ && !arc_) dkim_ = true;
}

} // namespace DKIM

namespace Email {

namespace {

// no keys are null (most messages have none: no empty array made for them)
Tavolen::JSON::Value asArray(Tavolen::JSON::Value const& dkim) {
    if (dkim.type() == fjson_type_array) return dkim;
    if (dkim.type() != fjson_type_object) return Tavolen::JSON::Value();
    Tavolen::JSON::Value array(fjson_type_array);
    array.append(dkim);
    return array;
}

// the text of the RSA size check of the key reader
constexpr char const* weakKey = "RSA key shorter than 1024 bits";

// a member's text for the log: control bytes shown as "?", so that a line stays one line
std::string printable(Tavolen::JSON::Value const& value) {
    std::string text = value.str();
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, thus
    // below 0x20, and turn into "?".
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

} // namespace

DkimKeys::DkimKeys(Tavolen::JSON::Value const& dkim) : keys_(asArray(dkim)) {}

std::size_t DkimKeys::each(std::function<void(DKIM::FromJson const&)> const& function) const {
    std::size_t count = keys_.size(), used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        Tavolen::JSON::Value entry = keys_.get(int(i));
        // Declared outside the try block so that the callback runs outside it too: what the
        // callback throws leaves each() and is not taken for a bad entry.
        std::unique_ptr<DKIM::FromJson> key;
        try {
            key = std::make_unique<DKIM::FromJson>(entry);
        } catch (Tavolen::OpenSSL::Exception const& error) {
            // The warning hangs on an exact match with the thrown text. With another wording the
            // entry is still skipped, but silently, as for other errors.
            if (std::strcmp(error.what(), weakKey) == 0) {
                Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
                    << "[DKIM] key of domain " << printable(entry.get("domain")) << " selector "
                    << printable(entry.get("selector")) << " not used: " << weakKey;
            }
            continue;
        } catch (std::exception const&) {
            continue;
        }
        function(*key);
        ++used;
    }
    return used;
}

bool DkimKeys::applyto(Tavolen::Mail::Message* message, char const* hostname) const {
    std::size_t added = each([&](DKIM::FromJson const& entry) {
        if (entry.dkim()) {
            // entry is const, so the key is copied first and the copy moved; an entry with both
            // protocols needs a second copy below.
            Tavolen::Mime::DkimKey key(entry.key());
            message->addDkimKey(Tavolen::Mail::ExtDkimKey(std::move(key), entry.headers(), long(entry.expire()),
                                                          entry.priority(), entry.oversign(),
                                                          entry.canonicalization()));
        }
        if (entry.arc()) {
            Tavolen::Mime::DkimKey key(entry.key());
            message->addArcKey(
                Tavolen::Mail::ArcKey(std::move(key), hostname ? hostname : "", long(entry.expire()), entry.oversign()));
        }
    });
    // FromJson sets at least one protocol, so each counted entry has added a key.
    return added > 0;
}

} // namespace Email
