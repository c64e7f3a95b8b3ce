#pragma once
// The plug-in hooks of an outgoing connection. No plug-in library can be loaded yet:
// every hook lets its step pass at once and nothing ever holds the connection.
#include <functional>

namespace Smtp {

class Plugins {
public:
    Plugins() = default;
    Plugins(Plugins const&) = delete;
    Plugins& operator=(Plugins const&) = delete;
    virtual ~Plugins() = default;

    // whether any plug-in is loaded (the hooks are only run when there is one)
    bool loaded() const { return false; }
    // plug-ins holding a step of the connection
    int busy() const { return 0; }
    // forgets the replies plug-ins wrote during the last step
    void clearReply() {}
    // before the content is produced, and after it is written: the continuation runs
    // once every plug-in let the step pass
    void onOutData(std::function<void()> const& next) { next(); }
    void onOutSent(std::function<void()> const& next) { next(); }
};

} // namespace Smtp
