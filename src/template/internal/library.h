#pragma once
// The executor of a precompiled template library (a shared library built from the
// C source of a template).
#include <string>

#include "quillet/callbacks.h"
#include "template/internal/executor.h"

namespace Quillet::Internal {

class Library : public Executor {
public:
    using Show = void (*)(quillet_tpl_callbacks* callbacks, void* userdata);

    // opens the file with lazy binding and reads show_template, personalized
    // (true when missing) and mode; throws std::runtime_error with the loader's
    // message, and closes what it opened
    explicit Library(const char* file);
    ~Library() override;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    void process(Handler& handler) override;
    std::string compile() override { return {}; }
    std::string encoding() override { return _mode; }
    bool personalized() const override { return _personalized; }

private:
    void* _handle = nullptr;
    Show _show = nullptr;
    bool _personalized = true;
    const char* _mode = "raw";
};

}  // namespace Quillet::Internal
