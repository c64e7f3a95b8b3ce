#pragma once
// Which delivery attempts of the send log a WebSocket client of "/log" or "/logfile"
// sees: built once from the request's query variables and the configuration snapshot of
// that moment, then only asked attempt by attempt. It never fails: an absent or empty
// variable leaves its criterion inactive, an unreadable one falls back.
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "base/json/value.h"

namespace Tavolen::Httpd {
class Variables;
}
namespace Database {
class Snapshot;
}

namespace Log {

class Attempt;

// The words of the text criterion, in the order in which they stand.
class FilterText {
public:
    FilterText() = default;
    // split at blanks only; empty pieces are dropped
    explicit FilterText(char const* text);
    virtual ~FilterText() = default;

    bool empty() const { return words_.empty(); }
    std::vector<std::string> const& words() const { return words_; }
    // the words occur in the message in their order, ignoring case, each found one
    // character or more past the end of the one before
    bool match(char const* message) const;

private:
    std::vector<std::string> words_;
};

class Filter {
public:
    // Bounds on the work per attempt: words and set members past these are dropped, and
    // only the first maxTags elements of the tags array are tried.
    static constexpr std::size_t maxWords = 64;
    static constexpr std::size_t maxMembers = 64;
    static constexpr std::size_t maxTags = 64;

    Filter(Tavolen::Httpd::Variables const& variables, std::shared_ptr<Database::Snapshot const> const& snapshot);
    virtual ~Filter() = default;

    bool match(Attempt const& attempt) const;
    bool sentThroughPool(Attempt const& attempt) const;

    double begin() const { return begin_; }
    double until() const { return until_; }
    FilterText const& words() const { return words_; }
    std::set<std::string> const& results() const { return results_; }
    std::set<std::string> const& states() const { return states_; }
    Tavolen::JSON::Value const& tags() const { return tags_; }

private:
    std::string localip_;
    std::string remoteip_;
    std::string domain_;
    Tavolen::JSON::Value tags_;
    std::string pool_;
    std::shared_ptr<Database::Snapshot const> snapshot_;
    std::set<std::string> results_;
    std::set<std::string> states_;
    FilterText words_;
    double begin_ = 0;
    double until_ = 0;
};

} // namespace Log
