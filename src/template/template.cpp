/*
 * Builds a template on one of two executors, a shared library opened through the dynamic loader or
 * bytecode made from the source's text, and runs it on data sets. A run gives the executor a
 * handler that carries the data set and escaper in and the output and error text out. The handler
 * either lives for one call or stays in a workspace and is restarted for the next run.
 */
#include "template/template.h"

#include <dlfcn.h>

#include <stdexcept>

#include "template/errors.h"
#include "template/escapers.h"
#include "template/internal/bytecode.h"
#include "template/internal/callbacks.h"
#include "template/internal/handler.h"
#include "template/internal/library.h"
#include "template/source.h"

namespace Quillet {

namespace Internal {

namespace {

// dlerror hands out its message once and then forgets it, so this is called right after the
// failing call; the fallback covers the case of no message.
std::string loaderError(const char* fallback) {
    const char* message = dlerror();
    return message ? message : fallback;
}

// a symbol's address; a missing one throws with the loader's message
void* required(void* handle, const char* name) {
    // Drops a message left by an earlier call: a symbol that exists with a null address sets none,
    // and the exception then carries the symbol's name.
    dlerror();
    void* address = dlsym(handle, name);
    if (!address) throw std::runtime_error(loaderError(name));
    return address;
}

}  // namespace

Library::Library(const char* file) {
    _handle = dlopen(file, RTLD_LAZY | RTLD_LOCAL);
    if (!_handle) throw std::runtime_error(loaderError(file));
    try {
        _show = reinterpret_cast<Show>(required(_handle, "show_template"));
        dlerror();
        // This symbol is optional, so the lookup does not go through required(): without it the
        // member keeps its initial value.
        if (void* flag = dlsym(_handle, "personalized")) _personalized = *static_cast<const int*>(flag) != 0;
        const char* mode = *static_cast<const char* const*>(required(_handle, "mode"));
        if (mode) _mode = mode;
    } catch (...) {
        // A constructor that throws never reaches its destructor, so the handle is closed here.
        dlclose(_handle);
        _handle = nullptr;
        throw;
    }
}

Library::~Library() {
    if (_handle) dlclose(_handle);
}

void Library::process(Handler& handler) { _show(const_cast<quillet_tpl_callbacks*>(&callbacks), &handler); }

}  // namespace Internal

Template::Template(const Source& source) : _encoding("raw") {
    if (source.library()) _executor = std::make_unique<Internal::Library>(source.name());
    else _executor = std::make_unique<Internal::Bytecode>(source);
    _encoding = _executor->encoding();
}

// Defined here because the header only forward-declares the executor, and destroying the
// unique_ptr needs the full type. A moved-from template has no executor and must not be run.
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

std::size_t Template::outputLimit() { return Internal::Handler::outputLimit(); }
void Template::setOutputLimit(std::size_t bytes) { Internal::Handler::setOutputLimit(bytes); }
std::size_t Template::memoryLimit() { return Internal::Handler::memoryLimit(); }
void Template::setMemoryLimit(std::size_t bytes) { Internal::Handler::setMemoryLimit(bytes); }
std::size_t Template::stepLimit() { return Internal::Handler::stepLimit(); }
void Template::setStepLimit(std::size_t steps) { Internal::Handler::setStepLimit(steps); }
std::chrono::milliseconds Template::timeLimit() { return Internal::Handler::timeLimit(); }
void Template::setTimeLimit(std::chrono::milliseconds limit) { Internal::Handler::setTimeLimit(limit); }

bool Template::personalized() const { return _executor->personalized(); }

std::string Template::compile() const { return _executor->compile(); }

Workspace::Workspace() = default;
Workspace::~Workspace() = default;

void Template::process(const Data& data, const std::string& escaping, Workspace& workspace,
                       std::string& out) const {
    const Internal::Escaper* escaper = Internal::Escaper::get(escaping);
    if (workspace._handler) workspace._handler->restart(data, escaper);
    else workspace._handler = std::make_unique<Internal::Handler>(data, escaper);
    Internal::Handler& handler = *workspace._handler;
    // whatever the run ends with, it keeps nothing of the data set
    struct Cleared {
        Internal::Handler& handler;
        ~Cleared() { handler.clear(); }
    } cleared{handler};
    _executor->process(handler);
    // Checked before the append, so a failed run leaves `out` as it was.
    if (!handler.error.empty()) throw RunTimeError(handler.error);
    out.append(handler.output);
}

std::string Template::process(const Data& data, const std::string& escaping) const {
    Internal::Handler handler(data, Internal::Escaper::get(escaping));
    handler.output.reserve(4096);
    _executor->process(handler);
    if (!handler.error.empty()) throw RunTimeError(handler.error);
    return std::string(handler.output);
}

}  // namespace Quillet
