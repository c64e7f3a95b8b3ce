#include "spool/fileloader.h"
#include <stdexcept>

namespace Spool {

FileLoader::FileLoader(Tavolen::Event::Loop* loop, Handler* handler, double delay, std::string path, uint64_t limit)
    : loop_(loop), handler_(handler), timer_(this, delay), path_(std::move(path)), limit_(limit) {}

void FileLoader::start() { timer_.start(loop_); }

void FileLoader::load() { file_ = std::make_unique<File>(loop_, path_, this, limit_); }

void FileLoader::onExpired() {
    try {
        load();
    } catch (std::exception const&) {
        // the file side has logged what deserves it; the file stays where it is
        handler_->onFailed(this);
        delete this;
    }
}

void FileLoader::onLoaded(File const*) {
    handler_->onLoaded(this, std::move(file_));
    delete this;
}

void FileLoader::onFailed(File const*) {
    handler_->onFailed(this);
    delete this;
}

} // namespace Spool
