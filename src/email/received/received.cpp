#include "email/received/received.h"
#include <strings.h>
#include <unistd.h>
#include <cmath>
#include <mutex>
#include <string>
#include "base/json/printer.h"
#include "base/json/utf8.h"
#include "base/toolbox/datetime.h"
#include "email/message/extracted.h"
#include "email/received/properties.h"
#include "mail/report.h"
#include "mime/address.h"
#include "mime/filter/sinks.h"
#include "openssl/crypto/base64.h"

namespace Email {

using Tavolen::JSON::Value;

namespace {

// this host's name, read once
class Hostname {
public:
    Hostname() {
        if (gethostname(buffer_, sizeof buffer_ - 1) != 0) buffer_[0] = '\0';
        buffer_[sizeof buffer_ - 1] = '\0';
    }
    char const* text() const { return buffer_; }

private:
    char buffer_[256] = {};
};

Hostname const& hostname() {
    static Hostname const name;
    return name;
}

PvPropertyMap const& properties() {
    static PvPropertyMap const map;
    return map;
}

bool instruction(Tavolen::Mime::Line const& line) {
    auto const& key = line.key();
    return key.size() >= 5 && strncasecmp(key.data(), "x-pv-", 5) == 0;
}

} // namespace

Received::Received(double time, char const* data, std::size_t size)
    : mimeObject(data, size), header(mimeObject.header()), dkimSignatures(mimeObject),
      document_(fjson_type_object), data_(data), size_(size) {
    document_.set("hostname", Value(hostname().text()));
    Tavolen::Toolbox::DateTime received(std::trunc(time));
    char const* text = received.sql(false);
    document_.set("received", text ? Value(text) : Value());
}

Value const& Received::json() const {
    if (mimeAdded_) return document_;
    // A UTF-8 text goes as it is in "mime". One that is not goes once, in base64 under
    // "mime-base64", the form every JSON reader takes (its bytes in "mime" too would
    // cost six bytes each, as \udcXX, which strict readers refuse); the outbox's reader
    // takes it as "mime". So does a UTF-8 text whose escapes (control characters as
    // \u00xx, six bytes each) would make it longer than base64 at its longest (8 bytes
    // for 3, every "/" written "\/"): the document of a message is never more than that,
    // which is what the advertised SIZE counts on.
    auto both = [this](char const* data, std::size_t size) {
        if (Tavolen::JSON::validUtf8(data, size) &&
            Tavolen::JSON::Printer::printed(data, size) <= (size + 2) / 3 * 8 + 2) {
            document_.set("mime", Value(data, size));
            document_.unset("mime-base64");
        } else {
            document_.unset("mime");
            document_.set("mime-base64", Value(Tavolen::OpenSSL::Base64::encode(data, size)));
        }
    };
    if (headersChanged_) {
        std::string text;
        Tavolen::Filter::String sink(&text);
        mimeObject.encode(&sink, Tavolen::Mime::Capabilities::utf8(), true);
        both(text.data(), text.size());
    } else if (data_) {
        both(data_, size_);
    } else {
        document_.set("mime", Value());
        document_.unset("mime-base64");
    }
    mimeAdded_ = true;
    return document_;
}

bool Received::extract() {
    PvPropertyMap const& map = properties();
    for (Tavolen::Mime::Line const& line : header.lines()) {
        if (!instruction(line)) continue;
        std::string name(line.key().data() + 5, line.key().size() - 5);
        map.process(name, line.value().str(), &document_);
    }
    std::size_t removed = 0;
    header.remove([&removed](Tavolen::Mime::Line const& line) {
        if (!instruction(line)) return false;
        ++removed;
        return true;
    });
    document_.set("extracted", Extracted::received(header).value());
    if (removed == 0) return false;
    mimeAdded_ = false;
    headersChanged_ = true;
    return true;
}

void Received::add(Tavolen::Mime::AuthenticationResults const& results) {
    header.prepend(results);
    mimeAdded_ = false;
    headersChanged_ = true;
}

std::size_t Received::remove(std::function<bool(Tavolen::Mime::Line const&)> const& predicate) {
    std::size_t removed = 0;
    header.remove([&](Tavolen::Mime::Line const& line) {
        if (!predicate(line)) return false;
        ++removed;
        return true;
    });
    if (removed == 0) return 0;
    mimeAdded_ = false;
    headersChanged_ = true;
    return removed;
}

std::size_t Received::recipients(std::function<void(Value const&)> const& callback) const {
    std::size_t count = 0;
    for (char const* name : {"to", "cc", "bcc"}) {
        for (Tavolen::Mime::Value const& value : header.all(name)) {
            try {
                Tavolen::Mime::Targets targets(value.data(), value.size(), true);
                for (auto const& target : targets.targets())
                    for (auto const& mailbox : target->mailboxes()) {
                        callback(Value(mailbox->address().full()));
                        ++count;
                    }
            } catch (...) {
                // the rest of this line is passed over
            }
        }
    }
    return count;
}

Value Received::envelope() const {
    Value given = document_.get("envelope");
    if (given.type() == fjson_type_string) return given;
    for (char const* name : {"return-path", "from", "sender"}) {
        if (!header.contains(name)) continue;
        Tavolen::Mime::Value const& value = header.get(name);
        try {
            Tavolen::Mime::Mailbox mailbox(value.data(), value.size(), true);
            return Value(mailbox.address().full());
        } catch (...) {
            // the next name is tried
        }
    }
    return Value();
}

bool Received::report() const {
    try {
        Tavolen::Mail::Report parser(&mimeObject);
        return parser.process();
    } catch (...) {
        return false;
    }
}

} // namespace Email
