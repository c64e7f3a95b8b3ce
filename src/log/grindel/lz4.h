#pragma once
// The LZ4 library, opened at run time.
#include <memory>
#include "dynamic/library.h"

namespace Grindel {

// the file names tried in order
extern char const* versions[];

// The library and its functions from a list of file names. The functions are bound
// on first use; a missing library or symbol throws std::runtime_error ("Method <name>
// not found ...") at every use, and binding is tried again the next time.
class Lz4 {
public:
    explicit Lz4(char const** names);
    Lz4(Lz4 const&) = delete;
    Lz4& operator=(Lz4 const&) = delete;
    virtual ~Lz4();

    bool valid() const { return library_.valid(); }
    Tavolen::Dynamic::Library const& library() const { return library_; }
    // the major version (version number / 10000), 1 when the library does not tell
    unsigned int version();
    // the compressed size, 0 when it would exceed the limit
    int compress(char const* source, char* destination, unsigned long size, unsigned long limit);
    // the decompressed size, negative for damaged input or when it does not fit
    int uncompress(char const* source, char* destination, unsigned long size, unsigned long limit);

private:
    struct Functions;
    Tavolen::Dynamic::Library library_;
    std::unique_ptr<Functions> functions_;
};

// the process-wide library of the file names above, opened on first use
Tavolen::Dynamic::Library const& library();
bool valid();
unsigned int lz4version();
int compress(char const* source, char* destination, unsigned long size, unsigned long limit);
int uncompress(char const* source, char* destination, unsigned long size, unsigned long limit);

} // namespace Grindel
