#pragma once
// The enhanced status code and description of a result while it is built: split from
// a reply text, or taken from an internal code's row.
#include <cstddef>
#include <string>
#include "result/types.h"

namespace Result {

class Extended {
public:
    // A reply text without its three-digit code: "5.1.1 Mailbox unavailable" gives the
    // status 5.1.1 and the description after the white space. Only three single digits
    // joined by dots and followed by white space count; otherwise the whole text is
    // the description and there is no status.
    Extended(char const* text, std::size_t length);
    // the status and description of an internal code; when the result is not final,
    // a permanent status (5.x.x) is given as the temporary one of the same kind (4.x.x)
    explicit Extended(Internal code, bool final = true);
    virtual ~Extended() = default;

    // empty when there is none
    std::string status;
    // not owned; may be null
    char const* description = nullptr;
    std::size_t length = 0;
};

} // namespace Result
