#pragma once
// The directory store: every value in a file of its own, below level directories
// named after a checksum of the key ("directory://PATH?depth=N" or "dir://PATH").
// It runs on the worker thread of a ThreadConnection; a sweeper thread per store
// directory deletes expired values in the background.
#include <dirent.h>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "nosql/engine.h"

namespace Tavolen::NoSql::Dir {

// The store address as this back end reads it.
class Address {
public:
    explicit Address(std::string const& address);
    virtual ~Address() = default;
    // the store directory, always ending in a slash
    std::string const& path() const { return path_; }
    // checksum levels, 1 to 4
    unsigned depth() const { return depth_; }

private:
    std::string path_;
    unsigned depth_ = 2;
};

// Where a key lives: base + levels + key.
class KeyPath {
public:
    KeyPath(std::string const& base, std::string const& key, unsigned depth);
    std::string const& base() const { return base_; }
    // "56/2F/" for key abc at depth 2
    std::string const& levels() const { return levels_; }
    std::string const& key() const { return key_; }
    std::string full() const { return base_ + levels_ + key_; }

private:
    std::string base_, levels_, key_;
};

// One value file read into memory. Throws std::runtime_error when the file cannot be
// opened or read, holds no header line, or names an unknown encoding; File::Unreadable
// (a runtime_error too) when it may exist but cannot be read (no rights, an I/O error,
// no descriptors left), which is not the same as a missing file.
class File {
public:
    class Unreadable : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    explicit File(char const* path);
    virtual ~File() = default;
    std::int64_t expiry() const { return expiry_; }
    Encoding const& encoding() const { return encoding_; }
    // the value, moved out of the contents
    std::string value() &&;
    // device and inode of what was read, so that a deletion hits only that file
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

private:
    char const* path_;
    std::string contents_;
    std::int64_t expiry_ = 0;
    std::size_t start_ = 0;
    Encoding encoding_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// true when the key can be used as one file name
bool safeKey(std::string const& key);
// unlinks the path only while it still names the given file
void removeIfSame(std::string const& path, dev_t device, ino_t inode);

// One open directory during a sweep.
class Iterator {
public:
    // throws std::runtime_error "failed to open dir"
    explicit Iterator(char const* path);
    virtual ~Iterator();
    char const* path() const { return path_; }
    DIR* stream() const { return stream_; }

private:
    char const* path_;
    DIR* stream_;
};

// The sweeper of one store directory, shared by every connection to it.
class GarbageCollector : public Event::TimerHandler, public Event::SyncHandler {
public:
    // the sweeper of the address's path, started when none runs
    static std::shared_ptr<GarbageCollector> get(Address const& address);
    // the same with the period and the time budget of a sweep (seconds); the tests
    // make them short. A running sweeper keeps its own.
    static std::shared_ptr<GarbageCollector> get(Address const& address, double period, std::int64_t budget);
    // the period and budget the next new sweeper gets (defaults 300 and 60)
    static void setTiming(double period, std::int64_t budget);
    // whether a sweeper runs for the path
    static bool running(std::string const& path);

    virtual ~GarbageCollector();

    // one sweep of the whole tree (the timer's work)
    void onExpired() override;
    void onSynchronize() override;
    std::uint64_t sweeps() const { return sweeps_.load(); }

private:
    GarbageCollector(std::string path, double period, std::int64_t budget);
    void run();
    // sweeps one directory and its subdirectories; deadline 0 for none
    void check(Iterator& directory, std::int64_t deadline, unsigned depth);

    std::string path_;
    std::string real_;
    std::int64_t budget_;
    Event::ThreadLoop loop_;
    Event::TimerWatcher timer_;
    Event::SyncWatcher wakeup_;
    std::thread thread_;
    bool stop_ = false;
    std::atomic<std::uint64_t> sweeps_{0};
};

// The engine.
class Connection : public Engine {
public:
    // throws std::runtime_error when the directory cannot be used
    Connection(Engine::Owner* owner, std::string const& address);
    virtual ~Connection() = default;

    void get(std::string const& key, Handler* handler) override;
    // one lookup at the given depth: true after onFound, false without a callback;
    // *unreadable (when given) is set when a file was there but could not be read
    bool get(std::string const& key, Handler* handler, unsigned depth, bool* unreadable = nullptr);
    void set(std::string const& key, Encoding const& encoding, char const* data, std::uint64_t size,
             std::int64_t expiry, Handler* handler) override;
    void remove(std::string const& key, Handler* handler) override;
    void flush() override {}

private:
    bool write(KeyPath const& path, Encoding const& encoding, char const* data, std::uint64_t size,
               std::int64_t expiry);

    Engine::Owner* owner_;
    Address address_;
    std::shared_ptr<GarbageCollector> sweeper_;
};

} // namespace Tavolen::NoSql::Dir
