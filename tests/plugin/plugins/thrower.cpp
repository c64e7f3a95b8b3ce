// A plug-in in C++ whose code lets an exception escape: from pv_initialize
// (PVTEST_THROW_INITIALIZE), pv_cleanup (PVTEST_THROW_CLEANUP) or its MAIL FROM hook.
#include <postvane/plugin.h>
#include <stdexcept>
#include "trace.h"

extern "C" {

int pv_version(void) { return PV_API_VERSION; }

void pv_initialize(void) {
    pvtest_trace("initialize");
#ifdef PVTEST_THROW_INITIALIZE
    throw std::runtime_error("no licence file");
#endif
}

void pv_cleanup(void) {
    pvtest_trace("cleanup");
#ifdef PVTEST_THROW_CLEANUP
    throw std::runtime_error("cleanup failed");
#endif
}

bool pv_smtp_in_mailfrom(PV_Context *, PV_Connection *, PV_Address *) { throw std::logic_error("hook failed"); }

}
