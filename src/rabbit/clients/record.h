#pragma once
// The names of the temporary queues that this server may have left on the broker, kept in
// a file so that the next server on the same settings takes up what they still hold when
// the earlier one did not flush them (killed, or ended by a broker failure).
//
// A name is entered once the broker has declared its queue (before anything is parked in
// it) and removed once a flush has deleted the queue or the broker has shown that it is no
// temporary queue of this server. The file is a journal of lines, "+NAME" and "-NAME", each
// name with every byte outside "!".."~" and "%" itself written as "%XX"; it is compacted
// when it is opened and when it has grown to more than twice what it holds (plus 1024
// lines). A torn last line is ignored.
#include <sys/types.h>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Rabbit {

class QueueRecord {
public:
    // Opens the file (creating it with mode 0600; no symbolic link, a plain file with one
    // name), reads the names that earlier runs left and writes the file back compacted;
    // owner: the ids that the file is handed to (the server's run-as user). Never throws:
    // a file that cannot be used is logged as a warning and nothing is recorded.
    explicit QueueRecord(std::string path, std::optional<std::pair<uint32_t, uint32_t>> owner = std::nullopt);
    QueueRecord(QueueRecord const&) = delete;
    QueueRecord& operator=(QueueRecord const&) = delete;
    virtual ~QueueRecord();

    // the names found when the file was opened
    std::vector<std::string> const& left() const { return left_; }
    // any thread: a write that fails is logged (once until one succeeds again); the next
    // change then writes the whole record anew
    void add(std::string const& name);
    void remove(std::string const& name);
    // the names held now
    std::set<std::string> names() const;
    bool usable() const;
    std::string const& path() const { return path_; }

    // a name as written in a line, and back (nullopt for a malformed text)
    static std::string encode(std::string const& name);
    static std::optional<std::string> decode(std::string const& text);

private:
    void change(char sign, std::string const& name);
    bool rewrite();
    bool write(std::string const& text, off_t offset);
    void failed(std::string const& what, int error);

    mutable std::mutex mutex_;
    std::string path_;
    int fd_ = -1;
    off_t size_ = 0;
    size_t lines_ = 0;
    bool dirty_ = false;
    bool warned_ = false;
    std::set<std::string> names_;
    std::vector<std::string> left_;
};

} // namespace Rabbit
