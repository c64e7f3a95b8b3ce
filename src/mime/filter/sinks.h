#pragma once
// Sinks at the end of a filter chain.
#include <string>
#include "mime/filter/result.h"

namespace Tavolen::Filter {

// Collects the stream into a text string that the creator owns.
class String : public Result {
public:
    explicit String(std::string* target) : target_(target) {}

    using Result::append;
    std::size_t append(char const* data, std::size_t size, bool) override {
        target_->append(data, size);
        return size;
    }

private:
    std::string* target_;
};

} // namespace Tavolen::Filter
