#pragma once
// The entries of a directory.
#include <functional>
#include <string>

namespace Spool {

class Files {
public:
    explicit Files(std::string path) : path_(std::move(path)) {}
    virtual ~Files() = default;

    // calls the function with the name of every entry ("." and ".." included), in the
    // order the directory lists them; false when the directory cannot be opened
    bool traverse(std::function<void(char const* name)> const& function) const;

    std::string const& path() const { return path_; }

private:
    std::string path_;
};

} // namespace Spool
