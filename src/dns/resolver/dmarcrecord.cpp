#include "dns/resolver/dmarcrecord.h"
#include <cctype>
#include <climits>
#include <string_view>
#include <vector>

namespace Tavolen::Dns {

namespace {

// keywords compare without regard to ASCII case ("p=Reject" is a reject policy)
bool same(std::string_view value, std::string_view word) {
    if (value.size() != word.size()) return false;
    for (std::size_t i = 0; i < value.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(value[i])) != word[i]) return false;
    return true;
}

int policyOf(std::string_view value) {
    if (same(value, "none")) return DmarcRecord::none;
    if (same(value, "quarantine")) return DmarcRecord::quarantine;
    if (same(value, "reject")) return DmarcRecord::reject;
    return 0;
}

// the leading decimal number (0 when there is none), with an optional sign
long long leading(std::string_view value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == '-' || value[i] == '+')) negative = value[i++] == '-';
    long long number = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        number = number * 10 + (value[i] - '0');
        if (number > INT_MAX) number = INT_MAX;
    }
    return negative ? -number : number;
}

// a percentage: one to three digits, 0 to 100
bool readPercentage(std::string_view value, int* number) {
    if (value.empty() || value.size() > 3) return false;
    int n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > 100) return false;
    *number = n;
    return true;
}

// a list of reporting addresses with at least one that reads as a URI (a scheme, a
// colon and more)
bool reportingUri(std::string_view value) {
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::string_view uri = value.substr(0, comma);
        value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
        std::size_t colon = uri.find(':');
        if (colon == 0 || colon == std::string_view::npos || colon + 1 == uri.size()) continue;
        if (!std::isalpha(static_cast<unsigned char>(uri[0]))) continue;
        bool scheme = true;
        for (std::size_t i = 1; i < colon; ++i) {
            auto c = static_cast<unsigned char>(uri[i]);
            if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') scheme = false;
        }
        if (scheme) return true;
    }
    return false;
}

} // namespace

DmarcRecord::DmarcRecord(ns_msg* message, int index) : TxtRecord(message, index) {
    parse();
}

void DmarcRecord::parse() {
    // white space plays no part anywhere in the tag list
    std::string text;
    for (char c : data_)
        if (!std::isspace(static_cast<unsigned char>(c))) text.push_back(c);
    std::string_view rest(text);
    // only a text that starts with exactly "v=DMARC1" is a DMARC record
    std::string_view const version = "v=DMARC1";
    if (rest.substr(0, version.size()) != version ||
        (rest.size() > version.size() && rest[version.size()] != ';'))
        throw Mismatch(ns_t_txt, ns_t_txt);
    bool first = true;
    // a p, sp or pct that does not read makes the record a report-only one
    bool invalid = false;
    std::vector<std::string_view> tags;
    while (!rest.empty()) {
        auto equals = rest.find('=');
        if (equals == std::string_view::npos) break;
        std::string_view tag = rest.substr(0, equals);
        rest.remove_prefix(equals + 1);
        auto semicolon = rest.find(';');
        std::string_view value = rest.substr(0, semicolon);
        rest.remove_prefix(semicolon == std::string_view::npos ? rest.size() : semicolon + 1);
        if (first) {
            first = false;
            continue;
        }
        // a tag named twice makes the whole list invalid
        for (auto const& seen : tags)
            if (seen == tag) throw Mismatch(ns_t_txt, ns_t_txt);
        if (tags.size() < 64) tags.push_back(tag);
        if (tag == "p") {
            policy_ = policyOf(value);
            if (policy_ == 0) invalid = true;
        } else if (tag == "sp") {
            subdomainPolicy_ = policyOf(value);
            if (subdomainPolicy_ == 0) invalid = true;
        } else if (tag == "adkim" || tag == "aspf") {
            Type& type = tag == "adkim" ? dkim_ : spf_;
            if (same(value, "r")) type = relaxed;
            else if (same(value, "s")) type = strict;
        } else if (tag == "fo") {
            if (value == "0") failureOptions_ = 0;
            else if (value == "1") failureOptions_ = 1;
            else if (same(value, "d")) failureOptions_ = 2;
            else if (same(value, "s")) failureOptions_ = 3;
        } else if (tag == "pct") {
            if (!readPercentage(value, &percentage_)) invalid = true;
        } else if (tag == "rf") {
            if (same(value, "afrf")) reportFormat_ = 0;
        } else if (tag == "ri") {
            long long number = leading(value);
            if (number >= 0) reportInterval_ = long(number);
        } else if (tag == "rua") {
            rua_ = value;
        } else if (tag == "ruf") {
            ruf_ = value;
        }
    }
    // no valid p, or an sp or pct that does not read: with a reporting address the
    // record counts as p=none (its reports still go), without one it is no policy
    if (policy_ == 0 || invalid) {
        if (!reportingUri(rua_)) throw Mismatch(ns_t_txt, ns_t_txt);
        policy_ = none;
        subdomainPolicy_ = 0;
        percentage_ = 100;
    }
}

} // namespace Tavolen::Dns
