#include "status/groups/patterns.h"
#include <exception>
#include "responses/matches.h"
#include "responses/settings.h"
#include "status/groups/groupnode.h"

namespace Status {

Patterns::Patterns(std::shared_ptr<Responses::Settings const> const& settings, GroupDomains const* group)
    : group_(group), list_(build(settings.get())) {}

void Patterns::refresh(Responses::Settings const& settings) { list_.store(build(&settings)); }

std::shared_ptr<PatternList const> Patterns::build(Responses::Settings const* settings) const {
    auto list = std::make_shared<PatternList>();
    if (!settings) return list;
    for (auto const& pattern : settings->patterns()) {
        auto const& domain = pattern->domain();
        bool bound = !domain.empty() && *domain.ascii() != '\0';
        if (bound && !group_->holds(domain)) continue;
        list->patterns.push_back(pattern);
    }
    return list;
}

std::shared_ptr<Responses::Matches const> Patterns::match(Tavolen::Dns::IpAddress const& local,
                                                          char const* text) const {
    auto list = list_.load();
    auto matches = std::make_shared<Responses::Matches>();
    if (!text) return matches;
    for (auto const& pattern : list->patterns) {
        bool matched = false;
        try {
            matched = pattern->match(local, text);
        } catch (std::exception const&) {
            // a pattern that fails while matching does not match
        }
        if (!matched) continue;
        matches->push_back(pattern);
        if (pattern->final()) break;
    }
    return matches;
}

} // namespace Status
