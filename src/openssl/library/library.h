#pragma once
// The TLS and crypto library, opened at run time: the one library object of the
// process and the questions the rest of the program asks about it.
#include <mutex>
#include <vector>
#include "dynamic/library.h"

namespace Tavolen::OpenSSL {

// libssl as found in the running process or opened from its list of file names
// (libcrypto comes with it as its dependency). A library of the 1.0 series is
// initialised here and given a locking callback; later series do that themselves.
class Library : public Dynamic::Library {
public:
    // opens the running process or the first file of the null-terminated list
    explicit Library(char const** names);
    Library(Library const&) = delete;
    Library& operator=(Library const&) = delete;
    ~Library() override;

    // true when the opened library has the 1.0 interface
    bool legacy() const { return legacy_; }
    // the number of mutexes of our own locking callback (0 when none is installed)
    std::size_t locks() const { return locks_.size(); }

    // the locking callback of a 1.0 library
    static void lock(int mode, int n, char const* file, int line) noexcept;

private:
    void initialise();
    void cleanup();

    std::vector<std::mutex> locks_;
    bool legacy_ = false;
};

// the one library object, built on the first call
Library& library();

// true when a library is open (a libssl file or the running process)
bool valid();

// the dynamic loader's handle of the open library; null when none opened
void* handle();

// true when the open library can check certificates against DANE records
bool supportsDane();

} // namespace Tavolen::OpenSSL
