#pragma once
// Waits the pickup delay for one path, then opens and reads the file; reports exactly
// once to its handler and deletes itself.
#include <cstdint>
#include <memory>
#include <string>
#include "base/event/watchers.h"
#include "spool/file.h"

namespace Spool {

class FileLoader : public Tavolen::Event::TimerHandler, public File::Handler {
public:
    class Handler {
    public:
        virtual void onFailed(FileLoader const* loader) = 0;
        // ownership of the completely read file passes
        virtual void onLoaded(FileLoader const* loader, std::unique_ptr<File> file) = 0;

    protected:
        ~Handler() = default;
    };

    // Made with new; it deletes itself after its report. The timer is not started: the
    // owner starts it (delay above 0) or gives the opened file at once with load().
    FileLoader(Tavolen::Event::Loop* loop, Handler* handler, double delay, std::string path, uint64_t limit = 0);
    FileLoader(FileLoader const&) = delete;
    FileLoader& operator=(FileLoader const&) = delete;
    virtual ~FileLoader() = default;

    // starts the delay timer on the loop
    void start();
    // opens the file now (throws as File::open does; nothing is reported then)
    void load();

    std::string const& path() const { return path_; }

    void onExpired() override;
    void onLoaded(File const* file) override;
    void onFailed(File const* file) override;

private:
    Tavolen::Event::Loop* loop_;
    Handler* handler_;
    Tavolen::Event::TimerWatcher timer_;
    std::string path_;
    uint64_t limit_;
    std::unique_ptr<File> file_;
};

} // namespace Spool
