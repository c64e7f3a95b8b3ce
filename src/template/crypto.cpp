/*
 * Opens the TLS library at run time and binds its digest and base64 functions by name. The first
 * file name that opens gives the handle, and each function member then looks up its own symbol
 * through it. Without a library the members stay without an address, and loaded() tells callers
 * so.
 */
#include "template/crypto.h"
#include "base/logging/global.h"
#include "base/logging/log.h"

namespace Quillet::Internal {

namespace Dynamic {

Library::Library(std::vector<std::string> const& names) {
    for (auto const& name : names) {
        handle_ = std::make_shared<Handle>(dlopen(name.c_str(), RTLD_NOW));
        if (handle_->get()) {
            name_ = name;
            return;
        }
        // Each failed name overwrites the message, so the last one stays. It also stays when a
        // later name opens, so valid() decides and not the text.
        char const* message = dlerror();
        error_ = message ? message : "cannot open " + name;
    }
    if (names.empty()) error_ = "no library names to try";
}

} // namespace Dynamic

OpenSSL const& OpenSSL::instance() {
    static OpenSSL binding(defaultNames(), Global::log);
    return binding;
}

// The library member is declared before the functions and so is opened first; their constructors
// read its handle.
OpenSSL::OpenSSL(std::vector<std::string> const& names, Tavolen::Logging::Log& log)
    : library(names),
      MD5(library, "MD5"),
      SHA1(library, "SHA1"),
      SHA256(library, "SHA256"),
      SHA512(library, "SHA512"),
      BIO_new(library, "BIO_new"),
      BIO_new_mem_buf(library, "BIO_new_mem_buf"),
      BIO_f_base64(library, "BIO_f_base64"),
      BIO_s_mem(library, "BIO_s_mem"),
      BIO_set_flags(library, "BIO_set_flags"),
      BIO_push(library, "BIO_push"),
      BIO_write(library, "BIO_write"),
      BIO_read(library, "BIO_read"),
      BIO_test_flags(library, "BIO_test_flags"),
      BIO_free_all(library, "BIO_free_all"),
      BIO_ctrl(library, "BIO_ctrl"),
      log_(log) {}

void OpenSSL::warnIfNotLoaded() const {
    if (loaded()) return;
    // a template that hashes an address into a link would put the address there in
    // the clear: say so once
    std::call_once(warned_, [this] {
        Tavolen::Logging::Proxy(log_, Tavolen::Logging::warning)
            << "[Template] TLS library not loaded (" << error()
            << "): md5, sha1, sha256, sha512, base64_encode, base64_decode and the base64 escaper are "
               "unavailable and pass values through unchanged";
    });
}

} // namespace Quillet::Internal
