#include "threads/plugins.h"
#include <exception>
#include "base/logging/global.h"
#include "plugin/list.h"

namespace Threads {

namespace {

template <typename Hook>
void each(Plugin::List const* list, std::vector<PV_Context>& contexts, Plugin::Hook counter, Hook hook,
          char const* name) {
    if (list == nullptr || list->count(counter) == 0) return;
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto const& function = list->at(i).*hook;
        if (!function) continue;
        try {
            function(&contexts[i]);
        } catch (std::exception const& error) {
            Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::critical)
                << "[plugin] exception in " << name << " of " << list->at(i).path() << ": " << error.what();
        } catch (...) {
            Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::critical)
                << "[plugin] exception in " << name << " of " << list->at(i).path();
        }
    }
}

} // namespace

Plugins::Plugins(Plugin::List const* list, Tavolen::Event::Loop* loop) : list_(list) {
    std::size_t count = list ? list->size() : 0;
    contexts_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) contexts_.emplace_back(loop, i);
}

void Plugins::initialize() {
    each(list_, contexts_, Plugin::Hook::contextInitialize, &Plugin::Object::contextInitialize,
         "pv_context_initialize");
}

void Plugins::cleanup() {
    each(list_, contexts_, Plugin::Hook::contextCleanup, &Plugin::Object::contextCleanup, "pv_context_cleanup");
}

} // namespace Threads
