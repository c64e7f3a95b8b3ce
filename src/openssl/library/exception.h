#pragma once
// The errors of the TLS and crypto library: an exception with the library's text,
// and the whole error queue of the calling thread as codes and lines.
#include <stdexcept>
#include <string>
#include <vector>

namespace Tavolen::OpenSSL {

class Exception : public std::runtime_error {
public:
    explicit Exception(std::string const& message) : std::runtime_error(message) {}
    explicit Exception(char const* message) : std::runtime_error(message) {}
    // the library's reason text for the code; "Unknown error code" for 0
    explicit Exception(unsigned long code);
    ~Exception() override;

    // the oldest error of the calling thread's queue (taken from it), or "unknown
    // TLS library error" when the queue is empty
    static Exception fromQueue();
};

// Every error of the calling thread's queue, oldest first; the queue is empty afterwards.
class Errors {
public:
    Errors();
    virtual ~Errors();

    std::vector<unsigned long> const& codes() const { return codes_; }
    std::vector<std::string> const& messages() const { return messages_; }
    bool empty() const { return codes_.empty(); }

private:
    std::vector<unsigned long> codes_;
    std::vector<std::string> messages_;
};

// forgets whatever errors earlier calls of this thread left behind
void clearErrors();

// The reason text of the oldest queued error, or the full error line with full set;
// the error is taken from the queue. "unknown TLS library error" when there is none.
std::string takeError(bool full = false);

// zeroes the bytes of a text that held a secret, then empties it
void wipe(std::string& secret);

} // namespace Tavolen::OpenSSL
