#include "smtp/shared/data.h"

namespace Smtp {

Data::Data(std::size_t limit, Mode mode)
    : limit_(limit), memory_(std::make_unique<Tavolen::Filter::Memory>()), guard_(this),
      decoder_(&guard_, [this](std::size_t position) { onReady(position); }, mode) {}

std::size_t Data::Guard::append(char const* data, std::size_t size, bool) {
    if (data_->tooLarge_ || size == 0) return size;
    // copied: the caller's buffer is reused for the next read
    data_->memory_->append(data, size, false);
    if (data_->memory_->size() > data_->limit_) {
        data_->memory_ = std::make_unique<Tavolen::Filter::Memory>();
        data_->tooLarge_ = true;
    }
    return size;
}

bool Data::decode(char const* data, std::size_t size) {
    if (!ended_) decoder_.process(data, size, false);
    return ended_;
}

void Data::append(char const* data, std::size_t size) {
    if (!ended_) guard_.append(data, size, false);
}

void Data::finish() {
    // raw input is kept as read: no line end is added
    ended_ = true;
}

void Data::onReady(std::size_t position) {
    complete_ = position;
    ended_ = true;
}

std::string Data::text() const { return memory_->buffer(); }

} // namespace Smtp
