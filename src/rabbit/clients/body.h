#pragma once
// The block in which a consumer gathers a message body as its frames arrive.
#include <algorithm>
#include <cstdint>
#include <string>
#include "amqp/fields/message.h"

namespace Rabbit {

// room for the body size that the content header announces (at most the largest body
// taken), so that a large body is not copied over and over as it grows
inline void prepareBody(std::string& body, uint64_t size) {
    body.reserve(size_t(std::min<uint64_t>(size, AMQP::Message::maxBodySize())));
}

// empties the block; one grown by a large body is not kept for the next message
inline void releaseBody(std::string& body) {
    if (body.capacity() > (size_t(1) << 20)) std::string().swap(body);
    else body.clear();
}

} // namespace Rabbit
