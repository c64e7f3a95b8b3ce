#include "plugin/object.h"
#include <exception>
#include <stdexcept>
#include "base/logging/global.h"

namespace Plugin {

namespace {

constexpr int version = PV_API_VERSION;

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace

Object::Object(std::string const& path)
    : path_(path),
      library_(path),
      contextInitialize(library_, "pv_context_initialize"),
      contextCleanup(library_, "pv_context_cleanup"),
      inConnect(library_, "pv_smtp_in_connect"),
      inSecure(library_, "pv_smtp_in_secure"),
      inMailFrom(library_, "pv_smtp_in_mailfrom"),
      inRcptTo(library_, "pv_smtp_in_rcptto"),
      inData(library_, "pv_smtp_in_data"),
      inMessage(library_, "pv_smtp_in_message"),
      inClose(library_, "pv_smtp_in_close"),
      inAuthenticate(library_, "pv_smtp_in_authenticate"),
      outData(library_, "pv_smtp_out_data"),
      outSent(library_, "pv_smtp_out_sent") {
    if (!library_.valid()) throw std::runtime_error("Failed to open plugin " + path + "(" + library_.error() + ")");
    Tavolen::Dynamic::OptionalFunction<int()> pvVersion(library_, "pv_version");
    if (!pvVersion) throw std::runtime_error("Failed to locate function pv_version in plugin " + path);
    if (pvVersion() != version) throw std::runtime_error("Incorrect API version for plugin " + path);
    Tavolen::Dynamic::OptionalFunction<void()> initialize(library_, "pv_initialize");
    if (initialize) {
        try {
            initialize();
        } catch (...) {
            std::string text = describe(std::current_exception());
            Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::critical)
                << "[plugin] exception in pv_initialize of " << path << ": " << text;
            throw std::runtime_error("Failed to initialize plugin " + path + ": " + text);
        }
    }
    accepted_ = true;
}

Object::~Object() {
    if (!accepted_) return;
    Tavolen::Dynamic::OptionalFunction<void()> cleanup(library_, "pv_cleanup");
    if (!cleanup) return;
    try {
        cleanup();
    } catch (...) {
        Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::critical)
            << "[plugin] exception in pv_cleanup of " << path_ << ": " << describe(std::current_exception());
    }
}

} // namespace Plugin
