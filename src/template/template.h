#pragma once
// A template built once from a source and run any number of times on data sets.
//
// Text is compiled in this process; a source that names a precompiled template
// library makes the template open that shared library and run its code. Library
// sources must come only from the program's configuration, never from message
// data: opening a library runs its code.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace Quillet {

class Data;
class Source;

namespace Internal {
class Executor;
class Handler;
}

// What runs of templates keep from one run to the next (the room that their values,
// texts and output took), so that a run that makes no more than the ones before it
// allocates next to nothing. Each run lets go of everything it made when it ends. One
// run at a time: a workspace belongs to one thread.
class Workspace {
public:
    Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    virtual ~Workspace();

private:
    friend class Template;
    std::unique_ptr<Internal::Handler> _handler;
};

class Template {
public:
    // throws CompileError for text that does not compile, std::runtime_error with
    // the loader's message for a library that cannot be loaded
    explicit Template(const Source& source);
    Template(const Template&) = delete;
    Template& operator=(const Template&) = delete;
    Template(Template&&) noexcept;
    Template& operator=(Template&&) noexcept;
    virtual ~Template();

    // whether the output depends on data
    bool personalized() const;
    // the C source of a precompiled library for this template ("" for a library)
    std::string compile() const;
    // one run with the escaper of that name ("raw" escapes nothing, an unknown name escapes for HTML);
    // throws RunTimeError when the run fails, and then gives no text at all
    std::string process(const Data& data, const std::string& escaping) const;
    // the same run in the workspace, its text appended to `out` (nothing when it fails)
    void process(const Data& data, const std::string& escaping, Workspace& workspace, std::string& out) const;
    // the escaping the template declares: "html" after "{escape}", the name of
    // "{mode=name}", else "raw"
    const std::string& encoding() const { return _encoding; }

    // the most bytes one run may write (64 MiB unless set, for every template of
    // the process); a run that writes more fails with "output limit exceeded"
    static std::size_t outputLimit();
    static void setOutputLimit(std::size_t bytes);
    // the most bytes one run may hold at once besides its output (256 MiB unless set;
    // dead values are released); a run that holds more fails with "run memory limit
    // exceeded"
    static std::size_t memoryLimit();
    static void setMemoryLimit(std::size_t bytes);
    // the most steps of one run (10,000,000 unless set; a step is a value created,
    // a pass of a loop or a write); a run that takes more fails with "run step
    // limit exceeded"
    static std::size_t stepLimit();
    static void setStepLimit(std::size_t steps);
    // the longest one run may take (10 s unless set, checked every 1024 steps); a
    // run that takes longer fails with "run time limit exceeded"
    static std::chrono::milliseconds timeLimit();
    static void setTimeLimit(std::chrono::milliseconds limit);

private:
    std::unique_ptr<Internal::Executor> _executor;
    std::string _encoding;
};

}  // namespace Quillet
