#pragma once
// The run-time library loader: optional shared libraries are opened from ordered
// lists of file names and their functions bound by name, as required or optional.
#include <dlfcn.h>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace Tavolen::Dynamic {

#ifdef POSTVANE_NO_DEEPBIND
inline constexpr int openMode = RTLD_NOW;
#else
inline constexpr int openMode = RTLD_NOW | RTLD_DEEPBIND;
#endif

// One attempt to open one shared object; shared by the library and its bindings.
class Handle {
public:
    // opens the named file, or the running process when the name is null
    explicit Handle(char const* name) : handle_(dlopen(name, openMode)), fromFile_(name != nullptr), name_(name) {}
    Handle(Handle const&) = delete;
    Handle& operator=(Handle const&) = delete;
    virtual ~Handle() {
        if (handle_) dlclose(handle_);
    }

    void* handle() const { return handle_; }
    bool fromFile() const { return fromFile_; }

private:
    void* handle_;
    bool fromFile_;
    char const* name_;
};

class Library {
public:
    // the first file of the null-terminated list that opens
    explicit Library(char const** names) { open(names); }
    // exactly this file; error() holds the loader's text when it does not open
    explicit Library(std::string const& path) : handle_(std::make_shared<Handle>(path.c_str())) {
        if (!handle_->handle()) {
            char const* text = dlerror();
            error_ = text ? text : "";
        }
    }
    // the running process: the executable and every library already loaded
    Library() : handle_(std::make_shared<Handle>(nullptr)) {}

    virtual ~Library() = default;

    bool valid() const { return handle_ && handle_->handle(); }
    void* handle() const { return handle_ ? handle_->handle() : nullptr; }
    bool fromFile() const { return handle_ && handle_->fromFile(); }
    std::string const& error() const { return error_; }

    // the address of a symbol, or null; no error text is read
    void* symbol(char const* name) const {
        void* h = handle();
        return h ? dlsym(h, name) : nullptr;
    }

    std::shared_ptr<Handle> const& shared() const { return handle_; }

protected:
    // replaces the handle by the first file of the list that opens
    void open(char const** names) {
        for (; names && *names; ++names) {
            handle_ = std::make_shared<Handle>(*names);
            if (handle_->handle()) return;
        }
    }

private:
    std::shared_ptr<Handle> handle_;
    std::string error_;
};

template <typename Sig>
class OptionalFunction;

// A function of a library that may be missing: test it before calling.
template <typename R, typename... Args>
class OptionalFunction<R(Args...)> {
public:
    using Pointer = R (*)(Args...);

    OptionalFunction(Library const& library, char const* name) : handle_(library.shared()) {
        if (handle_ && handle_->handle()) function_ = reinterpret_cast<Pointer>(dlsym(handle_->handle(), name));
    }
    virtual ~OptionalFunction() = default;

    explicit operator bool() const { return function_ != nullptr; }
    Pointer get() const { return function_; }

    R operator()(Args... args) const {
        if (!function_) throw std::bad_function_call();
        return function_(args...);
    }

private:
    std::shared_ptr<Handle> handle_;
    Pointer function_ = nullptr;
};

// A function of a library that must exist: binding throws when it does not.
template <typename Sig>
class Function;

template <typename R, typename... Args>
class Function<R(Args...)> {
public:
    using Pointer = R (*)(Args...);

    Function(Library const& library, char const* name) : function_(bind(library, name)) {}
    virtual ~Function() = default;

    Pointer get() const { return function_.get(); }
    R operator()(Args... args) const { return function_.get()(args...); }

private:
    static OptionalFunction<R(Args...)> bind(Library const& library, char const* name) {
        OptionalFunction<R(Args...)> function(library, name);
        if (!function) {
            char const* text = dlerror();
            throw std::runtime_error(std::string("Method ") + name + " not found " + (text ? text : ""));
        }
        return function;
    }

    OptionalFunction<R(Args...)> function_;
};

} // namespace Tavolen::Dynamic

// Defines the free wrapper function `name` of the wrapper style: it binds `symbol` of the
// library on its first call (a function-local static, built again after a failed
// binding) and forwards every call to it.
#define POSTVANE_DYNAMIC_WRAPPER(library, result, name, symbol, params, args)      \
    result name params {                                                        \
        static ::Tavolen::Dynamic::Function<result params> function(library, symbol); \
        return function args;                                                   \
    }
