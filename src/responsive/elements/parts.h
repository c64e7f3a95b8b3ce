#pragma once
// What the generators of blocks, attachments and embedded items write into: the message
// being built and the texts it refers to without a copy. The complete message of a
// document (`MIME`, output/mime.h) is one; the generators see no more of it than this.
#include <list>
#include <string>
#include "mail/message.h"

namespace Tavolen::Responsive {

class MessageParts : public Mail::Message {
public:
    // Texts the message refers to without a copy; they live as long as the message.
    std::list<std::string> buffers;
};

} // namespace Tavolen::Responsive
