/*
 * Signs a message with DKIM, removes older signatures and sorts DKIM-Signature lines. Object::sign
 * has DkimHeader::build canonicalise the chosen header lines, hash the body and sign those lines
 * together with the new header's own text; it then removes earlier signatures of the same domain
 * and selector and prepends the new line. Signing and writing share foldDkimHeader, because under
 * simple canonicalisation the signed bytes must equal the written ones. Timestamps come from one
 * exchangeable, process-wide clock.
 */
#include "mail/dkim/signing.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <strings.h>
#include "mime/filter/sinks.h"
#include "mime/filter/text.h"
#include "mime/header.h"
#include "mime/object.h"

namespace Tavolen::Mime {

namespace {

long systemClock() { return long(std::time(nullptr)); }

std::atomic<DkimClock> currentClock{&systemClock};

std::string printed(long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%ld", value);
    return buffer;
}

} // namespace

DkimClock dkimClock(DkimClock clock) {
    // Null puts the system clock back, so the stored pointer is never null and can be called
    // unchecked. The former clock is returned, which lets a caller restore it.
    return currentClock.exchange(clock ? clock : &systemClock);
}

long dkimNow() {
    return currentClock.load()();
}

std::vector<char const*> const& DkimHeader::defaults() {
    static std::vector<char const*> const names = {
        "from", "sender", "reply-to", "subject", "date", "message-id", "to",
        "cc", "mime-version", "content-type", "content-transfer-encoding", "content-id", "content-description",
        "resent-date", "resent-from", "resent-sender", "resent-to", "resent-cc", "resent-message-id",
        "in-reply-to", "references", "list-id", "list-help", "list-unsubscribe", "list-subscribe",
        "list-post", "list-owner", "list-archive"};
    return names;
}

std::string foldHeaderLine(char const* name, std::string const& value) {
    Filter::Memory memory;
    {
        // The enclosing block destroys wrap before the CR LF is appended, so whatever it writes on
        // destruction lands ahead of the line end.
        Filter::WordWrap wrap(Capabilities::standard(), &memory);
        wrap.process(name, std::strlen(name), true);
        wrap.process(": ", 2, true);
        wrap.process(value.data(), value.size(), false);
    }
    memory.append("\r\n", 2, true);
    return memory.buffer();
}

std::string foldDkimHeader(std::string const& value) {
    return foldHeaderLine("DKIM-Signature", value);
}

void DkimHeader::build(Capabilities const& capabilities, Object const& object, DkimKey const& key,
                       std::function<bool(char const*, std::size_t)> const& extra, long expiry, bool oversign,
                       Canonicalization const& canonicalization) {
    Header const& header = object.header();
    if (header.get("from").size() == 0) throw std::runtime_error("Cannot create DKIM header without a from address");

    CanonicalizedHeader canonical(capabilities, canonicalization.headerSimple());
    auto const& names = defaults();
    // Runs from the last line to the first, the order in which DKIM verifiers match a name that
    // occurs more than once.
    for (std::size_t i = header.size(); i-- > 0;) {
        Line const& line = header[i];
        Key const& name = line.key();
        bool listed = std::any_of(names.begin(), names.end(), [&](char const* known) {
            // The lengths are compared first: strncasecmp over the size of name alone would let a
            // field called "f" match "from".
            return std::strlen(known) == name.size() && strncasecmp(known, name.data(), name.size()) == 0;
        });
        if (listed || extra(name.data(), name.size())) canonical.add(line);
    }

    CanonicalizedBody body(capabilities, object.body(), canonicalization.bodySimple());
    Algorithm algorithm(key.algorithm().c_str());

    DkimSignature signature;
    signature.version("1");
    signature.algorithm(key.algorithm());
    signature.querymethods("dns/txt");
    signature.timestamp(printed(currentClock.load()()));
    signature.canonicalization(canonicalization.text());
    signature.selector(key.selector());
    signature.hash(BodyHash(body, algorithm).str());
    signature.domain(key.domain().ascii() ? key.domain().ascii() : "");
    std::string list;
    {
        Filter::String sink(&list);
        canonical.names().encode(&sink, false);
    }
    signature.headers(list.data(), list.size(), oversign);
    signature.report(key.report());
    // expiry is written as given, so it has to be a point in time like the timestamp, not a
    // lifetime; 0 leaves the tag out.
    if (expiry != 0) signature.expiration(printed(expiry));

    std::string value = signature.str(true);
    std::string data = canonical.text();
    // canonical.text() has no line end after its last line; this one parts it from the signature's
    // own line, which goes in last, with an empty b= and no CR LF after it, as DKIM demands.
    data += "\r\n";
    if (canonicalization.headerSimple()) {
        // the folds up to "b=" depend only on the value and on the first piece of the
        // signature, which is always 72 characters long
        std::string written = foldDkimHeader(value + ";\r\n b=" + std::string(72, 'X'));
        // The last "b=" is the tag: the base64 of the body hash may contain "b=" too, but the row
        // of X after the tag cannot.
        data += written.substr(0, written.rfind("b=") + 2);
    } else {
        // The relaxed form of the line that gets written: lower-case name, no blank after the
        // colon, and the fold before b= reduced to one blank.
        data += "dkim-signature:" + value + "; b=";
    }
    // 72 has to agree with the placeholder above. A 1024-bit key, the smallest allowed, gives 128
    // bytes or 172 base64 characters, cut into 72, 74 and 26, so the first piece is full.
    PartialSignature signed_(key, data, 72);
    value_ = value + ";\r\n b=" + signed_.str();
}

bool Object::sign(Capabilities const& capabilities, DkimKey const& key, std::initializer_list<char const*> const& extra,
                  long expiry, bool oversign, Canonicalization const& canonicalization) {
    try {
        DkimHeader header(capabilities, *this, key, ExtraHeaders<std::initializer_list<char const*> const>(extra),
                          expiry, oversign, canonicalization);
        // Runs after the build, so a throw there leaves the old signatures in place, and before
        // prepend, or the new signature would be removed as well.
        unsign(key);
        header_.prepend(header);
        return true;
    } catch (...) {
        return false;
    }
}

bool Object::sign(Capabilities const& capabilities, DkimKey const& key, long expiry, bool oversign,
                  Canonicalization const& canonicalization) {
    return sign(capabilities, key, std::initializer_list<char const*>{}, expiry, oversign, canonicalization);
}

bool Object::sign(Capabilities const& capabilities, DkimKey const& key, std::vector<std::string> const& extra,
                  long expiry, bool oversign, Canonicalization const& canonicalization) {
    try {
        DkimHeader header(capabilities, *this, key, ExtraHeaders<std::vector<std::string> const>(extra), expiry,
                          oversign, canonicalization);
        unsign(key);
        header_.prepend(header);
        return true;
    } catch (...) {
        return false;
    }
}

bool Object::sign(Capabilities const& capabilities, DkimKey const& key, std::vector<char const*> const& extra,
                  long expiry, bool oversign, Canonicalization const& canonicalization) {
    try {
        DkimHeader header(capabilities, *this, key, ExtraHeaders<std::vector<char const*> const>(extra), expiry,
                          oversign, canonicalization);
        unsign(key);
        header_.prepend(header);
        return true;
    } catch (...) {
        return false;
    }
}

void Object::unsign(DkimKey const& key) {
    unsign(key.domain(), key.selector());
}

void Object::unsign(Dns::Hostname const& domain, std::string const& selector) {
    if (domain.empty()) return;
    // A line goes when both its domain and its selector match, ignoring case; signatures by
    // others, incomplete ones and ones that do not parse stay.
    header_.remove([&](Line const& line) {
        if (!line.key().equals("dkim-signature", 14)) return false;
        try {
            DkimSignature signature(line.value().data(), line.value().size(), false, false);
            if (!signature.complete()) return false;
            if (strcasecmp(signature.selector().c_str(), selector.c_str()) != 0) return false;
            Dns::Hostname signer(signature.domain().c_str(), false);
            return !signer.empty() && strcasecmp(signer.ascii(), domain.ascii()) == 0;
        } catch (...) {
            return false;
        }
    });
}

Header& Header::prepend(DkimHeader const& header) {
    std::string text = foldDkimHeader(header.value());
    char const* kept = preserve(text.c_str());
    lines_.insert(lines_.begin(), Line(kept));
    return *this;
}

Header& Header::sort(std::function<bool(DkimSignature const&, DkimSignature const&)> const& less) {
    std::vector<std::size_t> positions;
    std::vector<DkimSignature> signatures;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (!lines_[i].key().equals("dkim-signature", 14)) continue;
        try {
            // Comes before the push_back: if parsing throws, neither list grows, so signatures[k]
            // still belongs to positions[k]. Such a line keeps its place.
            signatures.emplace_back(lines_[i].value().data(), lines_[i].value().size(), true, false);
            positions.push_back(i);
        } catch (...) {
        }
    }
    if (positions.size() < 2) return *this;
    std::vector<std::size_t> order(positions.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return less(signatures[a], signatures[b]); });
    std::vector<Line> snapshot;
    for (std::size_t position : positions) snapshot.push_back(lines_[position]);
    for (std::size_t i = 0; i < positions.size(); ++i) lines_[positions[i]] = snapshot[order[i]];
    return *this;
}

} // namespace Tavolen::Mime
