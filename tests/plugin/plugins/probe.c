/* A plug-in that hands every hook to a function the test sets through probe_setup and
 * returns its answer: the test decides, per call, whether the step is held. */
#include <postvane/plugin.h>
#include "trace.h"

typedef bool (*probe_decide)(void *token, int hook, PV_Context *context, PV_Connection *connection,
                             const void *argument, size_t size);

static probe_decide decide;
static void *token;

/* the test sets these while worker threads may already run the per-thread hooks */
void probe_setup(probe_decide function, void *data) {
    __atomic_store_n(&token, data, __ATOMIC_SEQ_CST);
    __atomic_store_n(&decide, function, __ATOMIC_SEQ_CST);
}

static bool ask(int hook, PV_Context *context, PV_Connection *connection, const void *argument, size_t size) {
    probe_decide function = __atomic_load_n(&decide, __ATOMIC_SEQ_CST);
    return function ? function(__atomic_load_n(&token, __ATOMIC_SEQ_CST), hook, context, connection, argument, size)
                    : false;
}

int pv_version(void) { return PV_API_VERSION; }
void pv_initialize(void) { pvtest_trace("initialize"); }
void pv_cleanup(void) { pvtest_trace("cleanup"); }

/* hook numbers: the order of the program's counters */
void pv_context_initialize(PV_Context *context) {
    pvtest_trace("context_initialize");
    ask(0, context, NULL, NULL, 0);
}
void pv_context_cleanup(PV_Context *context) {
    pvtest_trace("context_cleanup");
    ask(1, context, NULL, NULL, 0);
}
bool pv_smtp_out_data(PV_Context *c, PV_Connection *h, PV_Message *m) { return ask(2, c, h, m, 0); }
bool pv_smtp_out_sent(PV_Context *c, PV_Connection *h, PV_Message *m) { return ask(3, c, h, m, 0); }
bool pv_smtp_in_connect(PV_Context *c, PV_Connection *h) { return ask(4, c, h, NULL, 0); }
bool pv_smtp_in_secure(PV_Context *c, PV_Connection *h) { return ask(5, c, h, NULL, 0); }
bool pv_smtp_in_authenticate(PV_Context *c, PV_Connection *h, const char *user, size_t userSize,
                             const char *password, size_t passwordSize) {
    (void)password;
    (void)passwordSize;
    return ask(6, c, h, user, userSize);
}
bool pv_smtp_in_mailfrom(PV_Context *c, PV_Connection *h, PV_Address *a) { return ask(7, c, h, a, 0); }
bool pv_smtp_in_rcptto(PV_Context *c, PV_Connection *h, PV_Address *a) { return ask(8, c, h, a, 0); }
bool pv_smtp_in_data(PV_Context *c, PV_Connection *h, const char *data, size_t size) {
    return ask(9, c, h, data, size);
}
bool pv_smtp_in_message(PV_Context *c, PV_Connection *h, PV_Message *m) { return ask(10, c, h, m, 0); }
bool pv_smtp_in_close(PV_Context *c, PV_Connection *h) { return ask(11, c, h, NULL, 0); }
