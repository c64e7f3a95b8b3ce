// Collecting an ARC chain: the ordering of the lines by instance and the chain of a
// message with its error.
#include <strings.h>
#include <cstring>
#include <stdexcept>
#include "mail/dkim/arc.h"
#include "mime/header.h"
#include "mime/object.h"
#include "mime/tokens.h"

namespace Tavolen::Mime {

// Finds the ARC lines of a header, groups them by instance and checks what can be checked without
// keys. ArcSealOrder throws on a bad set; ArcSignatures catches that and keeps the first failure
// as text in error_. Its constructor counts, orders, parses and then checks the tags, stopping at
// the first failure, because the later stages index lists that the earlier ones have proved
// complete. Counting and ordering both ask kindOf, so they agree on what an ARC line is.
char const* const cvnone = "none";
char const* const cvpass = "pass";
// The sealing constructor compares a result with this pointer, not with the text, so a result has
// to be this very pointer and not a copy of the word.
char const* const cvfail = "fail";

namespace {

// The values index counts in the ArcSignatures constructor, whose loop runs from 1 to 3; a new
// kind needs a larger array and a longer loop.
enum class Kind { None, Results, Message, Seal };

Kind kindOf(Key const& key) {
    if (key.equals("arc-authentication-results", 26)) return Kind::Results;
    if (key.equals("arc-message-signature", 21)) return Kind::Message;
    if (key.equals("arc-seal", 8)) return Kind::Seal;
    return Kind::None;
}

} // namespace

ArcSealOrder::ArcSealOrder(Header const& header) : header_(header) {
    auto const& lines = header.lines();
    for (std::size_t position = 0; position < lines.size(); ++position) {
        Line const& line = lines[position];
        Kind kind = kindOf(line.key());
        if (kind == Kind::None) continue;
        Value const& value = line.value();
        int instance = 0;
        std::vector<int>* list = nullptr;
        if (kind == Kind::Results) {
            ArcAuthenticationInstance prefix(value.data(), value.size());
            // The temporary is dropped at once; it is built so that an exception from parsing the
            // text after the instance prefix refuses the chain.
            AuthenticationResults(value.data() + prefix.consumed(), value.size() - prefix.consumed(), true);
            instance = prefix.instance();
            list = &results_;
        } else if (kind == Kind::Message) {
            instance = ArcMessageSignature(value.data(), value.size(), true).instance();
            list = &messages_;
        } else {
            instance = ArcSealSignature(value.data(), value.size(), true).instance();
            list = &seals_;
        }
        // The number comes from the message and sets the list sizes below, so it is bounded first;
        // a negative one would turn into a huge size_t.
        if (instance < 1 || instance > 1024)
            throw std::runtime_error("arc header contains invalid instance identifier");
        // The three lists grow together, so testing one is enough. If the first ARC line found is
        // a seal of instance 2 at position 0, all lists get two entries and seals_ becomes {-1,
        // 0}.
        if (results_.size() < std::size_t(instance)) {
            results_.resize(std::size_t(instance), -1);
            messages_.resize(std::size_t(instance), -1);
            seals_.resize(std::size_t(instance), -1);
        }
        // Position 0 is a valid line, so -1 marks a free entry.
        int& entry = (*list)[std::size_t(instance - 1)];
        if (entry != -1) throw std::runtime_error("two arc headers have the same istance identifier");
        entry = int(position);
    }
    // Gaps show up here: instances 1 and 3 alone leave index 1 at -1 in all three lists.
    for (std::size_t k = 0; k < results_.size(); ++k)
        if (results_[k] == -1 || messages_[k] == -1 || seals_[k] == -1)
            throw std::runtime_error("we miss a header in the arc header set");
}

ArcSignatures::ArcSignatures(Object const& object) {
    Header const& header = object.header();
    // a hostile chain must not cost a lookup and a verification per set: count the
    // lines before reading any of them
    std::size_t counts[4] = {0, 0, 0, 0};
    for (auto const& line : header.lines()) ++counts[int(kindOf(line.key()))];
    for (int kind = 1; kind < 4; ++kind)
        if (counts[kind] > maximum) {
            error_ = "Chain has more than " + std::to_string(maximum) + " arc sets";
            return;
        }
    try {
        order_ = std::make_unique<ArcSealOrder>(header);
    } catch (std::exception const& e) {
        error_ = std::string("Could not determine ordering: ") + e.what();
        return;
    }
    // Without ARC lines order_ is set but empty and error_ stays empty, which ArcStatus reads as
    // "none" and sealing as instance 1.
    if (order_->size() == 0) return;
    if (!parseSignature() || !parseChain()) return;
    // ARC signs with rsa-sha256 only, and a message signature must not cover a seal
    if (strcasecmp(message_.algorithm().c_str(), "rsa-sha256") != 0) {
        error_ = "Message signature invalid: algorithm " + message_.algorithm() + " not allowed";
        return;
    }
    for (auto const& name : message_.headers())
        if (strcasecmp(name.c_str(), "arc-seal") == 0) {
            error_ = "Message signature invalid: it signs ARC-Seal";
            return;
        }
    // Newest first, so with hops 1 and 3 both bad the error names hop 3.
    for (std::size_t k = seals_.size(); k > 0; --k) {
        ArcSealSignature const& seal = seals_[k - 1];
        std::string hop = "Invalid arc-seal hop[" + std::to_string(k) + "]: ";
        // Instance 1 must say none and later ones pass, so a missing tag, a cv=fail or a "none" at
        // instance 2 refuses the chain.
        auto cv = seal.tags().find("cv");
        bool valid = cv != seal.tags().end() &&
                     ((strcasecmp(cv->second.c_str(), "none") == 0 && seal.instance() == 1) ||
                      (strcasecmp(cv->second.c_str(), "pass") == 0 && seal.instance() > 1));
        if (!valid) {
            error_ = hop + "invalid cv";
            return;
        }
        if (strcasecmp(seal.algorithm().c_str(), "rsa-sha256") != 0) {
            error_ = hop + "algorithm " + seal.algorithm() + " not allowed";
            return;
        }
        if (seal.domain().empty() || seal.selector().empty()) {
            error_ = hop + "Domain or selector not set in signature";
            return;
        }
    }
}

// Needs at least one set, since back() on an empty list is undefined; the constructor returns
// earlier when there is none.
bool ArcSignatures::parseSignature() {
    try {
        Line const& line = order_->header()[std::size_t(order_->messages().back())];
        message_ = ArcMessageSignature(line.value().data(), line.value().size(), true);
        return true;
    } catch (std::exception const& e) {
        error_ = std::string("Message signature invalid: ") + e.what();
        return false;
    }
}

// Fills seals_ in instance order. On failure the seals before the bad one stay in the list, so
// error_ has to be consulted before it is used as the whole chain.
bool ArcSignatures::parseChain() {
    for (std::size_t k = 1; k <= order_->size(); ++k) {
        try {
            Line const& line = order_->header()[std::size_t(order_->seals()[k - 1])];
            seals_.emplace_back(line.value().data(), line.value().size(), true);
        } catch (std::exception const& e) {
            error_ = "Chain signature [" + std::to_string(k) + "] invalid: " + e.what();
            return false;
        }
    }
    return true;
}

} // namespace Tavolen::Mime
