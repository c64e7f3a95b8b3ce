#pragma once
// The interface behind a built template, whatever its back end.
#include <string>

namespace Quillet::Internal {

// the state of one run of a template (kept by the run-time side)
class Handler;

class Executor {
public:
    virtual ~Executor() = default;
    // runs the template once, writing into the run state
    virtual void process(Handler& handler) = 0;
    // the template as C source of a precompiled library, or the empty string
    virtual std::string compile() = 0;
    // the escaping name that the template declares
    virtual std::string encoding() = 0;
    // whether the output depends on data
    virtual bool personalized() const = 0;
};

}  // namespace Quillet::Internal
