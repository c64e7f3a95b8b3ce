#pragma once
// A worker thread's contexts of the loaded plug-ins: one PV_Context per plug-in, in
// load order, and the per-thread hooks around the worker's loop.
#include <vector>
#include "plugin/handles.h"

namespace Plugin {
class List;
}

namespace Threads {

class Plugins {
public:
    // the list may be null (no plug-ins)
    Plugins(Plugin::List const* list, Tavolen::Event::Loop* loop);
    Plugins(Plugins const&) = delete;
    Plugins& operator=(Plugins const&) = delete;
    virtual ~Plugins() = default;

    // worker thread: pv_context_initialize before the loop runs, pv_context_cleanup
    // after it returned; both in load order. An exception from a plug-in is logged.
    void initialize();
    void cleanup();

    Plugin::List const* list() const { return list_; }
    // the first context (one per plug-in, in load order); null without plug-ins
    PV_Context* contexts() { return contexts_.empty() ? nullptr : contexts_.data(); }
    std::size_t size() const { return contexts_.size(); }

private:
    Plugin::List const* list_;
    std::vector<PV_Context> contexts_;
};

} // namespace Threads
