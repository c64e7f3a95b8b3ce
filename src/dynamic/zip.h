#pragma once
// Zip archives read through libzip, which is opened at run time.
#include <zip.h>
#include <memory>
#include <string>
#include <vector>
#include "dynamic/library.h"

namespace Tavolen::Filter {
class Result;
}

namespace Tavolen::Zip {

// the file names under which libzip is sought, in order; null-terminated
extern char const* versions[];

// The functions of libzip that the archive classes call.
class Library : public Dynamic::Library {
public:
    explicit Library(char const** names = versions);

    Dynamic::Function<zip_t*(char const*, int, int*)> open;
    Dynamic::Function<zip_t*(int, int, int*)> fdopen;
    Dynamic::Function<int(zip_t*)> numFiles;
    Dynamic::Function<void(zip_stat_t*)> statInit;
    Dynamic::Function<char const*(zip_t*)> strerror;
    Dynamic::Function<int(char*, zip_uint64_t, int, int)> errorToStr;
    Dynamic::Function<int(zip_t*)> close;
    Dynamic::Function<int(zip_t*, zip_uint64_t, zip_flags_t, zip_stat_t*)> statIndex;
    Dynamic::Function<char const*(zip_file_t*)> fileStrerror;
    Dynamic::Function<zip_file_t*(zip_t*, zip_uint64_t, zip_flags_t)> fopenIndex;
    Dynamic::Function<int(zip_file_t*)> fclose;
    Dynamic::Function<zip_int64_t(zip_file_t*, void*, zip_uint64_t)> fread;
};

// The process-wide binding, made on first use; throws when libzip or one of its
// functions is missing (and tries again on the next call).
Library& library();

// One opened entry of an archive; it must go before its archive does.
class File {
public:
    File(zip_file_t* entry, zip_stat_t const& statistics);
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(File const&) = delete;
    File& operator=(File const&) = delete;
    virtual ~File();

    std::string const& name() const { return name_; }

    // Reads the rest of the entry into the result, in pieces of at most 8192 bytes.
    // An entry that holds more than limit bytes is refused with std::runtime_error:
    // up front when its recorded size says so, otherwise as soon as the bytes read
    // pass the limit (what was passed on before that stays in the result).
    void read(Filter::Result& result, unsigned long limit);

private:
    zip_file_t* entry_;
    zip_stat_t statistics_;
    std::string name_;
};

// An archive opened from a path or from bytes in memory.
class ZipFile {
public:
    explicit ZipFile(char const* path);
    ZipFile(char const* data, unsigned long size);
    ZipFile(ZipFile const&) = delete;
    ZipFile& operator=(ZipFile const&) = delete;
    virtual ~ZipFile();

    // the number of entries
    unsigned long size() const;

    // opens an entry; throws std::runtime_error with libzip's text when it cannot
    File file(unsigned long index) const;
    std::shared_ptr<File> sharedFile(unsigned long index) const;

    // the names of the entries whose statistics can be read, in order
    std::vector<std::string> fileNames() const;

    // every entry, opened
    std::vector<File> files() const;

    // throws std::runtime_error with the archive's last error text
    [[noreturn]] void throwError() const;

private:
    zip_t* archive_ = nullptr;
    std::string name_;
};

} // namespace Tavolen::Zip
