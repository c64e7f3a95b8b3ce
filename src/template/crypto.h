#pragma once
#include <dlfcn.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Tavolen::Logging {
class Log;
}

namespace Quillet::Internal {

// A small loader of our own: the template library opens the TLS library by itself
// (digests and base64 only) and does not depend on the project's TLS facade.
namespace Dynamic {

// One opened shared library; closed when the last user lets go.
class Handle {
public:
    explicit Handle(void* handle) : handle_(handle) {}
    Handle(Handle const&) = delete;
    Handle& operator=(Handle const&) = delete;
    virtual ~Handle() {
        if (handle_) dlclose(handle_);
    }
    void* get() const { return handle_; }

private:
    void* handle_;
};

// The first of a list of file names that opens (RTLD_NOW, not global).
class Library {
public:
    explicit Library(std::vector<std::string> const& names);
    virtual ~Library() = default;

    bool valid() const { return handle_ && handle_->get(); }
    // the dynamic loader's message for the last name tried, when none opened
    std::string const& error() const { return error_; }
    std::shared_ptr<Handle> const& handle() const { return handle_; }
    // the file name that opened, empty when none did
    std::string const& name() const { return name_; }

private:
    std::shared_ptr<Handle> handle_;
    std::string error_;
    std::string name_;
};

template <typename Signature>
class Function;

// One function of a library, looked up through the library's handle (so also in the
// libraries it depends on). Calling a function that was not found throws
// std::bad_function_call. The function keeps the library open.
template <typename Result, typename... Arguments>
class Function<Result(Arguments...)> {
public:
    Function(Library const& library, char const* name) : handle_(library.handle()) {
        if (library.valid()) address_ = reinterpret_cast<Result (*)(Arguments...)>(dlsym(handle_->get(), name));
    }
    virtual ~Function() = default;

    bool valid() const { return address_ != nullptr; }

    template <typename... Passed>
    Result operator()(Passed&&... arguments) const {
        if (!address_) throw std::bad_function_call();
        return address_(std::forward<Passed>(arguments)...);
    }

private:
    std::shared_ptr<Handle> handle_;
    Result (*address_)(Arguments...) = nullptr;
};

} // namespace Dynamic

// The library's opaque types, never looked into.
struct BIO;
struct BIO_METHOD;

// The process-wide binding of the TLS library for digests and base64. Without the
// library the binding exists but is not loaded: the digest and base64 features are
// then absent and values pass through unchanged. The binding is made during static
// initialisation, before the process log has its writers, so the warning about a
// missing library waits for the first data set that consults the binding.
class OpenSSL {
public:
    // the file names tried, in this order
    static std::vector<std::string> const& defaultNames();
    // the one binding of the process, built on first use from the default names
    static OpenSSL const& instance();

    // a binding of its own over the given names; its warning goes to the given log
    OpenSSL(std::vector<std::string> const& names, Tavolen::Logging::Log& log);
    OpenSSL(OpenSSL const&) = delete;
    OpenSSL& operator=(OpenSSL const&) = delete;
    virtual ~OpenSSL() = default;

    bool loaded() const { return library.valid(); }
    std::string const& error() const { return library.error(); }
    // logs one warning for the life of the binding when the library is not loaded
    void warnIfNotLoaded() const;

    using Digest = unsigned char*(unsigned char const* data, unsigned long size, unsigned char* digest);

    Dynamic::Library library;
    Dynamic::Function<Digest> MD5;
    Dynamic::Function<Digest> SHA1;
    Dynamic::Function<Digest> SHA256;
    Dynamic::Function<Digest> SHA512;
    Dynamic::Function<BIO*(BIO_METHOD*)> BIO_new;
    Dynamic::Function<BIO*(void*, int)> BIO_new_mem_buf;
    Dynamic::Function<BIO_METHOD*()> BIO_f_base64;
    Dynamic::Function<BIO_METHOD*()> BIO_s_mem;
    Dynamic::Function<void(BIO*, int)> BIO_set_flags;
    Dynamic::Function<BIO*(BIO*, BIO*)> BIO_push;
    Dynamic::Function<int(BIO*, void const*, int)> BIO_write;
    Dynamic::Function<int(BIO*, void*, int)> BIO_read;
    Dynamic::Function<int(BIO*, int)> BIO_test_flags;
    Dynamic::Function<void(BIO*)> BIO_free_all;
    Dynamic::Function<long(BIO*, int, long, void*)> BIO_ctrl;

private:
    Tavolen::Logging::Log& log_;
    mutable std::once_flag warned_;
};

} // namespace Quillet::Internal
