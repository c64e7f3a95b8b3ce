#pragma once
// The plug-ins of the plug-in directory, loaded once at start-up in the byte-wise
// order of their file names, with a count per hook of the plug-ins that export it.
// Built before the worker threads start and only read while they run.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "plugin/object.h"

namespace Config {
class Plugins;
}

namespace Plugin {

// the hooks that are counted, in counter order
enum class Hook : int {
    contextInitialize,
    contextCleanup,
    outData,
    outSent,
    inConnect,
    inSecure,
    inAuthenticate,
    inMailFrom,
    inRcptTo,
    inData,
    inMessage,
    inClose,
    count
};

class List {
public:
    // Loads every "*.so" regular file (links count by their target) of the directory,
    // skipping names that start with "."; an empty setting loads nothing. Throws
    // std::runtime_error on the first failure, after the plug-ins loaded before it
    // have been cleaned up and unloaded in load order.
    explicit List(Config::Plugins const& config);
    explicit List(std::string const& directory);
    List(List const&) = delete;
    List& operator=(List const&) = delete;
    // cleans up and unloads in load order
    virtual ~List();

    std::size_t size() const { return objects_.size(); }
    bool empty() const { return objects_.empty(); }
    Object const& at(std::size_t position) const { return *objects_[position]; }
    std::uint64_t count(Hook hook) const { return counters_[int(hook)]; }

    // the library paths the directory yields, in load order
    static std::vector<std::string> scan(std::string const& directory);

private:
    void clear();

    std::vector<std::unique_ptr<Object>> objects_;
    std::uint64_t counters_[int(Hook::count)] = {};
};

} // namespace Plugin
