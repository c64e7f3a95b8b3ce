#include "dynamic/zip.h"
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include "mime/filter/result.h"

namespace Tavolen::Zip {

char const* versions[] = {
    "libzip.so", "libzip.so.4", "libzip.so.4.0", "libzip.so.4.0.0", "libzip.so.2", "libzip.so.2.1.0", nullptr,
};

Library::Library(char const** names)
    : Dynamic::Library(names),
      open(*this, "zip_open"),
      fdopen(*this, "zip_fdopen"),
      numFiles(*this, "zip_get_num_files"),
      statInit(*this, "zip_stat_init"),
      strerror(*this, "zip_strerror"),
      errorToStr(*this, "zip_error_to_str"),
      close(*this, "zip_close"),
      statIndex(*this, "zip_stat_index"),
      fileStrerror(*this, "zip_file_strerror"),
      fopenIndex(*this, "zip_fopen_index"),
      fclose(*this, "zip_fclose"),
      fread(*this, "zip_fread") {}

Library& library() {
    static Library instance;
    return instance;
}

namespace {

// bytes written to the shared-memory object per call, and read from an entry per call
constexpr std::size_t blockSize = 8192;

// how many fresh names are tried when a shared-memory name is already taken
constexpr int nameAttempts = 16;

[[noreturn]] void throwOpenError(int code, int systemError) {
    char buffer[8192];
    if (library().errorToStr(buffer, sizeof buffer, code, systemError) < 0)
        throw std::runtime_error("For some reason zip_error_to_str returned something less than 0.");
    throw std::runtime_error(buffer);
}

std::string objectName() {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "libtavolen_zip.%ld%d%d", static_cast<long>(std::time(nullptr)), std::rand(),
                  static_cast<int>(getpid()));
    return buffer;
}

} // namespace

ZipFile::ZipFile(char const* path) {
    int code = 0;
    archive_ = library().open(path, 0, &code);
    if (!archive_) throwOpenError(code, errno);
}

ZipFile::ZipFile(char const* data, unsigned long size) {
    auto& zip = library();

    // a fresh object of our own; only a taken name is worth another try
    int fd = -1;
    for (int attempt = 0; attempt < nameAttempts; ++attempt) {
        name_ = objectName();
        fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        int error = errno;
        name_.clear();
        throw std::runtime_error(std::strerror(error));
    }

    auto discard = [&](int error) {
        shm_unlink(name_.c_str());
        name_.clear();
        ::close(fd);
        errno = error;
    };

    for (unsigned long done = 0; done < size;) {
        std::size_t chunk = std::min<unsigned long>(size - done, blockSize);
        ssize_t written = ::write(fd, data + done, chunk);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            int error = written < 0 ? errno : ENOSPC;
            discard(error);
            throw std::runtime_error(std::strerror(error));
        }
        done += static_cast<unsigned long>(written);
    }

    int code = 0;
    archive_ = zip.fdopen(fd, 0, &code);
    if (!archive_) {
        int error = errno;
        discard(error);
        throwOpenError(code, error);
    }
}

ZipFile::~ZipFile() {
    if (archive_) library().close(archive_);
    if (!name_.empty()) shm_unlink(name_.c_str());
}

unsigned long ZipFile::size() const {
    return static_cast<unsigned long>(library().numFiles(archive_));
}

File ZipFile::file(unsigned long index) const {
    auto& zip = library();
    zip_stat_t statistics;
    zip.statInit(&statistics);
    if (zip.statIndex(archive_, index, 0, &statistics) != 0) throwError();
    zip_file_t* entry = zip.fopenIndex(archive_, index, 0);
    if (!entry) throwError();
    return File(entry, statistics);
}

std::shared_ptr<File> ZipFile::sharedFile(unsigned long index) const {
    return std::make_shared<File>(file(index));
}

std::vector<std::string> ZipFile::fileNames() const {
    auto& zip = library();
    unsigned long count = size();
    std::vector<std::string> names;
    names.reserve(count);
    zip_stat_t statistics;
    zip.statInit(&statistics);
    for (unsigned long i = 0; i < count; ++i) {
        if (zip.statIndex(archive_, i, 0, &statistics) == 0) names.emplace_back(statistics.name ? statistics.name : "");
    }
    return names;
}

std::vector<File> ZipFile::files() const {
    unsigned long count = size();
    std::vector<File> result;
    result.reserve(count);
    for (unsigned long i = 0; i < count; ++i) result.push_back(file(i));
    return result;
}

void ZipFile::throwError() const {
    char const* text = library().strerror(archive_);
    throw std::runtime_error(text ? text : "");
}

File::File(zip_file_t* entry, zip_stat_t const& statistics)
    : entry_(entry), statistics_(statistics), name_(statistics.name ? statistics.name : "") {
    // the record's name points into the archive's memory; ours is the copy
    statistics_.name = nullptr;
}

File::File(File&& other) noexcept : entry_(other.entry_), statistics_(other.statistics_), name_(std::move(other.name_)) {
    other.entry_ = nullptr;
    other.name_.clear();
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (entry_) library().fclose(entry_);
        entry_ = other.entry_;
        statistics_ = other.statistics_;
        name_ = std::move(other.name_);
        other.entry_ = nullptr;
        other.name_.clear();
    }
    return *this;
}

File::~File() {
    if (entry_) library().fclose(entry_);
}

void File::read(Filter::Result& result, unsigned long limit) {
    auto tooLarge = [&]() {
        return std::runtime_error("Zip entry " + name_ + " holds more than " + std::to_string(limit) + " bytes");
    };
    if (!entry_) throw std::runtime_error("Zip entry is not open");
    if ((statistics_.valid & ZIP_STAT_SIZE) && statistics_.size > limit) throw tooLarge();

    auto& zip = library();
    char buffer[blockSize];
    unsigned long total = 0;
    while (true) {
        zip_int64_t count = zip.fread(entry_, buffer, sizeof buffer);
        if (count < 0) {
            char const* text = zip.fileStrerror(entry_);
            throw std::runtime_error(text ? text : "");
        }
        if (count == 0) return;
        if (static_cast<unsigned long>(count) > limit - total) throw tooLarge();
        total += static_cast<unsigned long>(count);
        result.append(buffer, static_cast<std::size_t>(count), false);
    }
}

} // namespace Tavolen::Zip
