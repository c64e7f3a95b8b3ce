#pragma once
// The main thread's end of the worker threads: reports that workers hand back are
// queued under a mutex and run on the main loop after a wake-up, in queue order.
#include <atomic>
#include <mutex>
#include <vector>
#include "base/event/watchers.h"

namespace Config {
class SMTP;
}
namespace Plugin {
class List;
}
namespace Smtp {
class Connections;
}
namespace Status {
class Reportable;
}
namespace Tavolen::Event {
class Loop;
}
namespace Web {
class Sockets;
}

namespace Threads {

class Master : public Tavolen::Event::SyncHandler {
public:
    // the SMTP settings and the connection counter are shared by all workers
    Master(Tavolen::Event::Loop* loop, Config::SMTP const& smtp, Smtp::Connections* connections);
    Master(Master const&) = delete;
    Master& operator=(Master const&) = delete;
    virtual ~Master();

    // any thread: queues a report for the main loop
    void transfer(Status::Reportable* report);

    Config::SMTP const& smtp() const { return smtp_; }
    Smtp::Connections* connections() const { return connections_; }
    // the loaded plug-ins, read by every worker; null when there are none
    Plugin::List const* plugins() const { return plugins_; }
    // the pool whose idle message spies the SMTP connections borrow (null: none); set on
    // the main thread, read by the workers
    void spies(Web::Sockets* pool) { spies_.store(pool); }
    Web::Sockets* spies() const { return spies_.load(); }

protected:
    void plugins(Plugin::List const* list) { plugins_ = list; }

private:
    void onSynchronize() override;

    std::mutex mutex_;
    std::vector<Status::Reportable*> reports_;
    Config::SMTP const& smtp_;
    Tavolen::Event::SyncWatcher watcher_;
    Smtp::Connections* connections_;
    Plugin::List const* plugins_ = nullptr;
    std::atomic<Web::Sockets*> spies_{nullptr};
};

} // namespace Threads
