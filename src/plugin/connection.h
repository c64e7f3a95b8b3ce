#pragma once
// A connection object (the outgoing client, the incoming session) as the step runner
// sees it: what plug-ins may ask of it, and the pause while a step is held.
#include "plugin/handles.h"

namespace Smtp {

class Plugins;

class Connection : public Plugin::SmtpConnection {
public:
    ~Connection() override = default;
    // a plug-in holds a step: the socket leaves the loop (no reading, writing or
    // socket events) and the time-outs do not end the connection
    virtual void onBusy(Plugins const* plugins) = 0;
    // every held step completed: the socket returns to the loop and what was buffered
    // meanwhile is processed
    virtual void onReady(Plugins const* plugins) = 0;
};

} // namespace Smtp
