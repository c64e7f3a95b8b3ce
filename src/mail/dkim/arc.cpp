// Collecting an ARC chain: the instance prefix, the ordering of the lines by instance,
// the two signature kinds as parsed, and the chain of a message with its error.
#include <strings.h>
#include <cstring>
#include <stdexcept>
#include "mail/dkim/arc.h"
#include "mime/header.h"
#include "mime/object.h"
#include "mime/tokens.h"

namespace Tavolen::Mime {

char const* const cvnone = "none";
char const* const cvpass = "pass";
char const* const cvfail = "fail";

namespace {

std::size_t cfws(char const* data, std::size_t size) {
    return Whitespace(data, size, true).size();
}

// the i= tag like std::stoi: std::out_of_range without the tag
int instanceOf(DkimSignature const& signature) {
    return std::stoi(signature.tags().at("i"));
}

bool hasTags(DkimSignature const& signature, std::initializer_list<char const*> names) {
    for (char const* name : names)
        if (!signature.tags().count(name)) return false;
    return true;
}

enum class Kind { None, Results, Message, Seal };

Kind kindOf(Key const& key) {
    if (key.equals("arc-authentication-results", 26)) return Kind::Results;
    if (key.equals("arc-message-signature", 21)) return Kind::Message;
    if (key.equals("arc-seal", 8)) return Kind::Seal;
    return Kind::None;
}

} // namespace

ArcAuthenticationInstance::ArcAuthenticationInstance(char const* data, std::size_t size) {
    if (!data) size = 0;
    std::size_t i = cfws(data, size);
    std::string keyword;
    i += AuthenticationKeyword(keyword, data + i, size - i).size();
    if (keyword != "i") throw std::runtime_error("Arc-Authentication-Results header does not start with i");
    i += cfws(data + i, size - i);
    if (i >= size || data[i] != '=') throw std::runtime_error("missing =");
    ++i;
    i += cfws(data + i, size - i);
    std::string number;
    i += AuthenticationKeyword(number, data + i, size - i).size();
    instance_ = std::stoi(number);
    i += cfws(data + i, size - i);
    if (i >= size || data[i] != ';') throw std::runtime_error("missing ;");
    consumed_ = i + 1;
}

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
        if (instance < 1 || instance > 1024)
            throw std::runtime_error("arc header contains invalid instance identifier");
        if (results_.size() < std::size_t(instance)) {
            results_.resize(std::size_t(instance), -1);
            messages_.resize(std::size_t(instance), -1);
            seals_.resize(std::size_t(instance), -1);
        }
        int& entry = (*list)[std::size_t(instance - 1)];
        if (entry != -1) throw std::runtime_error("two arc headers have the same istance identifier");
        entry = int(position);
    }
    for (std::size_t k = 0; k < results_.size(); ++k)
        if (results_[k] == -1 || messages_[k] == -1 || seals_[k] == -1)
            throw std::runtime_error("we miss a header in the arc header set");
}

ArcSealSignature::ArcSealSignature(char const* data, std::size_t size, bool strict)
    : DkimSignature(data, size, strict, true) {
    instance_ = instanceOf(*this);
    if (strict && !complete()) throw std::runtime_error("header is incomplete");
}

bool ArcSealSignature::complete() const {
    // t= is optional
    return hasTags(*this, {"i", "a", "b", "cv", "d", "s"});
}

Key const& ArcSealSignature::key() const {
    static Key const key("ARC-Seal", 8);
    return key;
}

ArcMessageSignature::ArcMessageSignature(char const* data, std::size_t size, bool strict)
    : DkimSignature(data, size, strict, true) {
    instance_ = instanceOf(*this);
    if (strict && !complete()) throw std::runtime_error("header is incomplete");
}

bool ArcMessageSignature::complete() const {
    return hasTags(*this, {"i", "a", "b", "bh", "d", "s"}) && !headers().empty();
}

Key const& ArcMessageSignature::key() const {
    static Key const key("ARC-Message-Signature", 21);
    return key;
}

Value const& ArcMessageSignature::original(Header const& header) const {
    for (auto const& line : header.lines()) {
        if (!line.key().equals(key())) continue;
        try {
            ArcMessageSignature parsed(line.value().data(), line.value().size(), true);
            if (parsed.tags() == tags()) return line.value();
        } catch (std::exception const&) {
        }
    }
    return empty_value();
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
    for (std::size_t k = seals_.size(); k > 0; --k) {
        ArcSealSignature const& seal = seals_[k - 1];
        std::string hop = "Invalid arc-seal hop[" + std::to_string(k) + "]: ";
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
