#include "threads/pool.h"
#include "config/files/file.h"
#include "config/sections/sections.h"
#include "config/sections/smtp.h"
#include "plugin/list.h"
#include "threads/context.h"

namespace Threads {

Pool::Pool(Tavolen::Event::Loop* loop, Smtp::Connections* connections, Storage::Connection* store,
           Config::File const& config, std::shared_ptr<Database::Snapshot> const& snapshot, Acceptor* acceptor)
    : Master(loop, *config.smtp(), connections) {
    if (config.plugins() != nullptr) list_ = std::make_unique<Plugin::List>(*config.plugins());
    plugins(list_.get());
    std::size_t count = config.smtp()->threads();
    contexts_.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        contexts_.push_back(std::make_unique<Context>(this, store, snapshot, acceptor));
}

Pool::~Pool() {
    // every worker's sessions wind up at once, then each thread is joined
    for (auto& context : contexts_) context->terminate();
    for (auto& context : contexts_) context.reset();
    contexts_.clear();
    list_.reset();
}

Context* Pool::get() { return contexts_[counter_++ % contexts_.size()].get(); }

void Pool::assign(std::shared_ptr<Database::Snapshot> const& snapshot) {
    for (auto& context : contexts_) context->assign(snapshot);
}

void Pool::stop() {
    for (auto& context : contexts_) context->stop();
}

void Pool::pause() {
    for (auto& context : contexts_) context->pause();
}

void Pool::resume() {
    for (auto& context : contexts_) context->resume();
}

void Pool::onModified(std::string const& path) {
    (void)path;
    for (auto& context : contexts_) context->transfer(this);
}

void Pool::process(Context* context) { context->refresh(); }

} // namespace Threads
