#pragma once
#include <thread>

namespace Tavolen::Toolbox {

// Names a running thread, so that thread lists and crash reports show its role.
class ThreadProperties {
public:
    explicit ThreadProperties(std::thread& thread) : handle_(thread.native_handle()) {}
    // the calling thread
    ThreadProperties();
    virtual ~ThreadProperties() = default;

    // at most 15 characters; false when the name could not be set
    bool setName(char const* name);

private:
    std::thread::native_handle_type handle_;
};

} // namespace Tavolen::Toolbox
