/* A plug-in as an operator would write it, against the public header alone: it holds
 * each outgoing message after the server's 354 for a quarter of a second, replaces its
 * content by a text of its own, and logs what was sent. */
#include <postvane/plugin.h>
#include <stdio.h>
#include <string.h>

static const char replacement[] =
    "From: plugin@example.com\r\nTo: to@example.org\r\nSubject: Replaced\r\n\r\nWritten by the plug-in.\r\n";

struct held {
    PV_Connection *connection;
    PV_Message *message;
};

static int threads;

int pv_version(void) { return PV_API_VERSION; }

void pv_context_initialize(PV_Context *context) {
    PV_setContextData(context, &threads);
    __atomic_add_fetch(&threads, 1, __ATOMIC_SEQ_CST);
}

static void resume(void *data) {
    struct held *step = data;
    PV_setMime(step->message, replacement);
    PV_complete(step->connection);
}

bool pv_smtp_out_data(PV_Context *context, PV_Connection *connection, PV_Message *message) {
    static __thread struct held step;
    if (PV_contextData(context) != &threads) return false;
    step.connection = connection;
    step.message = message;
    PV_startTimer(context, resume, &step, 0.25f);
    return true;
}

bool pv_smtp_out_sent(PV_Context *context, PV_Connection *connection, PV_Message *message) {
    (void)context;
    char line[256];
    const char *mime = PV_mime(message);
    snprintf(line, sizeof line, "sent to %s over fd %d: %s", PV_email(PV_recipient(message)),
             PV_fileDescriptor(connection), mime && strstr(mime, "Subject: Replaced") ? "replaced" : "original");
    PV_log(3, line);
    return false;
}
