#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include "base/event/watchers.h"

struct inotify_event;

namespace Tavolen::Event {

class INotifyWatcher;

// The shared inotify descriptor of one loop. Made only by Loop::inotify(); the
// watchers started on it keep it alive, the loop holds a weak reference.
class INotify : private IoHandler {
public:
    explicit INotify(Loop* loop);
    ~INotify() override;

    // the inotify descriptor
    int descriptor() const { return fd_; }
    Loop* loop() const { return loop_; }

private:
    friend class INotifyWatcher;

    void onReadable(int fd) override;
    void deliver(inotify_event const* event);
    // stops reading after an unexpected failure of the descriptor
    void halt();

    Loop* loop_;
    int fd_;
    IoWatcher reader_;
    bool reading_ = false;
    std::set<INotifyWatcher*> watchers_;
};

// One inotify watch of a path on a loop's instance.
class INotifyWatcher : public Watchable {
public:
    ~INotifyWatcher() override;

    // starts watching on the instance; false when the kernel refuses the watch
    bool start(std::shared_ptr<INotify> const& inotify);
    // stops watching; nothing happens when stopped
    void stop();

    bool active() const { return inotify_ != nullptr; }
    std::string const& path() const { return path_; }
    uint32_t mask() const { return mask_; }
    // the kernel's watch descriptor: 0 before the first start, negative after a refused one
    int watch() const { return watch_; }

    virtual void onReceived(inotify_event const* event) = 0;

protected:
    explicit INotifyWatcher(char const* path);

    std::shared_ptr<INotify> inotify_;
    int watch_ = 0;
    std::string path_;
    uint32_t mask_ = 0;

private:
    friend class INotify;
    // the union of the masks of the other watchers of the same watch on the instance
    uint32_t shared(INotify* inotify) const;
};

class FileHandler : public Handler, public Watchable {
public:
    ~FileHandler() override = default;
    virtual void onModified(std::string const& path) { (void)path; }
    virtual void onDeleted(std::string const& path) { (void)path; }
    virtual void onOpened(std::string const& path) { (void)path; }
    virtual void onClosed(std::string const& path) { (void)path; }
    virtual void onMoved(std::string const& path) { (void)path; }
    virtual void onMetadataChanged(std::string const& path) { (void)path; }
};

class DirHandler : public Handler, public Watchable {
public:
    ~DirHandler() override = default;
    virtual void onAttributesChanged(std::string const& path) { (void)path; }
    virtual void onClosed(std::string const& path) { (void)path; }
    virtual void onDeleted(std::string const& path) { (void)path; }
    virtual void onMoved(std::string const& path) { (void)path; }
    virtual void onOpened(std::string const& path) { (void)path; }
    virtual void onCreated(std::string const& path) { (void)path; }
    virtual void onMovedFrom(std::string const& path, unsigned cookie) { (void)path, (void)cookie; }
    virtual void onMovedTo(std::string const& path, unsigned cookie) { (void)path, (void)cookie; }
    virtual void onAccessed(std::string const& path) { (void)path; }
    virtual void onClosed(std::string const& path, bool written) { (void)path, (void)written; }
    virtual void onModified(std::string const& path) { (void)path; }
};

// Watches one regular file.
class FileWatcher : public INotifyWatcher {
public:
    static constexpr uint32_t Modified = 2;
    static constexpr uint32_t MetadataChanged = 4;
    static constexpr uint32_t Closed = 24;
    static constexpr uint32_t Opened = 32;
    static constexpr uint32_t Deleted = 1024;
    static constexpr uint32_t Moved = 2048;

    // throws std::runtime_error when the path is unreadable or no regular file
    FileWatcher(char const* path, int mask, FileHandler* handler);
    ~FileWatcher() override = default;

    void onReceived(inotify_event const* event) override;

private:
    FileHandler* handler_;
};

// Watches one directory (its entries, not its subdirectories' entries).
class DirWatcher : public INotifyWatcher {
public:
    static constexpr uint32_t Accessed = 1;
    static constexpr uint32_t Modified = 2;
    static constexpr uint32_t AttributesChanged = 4;
    static constexpr uint32_t Closed = 24;
    static constexpr uint32_t Opened = 32;
    static constexpr uint32_t MovedFrom = 64;
    static constexpr uint32_t MovedTo = 128;
    static constexpr uint32_t Created = 256;
    static constexpr uint32_t Deleted = 1536;
    static constexpr uint32_t Moved = 2048;

    // subjects: the directory itself, subdirectories in it, other entries in it
    static constexpr uint32_t Self = 1;
    static constexpr uint32_t Dir = 2;
    static constexpr uint32_t File = 4;

    // throws std::runtime_error when the path is unreadable or no directory
    DirWatcher(char const* path, int mask, DirHandler* handler, int subjects);
    ~DirWatcher() override = default;

    void onReceived(inotify_event const* event) override;

private:
    DirHandler* handler_;
    int subjects_;
};

} // namespace Tavolen::Event
