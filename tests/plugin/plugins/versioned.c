/* A plug-in that speaks the interface version PVTEST_VERSION, or has no pv_version
 * at all when it is not defined. Neither initialisation nor clean-up may run. */
#include <postvane/plugin.h>
#include "trace.h"

#ifdef PVTEST_VERSION
int pv_version(void) { return PVTEST_VERSION; }
#endif
void pv_initialize(void) { pvtest_trace("initialize"); }
void pv_cleanup(void) { pvtest_trace("cleanup"); }
bool pv_smtp_in_connect(PV_Context *c, PV_Connection *h) {
    (void)c;
    (void)h;
    return false;
}
