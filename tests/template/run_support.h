#pragma once
// Builds generated C sources into shared libraries with the system's gcc, in a
// temporary directory that goes away with the builder.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "template/source.h"

namespace QuilletTest {

using Quillet::LibraryFile;

class LibraryBuilder {
public:
    LibraryBuilder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillet-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("no temporary directory");
        _directory = pattern;
    }
    ~LibraryBuilder() {
        std::error_code ignored;
        std::filesystem::remove_all(_directory, ignored);
    }

    const std::string& directory() const { return _directory; }

    // builds every source (four compilers at a time); the library paths in the same
    // order; a source that does not build throws with the compiler's messages
    std::vector<std::string> build(const std::vector<std::string>& sources) {
        std::vector<std::string> libraries;
        std::ofstream list(_directory + "/list");
        for (std::size_t i = 0; i < sources.size(); ++i) {
            std::string base = _directory + "/t" + std::to_string(_next++);
            std::ofstream(base + ".c") << sources[i];
            list << base << "\n";
            libraries.push_back(base + ".so");
        }
        list.close();
        std::string command = "xargs -P 4 -I{} sh -c 'gcc -shared -fPIC -O2 -fexceptions -I" QUILLET_INCLUDE_DIR
                              " -o {}.so {}.c 2> {}.log' < " + _directory + "/list";
        if (std::system(command.c_str()) != 0) {
            for (std::size_t i = 0; i < libraries.size(); ++i) {
                if (std::filesystem::exists(libraries[i])) continue;
                std::string log = libraries[i].substr(0, libraries[i].size() - 3) + ".log";
                std::ifstream in(log);
                std::stringstream messages;
                messages << in.rdbuf();
                throw std::runtime_error("gcc failed for source " + std::to_string(i) + ":\n" + messages.str() +
                                         "\n" + sources[i]);
            }
        }
        return libraries;
    }

    std::string build(const std::string& source) { return build(std::vector<std::string>{source}).front(); }

private:
    std::string _directory;
    unsigned _next = 0;
};

// a library opened for the length of a test
class Loaded {
public:
    explicit Loaded(const std::string& path) : _handle(dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
        if (!_handle) throw std::runtime_error(dlerror());
    }
    ~Loaded() { dlclose(_handle); }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    void* symbol(const char* name) const { return dlsym(_handle, name); }

private:
    void* _handle;
};

}  // namespace QuilletTest
