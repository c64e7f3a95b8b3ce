#pragma once
// The error rules (blocks) of a configuration snapshot, as far as the delivery state
// tree receives them: one rule, and the interface through which a node takes its
// rules. Loading and indexing the table comes with the loader.
#include <cstdint>
#include <string>
#include <utility>
#include "base/json/value.h"
#include "local/pauses.h"

namespace Local {

// One row of the error table.
class Error {
public:
    Error() = default;
    virtual ~Error() = default;

    uint64_t id = 0;
    Source source;
    std::string domain;
    std::string tag;
    // the SMTP code (an integer), the enhanced status code and the text (strings);
    // shared with the blocks made from the rule
    Tavolen::JSON::Value code;
    Tavolen::JSON::Value extended;
    Tavolen::JSON::Value description;
    bool cluster = false;
    uint64_t occurrences = 0;
};

class Errors {
public:
    // the receiver of the rules that a lookup selects
    class Extractor {
    public:
        virtual void process(std::string const& tag, Error const& rule) = 0;
        virtual ~Extractor() = default;
    };

    virtual ~Errors() = default;
};

} // namespace Local
