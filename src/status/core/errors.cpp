#include "status/core/errors.h"
#include <algorithm>

namespace Status {

Error::Error(Local::Error const& rule)
    : id(rule.id), source(rule.source.address()), domain(rule.domain), code(rule.code), extended(rule.extended),
      description(rule.description), cluster(rule.cluster), occurrences(rule.occurrences) {}

bool Error::same(Error const& that) const {
    return id == that.id && domain == that.domain && code.equals(that.code) && extended.equals(that.extended) &&
           description.equals(that.description) && cluster == that.cluster;
}

void Errors::process(std::string const& tag, Local::Error const& rule) {
    Error* error = &owned_.emplace_back(rule);
    if (tag.empty())
        nodewide_.push_back(error);
    else
        tagged_.emplace(Tag(tag), error);
}

bool Errors::contains(Error const& error) const {
    return std::any_of(nodewide_.begin(), nodewide_.end(), [&](Error const* mine) { return mine->same(error); });
}

bool Errors::contains(Tag const& tag, Error const& error) const {
    auto range = tagged_.equal_range(tag);
    return std::any_of(range.first, range.second, [&](auto const& entry) { return entry.second->same(error); });
}

bool Errors::operator==(Errors const& that) const {
    if (owned_.empty() && that.owned_.empty()) return true;
    if (nodewide_.size() != that.nodewide_.size() || tagged_.size() != that.tagged_.size()) return false;
    for (Error const* error : nodewide_)
        if (!that.contains(*error)) return false;
    for (auto const& [tag, error] : tagged_)
        if (!that.contains(tag, *error)) return false;
    return true;
}

} // namespace Status
