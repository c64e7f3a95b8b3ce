#pragma once
// Follows files that settings name (certificates, keys) and tells their users when one
// changes. A file is watched through its directory, so that a new version renamed over
// it or a file deleted and made again is still seen; one directory watch serves every
// file of that directory.
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "base/event/inotify.h"

namespace Tavolen::Event {
class Loop;
}

namespace Config {

class AbsolutePath;

// Told when a watched file has been created, moved into place or written.
class FileHandler {
public:
    virtual ~FileHandler() = default;
    virtual void onModified(std::string const& path) = 0;
};

// Lives on one loop (the main thread's) and never keeps that loop running.
class DirMonitor : public Tavolen::Event::DirHandler {
public:
    explicit DirMonitor(Tavolen::Event::Loop* loop) : loop_(loop) {}
    DirMonitor(DirMonitor const&) = delete;
    DirMonitor& operator=(DirMonitor const&) = delete;
    ~DirMonitor() override;

    // Watches the file for the handler; false when its directory cannot be watched
    // (never throws). Several handlers of one path are called in registration order.
    bool add(AbsolutePath const& file, FileHandler* handler);
    // whether a registered file lies in that directory (exact text)
    bool contains(std::string const& directory) const;

    void onCreated(std::string const& path) override { onChanged(path); }
    void onMovedTo(std::string const& path, unsigned cookie) override {
        (void)cookie;
        onChanged(path);
    }
    void onModified(std::string const& path) override { onChanged(path); }

    // calls every handler registered under exactly this path
    void onChanged(std::string const& path);

private:
    Tavolen::Event::Loop* loop_;
    std::vector<std::unique_ptr<Tavolen::Event::DirWatcher>> watchers_;
    std::multimap<std::string, FileHandler*> files_;
};

} // namespace Config
