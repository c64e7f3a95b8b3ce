#pragma once
// The SMTP worker threads: one context per unit of smtp-threads, chosen round-robin
// for jobs; stop, pause, resume, snapshots and certificate changes go to every one.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "config/files/dirmonitor.h"
#include "threads/master.h"
#include "threads/worker.h"

namespace Config {
class File;
}
namespace Database {
class Snapshot;
}
namespace Plugin {
class List;
}
namespace Storage {
class Connection;
}

namespace Threads {

class Acceptor;
class Context;

class Pool : public Master, public Config::FileHandler, public Worker {
public:
    // main thread; loads the plug-ins first (a plug-in that fails throws its text), then
    // makes the workers (a listening socket that cannot be opened throws, see Context)
    Pool(Tavolen::Event::Loop* loop, Smtp::Connections* connections, Storage::Connection* store,
         Config::File const& config, std::shared_ptr<Database::Snapshot> const& snapshot,
         Acceptor* acceptor = nullptr);
    // ends the workers one after the other, each waiting for its thread, then unloads
    // the plug-ins
    ~Pool() override;

    // main thread: the next context, round-robin from the first
    Context* get();
    std::size_t size() const { return contexts_.size(); }
    Context* context(std::size_t index) const { return contexts_[index].get(); }

    void assign(std::shared_ptr<Database::Snapshot> const& snapshot);
    // any thread (pause also from a worker that reached the incoming limit)
    void stop();
    void pause();
    void resume();

    // the certificate or key file changed: every worker reloads its TLS context
    void onModified(std::string const& path) override;
    // on a worker: refreshes that worker's TLS context (the pool is not consumed)
    void process(Context* context) override;

private:
    // declared before the workers: it outlives them
    std::unique_ptr<Plugin::List> list_;
    std::vector<std::unique_ptr<Context>> contexts_;
    std::uint64_t counter_ = 0;
};

} // namespace Threads
