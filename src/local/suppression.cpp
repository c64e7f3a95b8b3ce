/*
 * Decides whether a recipient is suppressed, by whole domain or by exact address. The enabled rows
 * become entries in result order, and an index by lower-case domain is then built over them once.
 * A lookup through the index returns the earliest matching entry, while the scan walks the entries
 * one by one. The text checks stand apart from loading: the loader does not call them.
 */
#include "local/suppression.h"
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include "database/statements.h"
#include "sql/core/rows.h"

namespace Local {

namespace {

// the key of a domain in the index: its ASCII form in lower case
std::string key(Tavolen::Dns::Hostname const& domain) {
    std::string text = domain.ascii();
    // tolower is undefined for negative values, hence the cast to unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

Suppression::Suppression(std::string const& value, int32_t code, char const* extended, char const* description)
    : code_(code), extended_(extended ? extended : ""), description_(description ? description : "") {
    // The last "@" splits the value, so a quoted local part may hold one itself: "a@b"@example.org
    // has the local part "a@b" with its quotes. "@example.org" counts as an address with an empty
    // local part, not as a domain.
    std::size_t at = value.rfind('@');
    std::string domain = at == std::string::npos ? value : value.substr(at + 1);
    address_ = at != std::string::npos;
    if (address_) local_ = value.substr(0, at);
    domain_ = Tavolen::Dns::Hostname(domain.c_str(), false);
}

bool Suppression::hostName(std::string const& text) {
    // Catches the empty text and texts of dots only before the conversion is tried.
    if (text.find_first_not_of('.') == std::string::npos) return false;
    try {
        Tavolen::Dns::Hostname checked(text.c_str(), true);
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

// An empty result means the value is accepted; otherwise it is the reason for refusing it. The
// type is compared exactly, so "Domain" is refused.
std::string Suppression::refusal(std::string const& value, std::string const& type) {
    std::size_t at = value.rfind('@');
    if (type == "address") {
        if (at == std::string::npos) return "an address suppression needs an \"@\"";
        if (at == 0) return "an address suppression needs the local part before its \"@\"";
        // a recipient's local part holds no blank or control character outside quotes
        std::string local = value.substr(0, at);
        // The size test keeps a single quote character from counting as both the opening and the
        // closing one.
        bool quoted = local.size() >= 2 && local.front() == '"' && local.back() == '"';
        // Without the unsigned cast, bytes from 0x80 up could be negative and be taken for control
        // characters, refusing UTF-8 local parts.
        bool plain = std::none_of(local.begin(), local.end(), [](char c) {
            return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
        });
        if (!quoted && !plain) return "the local part before the \"@\" holds a blank or a control character";
        if (!hostName(value.substr(at + 1))) return "the domain after the \"@\" is no host name";
        return std::string();
    }
    if (type == "domain") {
        if (at != std::string::npos) return "a domain suppression holds no \"@\"";
        if (!hostName(value)) return "the domain is no host name";
        return std::string();
    }
    return "the type is neither address nor domain";
}

// A code cell without a leading number gives 0.
Suppression::Suppression(Tavolen::Sql::Row const& row)
    : Suppression(row["value"].str(), static_cast<int32_t>(std::strtol(row["code"].str().c_str(), nullptr, 10)),
                  row["extended"].str().c_str(), row["description"].str().c_str()) {}

bool Suppression::match(std::string const& local, Tavolen::Dns::Hostname const& domain) const {
    if (domain_.empty() || domain.empty()) return false;
    if (domain_ != domain) return false;
    // an address without its local part is no domain: it matches nobody
    if (address_) return !local_.empty() && local_ == local;
    return true;
}

Suppressions::Suppressions(Tavolen::Sql::Connection* connection) {
    Tavolen::Sql::Rows rows(connection, Database::q_select_suppressions, sizeof(Database::q_select_suppressions) - 1);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        Tavolen::Sql::Row const& row = *it;
        // Skipped before hashing, so editing a disabled row leaves the hash alone, while switching
        // a row on or off changes it.
        if (!static_cast<bool>(row["enabled"])) continue;
        hash_.add(row);
        try {
            entries_.emplace_back(row);
        } catch (std::exception const&) {
            // a domain that cannot be converted suppresses nothing
        }
    }
    // Runs after the loop because the index refers to entries by their position in the finished
    // vector.
    index();
}

Suppressions::Suppressions(std::vector<Suppression> entries) : entries_(std::move(entries)) { index(); }

void Suppressions::index() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Suppression const& entry = entries_[i];
        // These entries can match nobody, as in match(), so they are kept in the list but not
        // indexed.
        if (entry.domain().empty() || (entry.address() && entry.local().empty())) continue;
        Domain& domain = domains_[key(entry.domain())];
        if (!entry.address()) {
            // SIZE_MAX marks a domain without a whole-domain entry; later duplicates do not
            // replace the first.
            if (domain.whole == SIZE_MAX) domain.whole = i;
        } else {
            domain.locals.emplace(entry.local(), i);  // keeps the first
        }
    }
}

Suppression const* Suppressions::find(std::string const& local, Tavolen::Dns::Hostname const& domain) const {
    if (domain.empty()) return nullptr;
    auto found = domains_.find(key(domain));
    if (found == domains_.end()) return nullptr;
    std::size_t first = found->second.whole;
    auto exact = found->second.locals.find(local);
    if (exact != found->second.locals.end() && exact->second < first) first = exact->second;
    return first == SIZE_MAX ? nullptr : &entries_[first];
}

Suppression const* Suppressions::scan(std::string const& local, Tavolen::Dns::Hostname const& domain) const {
    // Applies the same earliest-entry rule without the index, at a cost that grows with the number
    // of entries.
    for (auto const& entry : entries_)
        if (entry.match(local, domain)) return &entry;
    return nullptr;
}

} // namespace Local
