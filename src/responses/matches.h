#pragma once
// The response patterns that matched one remote answer, in rule order: what a
// connection hands back with a failed attempt so that the actions can run.
#include <memory>
#include <vector>
#include "responses/action.h"
#include "responses/settings.h"

namespace Responses {

class Matches {
public:
    Matches() = default;
    Matches(Matches const&) = default;
    virtual ~Matches() = default;

    void push_back(std::shared_ptr<Pattern const> pattern) { patterns_.push_back(std::move(pattern)); }

    // every action of every matched pattern, in order
    void apply(Database::Saver* saver, Result::Base const& result, Email::NextAttempt& next, JsonValue& message,
               JsonValue& document) const {
        for (auto const& pattern : patterns_)
            for (auto const& action : pattern->actions()) action->apply(saver, result, next, message, document);
    }

    bool empty() const { return patterns_.empty(); }
    std::size_t size() const { return patterns_.size(); }
    std::vector<std::shared_ptr<Pattern const>> const& patterns() const { return patterns_; }
    std::vector<std::shared_ptr<Pattern const>>::const_iterator begin() const { return patterns_.begin(); }
    std::vector<std::shared_ptr<Pattern const>>::const_iterator end() const { return patterns_.end(); }

private:
    std::vector<std::shared_ptr<Pattern const>> patterns_;
};

} // namespace Responses
