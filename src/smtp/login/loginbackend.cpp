#include "smtp/login/loginbackend.h"
#include <map>
#include <memory>
#include <utility>
#include "web/auth/context.h"

namespace Smtp {

Tavolen::Auth::Context& LoginBackend::of(Tavolen::Event::Loop* loop, std::string const& url) {
    // one loop per thread; several servers (and URLs) only in tests
    thread_local std::map<std::pair<Tavolen::Event::Loop*, std::string>, std::unique_ptr<Tavolen::Auth::Context>>
        backends;
    auto& backend = backends[{loop, url}];
    if (!backend) backend = std::make_unique<Tavolen::Auth::Context>(loop, url);
    return *backend;
}

} // namespace Smtp
