#pragma once
// One plug-in library: opened, checked for the interface version and initialised on
// construction; cleaned up and unloaded on destruction. Its hooks are bound once.
#include <string>
#include "dynamic/library.h"
#include "plugin/handles.h"

namespace Plugin {

class Object {
public:
    // throws std::runtime_error when the library does not open, lacks pv_version, speaks
    // another interface version, or its pv_initialize throws
    explicit Object(std::string const& path);
    Object(Object const&) = delete;
    Object& operator=(Object const&) = delete;
    // pv_cleanup (an exception from it is logged and ignored), then the library closes
    virtual ~Object();

    std::string const& path() const { return path_; }
    Tavolen::Dynamic::Library const& library() const { return library_; }

private:
    // declared before the hooks: they bind from it
    std::string path_;
    Tavolen::Dynamic::Library library_;

public:
    Tavolen::Dynamic::OptionalFunction<void(PV_Context*)> contextInitialize;
    Tavolen::Dynamic::OptionalFunction<void(PV_Context*)> contextCleanup;
    Tavolen::Dynamic::OptionalFunction<bool(PV_Context*, PV_Connection*)> inConnect;
    Tavolen::Dynamic::OptionalFunction<bool(PV_Context*, PV_Connection*)> inSecure;
    Tavolen::Dynamic::OptionalFunction<bool(PV_Context*, PV_Connection*, PV_Address*)> inMailFrom;
    Tavolen::Dynamic::OptionalFunction<bool(PV_Context*, PV_Connection*, PV_Address*)> inRcptTo;
    Tavolen::Dynamic::OptionalFunction<bool(PV_Context*, PV_Connection*, char const*, std::size_t)> inData;
    Tavolen::Dynamic::OptionalFunction<bool(PV_Context*, PV_Connection*, PV_Message*)> inMessage;
    Tavolen::Dynamic::OptionalFunction<bool(PV_Context*, PV_Connection*)> inClose;
    Tavolen::Dynamic::OptionalFunction<bool(PV_Context*, PV_Connection*, char const*, std::size_t, char const*,
                                            std::size_t)>
        inAuthenticate;
    Tavolen::Dynamic::OptionalFunction<bool(PV_Context*, PV_Connection*, PV_Message*)> outData;
    Tavolen::Dynamic::OptionalFunction<bool(PV_Context*, PV_Connection*, PV_Message*)> outSent;

private:
    // the library passed its checks: only then does it get pv_cleanup
    bool accepted_ = false;
};

} // namespace Plugin
