/*
 * Turns the query variables of a request into criteria and tests delivery attempts against them.
 * The constructor does all the parsing; match() then requires every active criterion to hold and
 * stops at the first that refuses. An attempt that lacks a field which an active criterion
 * compares is refused. The filter shares ownership of the snapshot, so pool lookups keep using the
 * configuration it was built with.
 */
#include "log/clients/filter.h"
#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include "base/toolbox/datetime.h"
#include "database/snapshot.h"
#include "dns/core/ip.h"
#include "http/server/header.h"
#include "local/pools.h"
#include "log/delivery/attempts.h"
#include "mime/filter/codecs.h"

namespace Log {

namespace {

std::string value(Tavolen::Httpd::Variables const& variables, char const* name) {
    char const* text = variables.get(name);
    return text ? std::string(text) : std::string();
}

// the members of a comma-separated text: empty members count, except one after a
// trailing comma
std::set<std::string> members(std::string const& text) {
    std::set<std::string> result;
    std::size_t start = 0;
    // The limit counts distinct members, since the set drops repeats. "a,,b," gives "a", "" and
    // "b": after the last comma start equals the size and the loop ends.
    while (start < text.size() && result.size() < Filter::maxMembers) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            result.insert(text.substr(start));
            break;
        }
        result.insert(text.substr(start, comma - start));
        start = comma + 1;
    }
    return result;
}

// 0 when absent (no bound), the current time for text of no known form
double bound(Tavolen::Httpd::Variables const& variables, char const* name) {
    char const* text = variables.get(name);
    // match() applies a bound only when it is above 0, so 0 switches it off.
    if (!text) return 0;
    return Tavolen::Toolbox::DateTime(text).seconds();
}

// the first place of the word in the text, ignoring the case of ASCII letters
char const* find(char const* text, std::string const& word) { return strcasestr(text, word.c_str()); }

} // namespace

FilterText::FilterText(char const* text) {
    if (!text) return;
    char const* position = text;
    while (*position && words_.size() < Filter::maxWords) {
        while (*position == ' ') ++position;
        char const* end = position;
        while (*end && *end != ' ') ++end;
        if (end > position) words_.emplace_back(position, end);
        position = end;
    }
}

bool FilterText::match(char const* message) const {
    if (!message) return false;
    char const* rest = message;
    for (std::string const& word : words_) {
        // Taking the first place of each word leaves the longest rest for the next one, so no
        // other choice has to be tried.
        char const* found = find(rest, word);
        if (!found) return false;
        // The words "mailbox full" fit "Mailbox is FULL" but not "mailboxfull": there the
        // character skipped after "mailbox" is the "f", and only "ull" is left to search.
        rest = found + word.size();
        // one character past the end of the found word, then no white space
        if (*rest) ++rest;
        while (*rest && std::isspace(static_cast<unsigned char>(*rest))) ++rest;
    }
    return true;
}

Filter::Filter(Tavolen::Httpd::Variables const& variables, std::shared_ptr<Database::Snapshot const> const& snapshot)
    : localip_(value(variables, "localip")),
      remoteip_(value(variables, "remoteip")),
      domain_(value(variables, "domain")),
      pool_(value(variables, "pool")),
      snapshot_(snapshot),
      results_(members(value(variables, "results"))),
      states_(members(value(variables, "states"))),
      words_(variables.get("text")) {
    std::string tags = value(variables, "tags");
    if (!tags.empty()) {
        std::string decoded = Tavolen::Filter::UrlDecode::decode(tags.data(), tags.size());
        try {
            Tavolen::JSON::Value parsed = Tavolen::JSON::Parsed(decoded.data(), decoded.size()).value();
            // An empty array must not become the criterion, as match() would find none of its
            // elements and refuse every attempt.
            if (parsed.type() == fjson_type_array && parsed.size() > 0) tags_ = parsed;
        } catch (std::exception const&) {
            // not one complete JSON document: no tags criterion
        }
    }
    begin_ = bound(variables, "begin");
    until_ = bound(variables, "until");
}

bool Filter::sentThroughPool(Attempt const& attempt) const {
    // A pool named in the attempt settles the question alone; only without one is the sending
    // address looked for among the pool's addresses in the snapshot.
    if (char const* pool = attempt.pool()) return pool_ == pool;
    char const* from = attempt.from();
    if (!from || !snapshot_ || !snapshot_->pools) return false;
    Local::Pool const* pool = snapshot_->pools->pool(pool_);
    if (!pool) return false;
    try {
        DNS::Ip address(from);
        for (auto const& ip : pool->ips()) {
            if (ip == address) return true;
        }
    } catch (std::exception const&) {
        // not a numeric address
    }
    return false;
}

bool Filter::match(Attempt const& attempt) const {
    if (!localip_.empty()) {
        char const* from = attempt.from();
        // Compared as text, so another spelling of the same IPv6 address does not fit: "::1"
        // differs from "0:0:0:0:0:0:0:1".
        if (!from || localip_ != from) return false;
    }
    if (!remoteip_.empty()) {
        char const* to = attempt.to();
        if (!to || remoteip_ != to) return false;
    }
    if (!domain_.empty()) {
        char const* domain = attempt.domain();
        if (!domain || strcasecmp(domain, domain_.c_str()) != 0) return false;
    }
    if (!pool_.empty() && !sentThroughPool(attempt)) return false;
    if (!results_.empty()) {
        char const* result = attempt.result();
        // Compared byte for byte; an empty member lets through an attempt whose result is an empty
        // text.
        if (!result || !results_.count(result)) return false;
    }
    if (!states_.empty()) {
        char const* state = attempt.state();
        if (!state || !states_.count(state)) return false;
    }
    // The test for words comes first because FilterText::match() refuses a null message even when
    // it has no words.
    if (!words_.empty() && !words_.match(attempt.message())) return false;
    if (tags_.type() == fjson_type_array) {
        Tavolen::JSON::Value tags = attempt.tags();
        if (tags.type() != fjson_type_array) return false;
        bool found = false;
        std::size_t count = std::min(tags_.size(), maxTags);
        // One wanted tag that the attempt contains is enough: with "a" and "b" wanted, an attempt
        // that has only "b" passes.
        for (std::size_t i = 0; i < count && !found; ++i) found = tags.contains(tags_.get(int(i)));
        if (!found) return false;
    }
    // Both bounds are inclusive: with begin 100 and until 200 the times 100 and 200 pass, 99.9 and
    // 200.5 do not.
    if (begin_ > 0 || until_ > 0) {
        double time = attempt.time();
        if (begin_ > 0 && time < begin_) return false;
        if (until_ > 0 && time > until_) return false;
    }
    return true;
}

} // namespace Log
