#pragma once
// Where a template comes from: template text in memory, or a precompiled library.
#include <cstddef>
#include <string>
#include <utility>

namespace Quillet {

// The abstract description of a template's origin.
class Source {
public:
    // syntax version 1 selects the first scanner; every other value the second
    explicit Source(int version = 1) : _version(version) {}
    virtual ~Source() = default;

    // for a library source: the file name of the shared library to open
    virtual const char* name() const = 0;
    // true when the source is a precompiled template library, not template text
    virtual bool library() const { return false; }
    // the template text and its length in bytes (it may hold any bytes)
    virtual const char* data() const = 0;
    virtual std::size_t size() const = 0;

    int version() const { return _version; }

private:
    int _version;
};

// Template text held in memory (a copy is made).
class Buffer : public Source {
public:
    Buffer(const char* data, std::size_t size, int version = 1) : Source(version), _text(data, size) {}

    const char* name() const override { return ""; }
    const char* data() const override { return _text.data(); }
    std::size_t size() const override { return _text.size(); }

private:
    std::string _text;
};

// A precompiled template library: the shared library in the named file. Opening
// it runs its code, so the name must come only from the program's configuration.
class LibraryFile : public Source {
public:
    explicit LibraryFile(std::string file) : _file(std::move(file)) {}

    const char* name() const override { return _file.c_str(); }
    bool library() const override { return true; }
    const char* data() const override { return ""; }
    std::size_t size() const override { return 0; }

private:
    std::string _file;
};

}  // namespace Quillet
