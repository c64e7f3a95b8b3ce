// Expansion of the macros of domain-specs: every macro is computed in its own
// idle turn (the p macro once the validated names are known) and put into its
// place in the text.
#include <algorithm>
#include <arpa/nameser.h>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <strings.h>
#include "dns/spf/spfcontext.h"
#include "dns/spf/spfsyntax.h"

namespace Tavolen::Dns::Spf2 {

namespace Macro {

Ipv6::Ipv6(DNS::Ip const& ip) {
    static char const hex[] = "0123456789abcdef";
    char* p = text_;
    for (std::size_t i = 0; i < 16; ++i) {
        unsigned char byte = ip.data()[i];
        *p++ = hex[byte >> 4];
        *p++ = '.';
        *p++ = hex[byte & 15];
        *p++ = i == 15 ? '\0' : '.';
    }
}

namespace {

// the value of a letter other than p
std::string value(char letter, Context* context, std::string const& domain) {
    std::string const& sender = context->sender();
    std::size_t at = sender.find('@');
    switch (letter) {
    case 's':
        return sender;
    case 'l':
        // a sender without '@' (only the blocking check has one) has no local part
        return at == std::string::npos ? "postmaster" : sender.substr(0, at);
    case 'o':
        // Both parts split at the first '@': "a@b@c" has the local part "a" and the domain "b@c".
        return at == std::string::npos ? sender : sender.substr(at + 1);
    case 'd':
        return domain;
    case 'i':
        if (context->client().version() == 4) return DNS::Printable(context->client()).data();
        return Ipv6(context->client()).data();
    case 'h':
        return context->helo();
    case 'v':
        return context->client().version() == 4 ? "in-addr" : "ip6";
    case 'c':
        return DNS::Printable(context->client()).data();
    case 'r':
        return context->host();
    case 't': {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%ld", static_cast<long>(std::time(nullptr)));
        return buffer;
    }
    default:
        return std::string();
    }
}

// the p macro: the current domain when validated, else a validated subdomain
// of it, else the first validated name, else "unknown"
std::string validated(std::vector<std::string> const& names, std::string const& domain) {
    // Three passes, so that an exact match wins over a subdomain wherever it stands in the list.
    for (std::string const& name : names)
        if (strcasecmp(name.c_str(), domain.c_str()) == 0) return domain;
    for (std::string const& name : names)
        if (samedomain(name.c_str(), domain.c_str())) return name;
    if (!names.empty()) return names.front();
    return "unknown";
}

} // namespace

// Delivers the value of one macro, never from inside the call. The domain and this object are
// copied into the callbacks because the value is computed in a later turn.
void Expand::evaluate(Context* context, char const* domain, Expanded const& callback) const {
    if (escape()) {
        std::string text(1, letter());
        context->tick([text, callback] { callback(text.c_str()); });
        return;
    }
    std::string current(domain);
    if (letter() == 'p') {
        Expand self = *this;
        context->domains([self, current, callback](ValidatedDomains const& domains) {
            self.transform(validated(domains.names(), current), callback);
        });
        return;
    }
    Expand self = *this;
    context->tick([self, context, current, callback] { self.transform(value(self.letter(), context, current), callback); });
}

void Expand::transform(std::string const& value, Expanded const& callback) const {
    if (!hasDigits_ && !reverse_ && delimiters_ == 0) {
        callback(value.c_str());
        return;
    }
    // The delimiters stand just before the closing brace: in "%{d2r-}", 7 characters with one
    // delimiter, they start at 7 - 1 - 1 = 5, the '-'.
    std::string delimiters = delimiters_ ? std::string(data_ + size_ - 1 - delimiters_, delimiters_) : ".";
    std::vector<std::string> parts(1);
    for (char c : value) {
        if (delimiters.find(c) != std::string::npos)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    if (reverse_) std::reverse(parts.begin(), parts.end());
    std::size_t first = 0;
    if (hasDigits_ && digits_ < parts.size()) first = parts.size() - digits_;
    std::string result;
    for (std::size_t i = first; i < parts.size(); ++i) {
        // Parts are joined with dots whatever they were split at, so "a-b" split at '-' becomes
        // "a.b".
        if (i > first) result += '.';
        result += parts[i];
    }
    while (!result.empty() && result.back() == '.') result.pop_back();
    callback(result.c_str());
}

// Notes where a value will go in the text without the macros. Neighbouring macros get the same
// offset.
std::size_t Result::gap() {
    offsets_.push_back(text_.size());
    ++outstanding_;
    return offsets_.size() - 1;
}

void Result::fill(std::size_t index, char const* text) {
    if (index >= offsets_.size()) throw std::out_of_range("macro index");
    std::string value(text);
    text_.insert(offsets_[index], value);
    // Values may arrive in any order, so only later gaps move. With the text "ab" and gaps at 1
    // and 2, filling the first with "123" gives "a123b" and moves the second to 5.
    for (std::size_t i = index + 1; i < offsets_.size(); ++i) offsets_[i] += value.size();
    if (--outstanding_ > 0) return;
    Expanded callback = std::move(callback_);
    std::string whole = std::move(text_);
    delete this;
    callback(whole.c_str());
}

void String::evaluate(Context* context, char const* domain, Expanded const& callback) const {
    if (expands_.empty()) {
        // Text without macros takes a tick too, since Spec::evaluate still has the end part to
        // start after this call returns.
        std::string text(data_, size_);
        context->tick([text, callback] { callback(text.c_str()); });
        return;
    }
    Result* result = new Result(callback);
    char const* position = data_;
    std::vector<std::size_t> gaps;
    for (Expand const& expand : expands_) {
        // Copies the text between the previous macro and this one; it is empty when they touch.
        result->literal(position, std::size_t(expand.data() - position));
        gaps.push_back(result->gap());
        position = expand.data() + expand.size();
    }
    result->literal(position, std::size_t(data_ + size_ - position));
    // nothing below completes before the loop runs, so the result is complete here
    for (std::size_t i = 0; i < expands_.size(); ++i) {
        std::size_t index = gaps[i];
        expands_[i].evaluate(context, domain, [result, index](char const* text) { result->fill(index, text); });
    }
}

} // namespace Macro

namespace Domain {

// The two parts may finish in either order: one goes in front of whatever is there, the other
// behind it. Each must arrive exactly once, because the last one deletes this object and passes on
// the name.
void Result::prepend(char const* text) {
    name_.insert(0, text);
    done();
}

void Result::append(char const* text) {
    name_.append(text);
    done();
}

void Result::done() {
    if (--outstanding_ > 0) return;
    Expanded callback = std::move(callback_);
    std::string name = std::move(name_);
    delete this;
    callback(name.c_str());
}

void Spec::evaluate(Context* context, char const* domain, Expanded const& callback) const {
    Result* result = new Result(callback);
    string_.evaluate(context, domain, [result](char const* text) { result->prepend(text); });
    if (end_.macro()) {
        end_.expand().evaluate(context, domain, [result](char const* text) { result->append(text); });
    } else {
        // The label is copied because the tick runs after this call has returned.
        std::string label(end_.data(), end_.size());
        context->tick([result, label] { result->append(label.c_str()); });
    }
}

} // namespace Domain

} // namespace Tavolen::Dns::Spf2
