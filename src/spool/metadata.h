#pragma once
// The "spool" member of a document from the pickup directory: "directory", "file",
// "size" and, when the owner is known, "user".
#include <cstdint>
#include <string>
#include "base/json/value.h"

namespace Spool {

class MetaData : public Tavolen::JSON::Value {
public:
    // the owner is taken from the open descriptor when one is given (>= 0), else from
    // the path; a path without "/" gives an empty object
    MetaData(std::string const& path, uint64_t size, int descriptor = -1);
};

} // namespace Spool
