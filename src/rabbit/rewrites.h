#pragma once
// The rewrite rules that freshly consumed messages pass. Until the rule engine exists
// this is an empty rule set: `simple` changes nothing.
#include <memory>

namespace Email {
class Message;
}

namespace Rewrites {

class Settings {
public:
    virtual ~Settings() = default;
    // the triggers that need no recipient domain or mail exchangers, in order, until a
    // final one matches
    virtual void simple(std::shared_ptr<Email::Message> const& message) const { (void)message; }
};

} // namespace Rewrites
