#pragma once
// The response patterns that apply to one domain group, in rule order. A built list
// never changes: a new one replaces it.
#include <memory>
#include <vector>

namespace Responses {
class Pattern;
}

namespace Status {

class PatternList {
public:
    PatternList() = default;
    PatternList(PatternList const&) = delete;
    PatternList& operator=(PatternList const&) = delete;
    virtual ~PatternList() = default;

    std::vector<std::shared_ptr<Responses::Pattern const>> patterns;
};

} // namespace Status
