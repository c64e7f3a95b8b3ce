#pragma once
#include <string>

namespace Testing {

// The state directory of a server fixture that CTest started (see
// postvane_server_fixture in cmake/Postvane.cmake); empty when the test runs
// without it.
std::string fixtureDir(std::string const& name);

// A value that the fixture's start script wrote into its state directory as a
// file of that name (for example "port"); empty when there is none.
std::string fixtureValue(std::string const& name, std::string const& key);

// A fresh temporary directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    std::string const& path() const { return path_; }
    std::string file(std::string const& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command and returns what it wrote to standard output.
std::string capture(std::string const& command, int* status = nullptr);

// Reads a whole file, empty when it does not exist.
std::string readFile(std::string const& path);

} // namespace Testing
