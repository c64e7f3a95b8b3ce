#include "sql/core/result.h"

namespace Tavolen::Sql {

Result::Result(bool success) {
    if (!success) message_ = "unknown error";
}

int ResultImpl::index(std::string const& name) const {
    auto found = indexes_.find(name);
    return found == indexes_.end() ? -1 : found->second;
}

std::string ResultImpl::name(int index) const {
    auto found = names_.find(index);
    return found == names_.end() ? std::string() : found->second;
}

void ResultImpl::addColumn(int index, std::string const& name) {
    indexes_[name] = index;
    names_[index] = name;
}

} // namespace Tavolen::Sql
