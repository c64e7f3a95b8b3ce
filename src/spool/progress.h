#pragma once
// What of a pickup file the broker has confirmed, kept beside it so that a file taken
// again (after a stop, a kill or a restart, or a refusal of part of it) publishes only the
// documents not yet queued. The record is a file of the same name in the subdirectory
// ".postvane-sent" of the file's directory (a directory: the scan and the watch of the
// pickup directory take regular files of the directory itself only): a first line
// "postvane-sent 1 SIZE DIGEST" (the size and a 64-bit FNV-1a digest of the content, so
// that a new file of the same name is never taken for the old one), then the position
// of each confirmed document, one a line, appended as the confirms come. A record that
// does not match its file, or is torn, counts for nothing. Written only for a file of
// more than one document whose answers come apart; removed with the file.
#include <cstddef>
#include <set>
#include <string>

namespace Spool {

class Progress {
public:
    // the record of the file at the path with that content (nothing read yet)
    Progress(std::string const& path, std::string const& content);
    Progress(Progress const&) = delete;
    Progress& operator=(Progress const&) = delete;
    ~Progress();

    // the positions the record holds for this content (none when it matches not)
    std::set<std::size_t> const& read();
    // appends the positions (the record and its directory are made at the first);
    // false when it cannot be written (logged once)
    bool add(std::set<std::size_t> const& positions);
    // the record goes (the file is done with)
    void remove();
    // whether positions were recorded (by this run or an earlier one)
    bool recorded() const { return !positions_.empty(); }

    // the record's path for the file's path
    static std::string of(std::string const& path);

private:
    std::string path_;
    // the first line, of the file's size and digest
    std::string header_;
    std::set<std::size_t> positions_;
    int fd_ = -1;
    bool failed_ = false;
    bool exists_ = false;
};

} // namespace Spool
