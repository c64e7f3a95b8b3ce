/*
 * Postvane plug-in interface, version 8.
 *
 * A plug-in is a shared library written in C against this header alone. It exports
 * pv_version (returning PV_API_VERSION) and any of the hooks below; the program
 * exports the PV_ functions, which the plug-in calls. Every handle is owned by the
 * program. Strings returned by PV_ functions stay valid until the same property is
 * set again or the step completes; strings passed in are copied at once.
 *
 * A per-connection hook returns true to hold its step. The step then waits until the
 * plug-in resumes it, once, from a later callback on the same thread, with
 * PV_complete (done), PV_continue (the next plug-ins run) or PV_retry (all plug-ins
 * run again from the first).
 */
#ifndef POSTVANE_PLUGIN_H
#define POSTVANE_PLUGIN_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PV_API_VERSION 8

/* readiness kinds of PV_ioWatch */
#define PV_READ 1
#define PV_WRITE 2

typedef struct PV_Context PV_Context;
typedef struct PV_Connection PV_Connection;
typedef struct PV_Message PV_Message;
typedef struct PV_Address PV_Address;
typedef struct PV_IOWatcher PV_IOWatcher;
typedef struct PV_Timer PV_Timer;

struct ev_loop;
struct fjson_object;

typedef void (*PV_IOCallback)(PV_IOWatcher *watcher, int fd, int events, void *data);
typedef void (*PV_TimerCallback)(void *data);

/* ---- what a plug-in may export (all but pv_version are optional) ---- */
int pv_version(void);
void pv_initialize(void);
void pv_cleanup(void);
void pv_context_initialize(PV_Context *context);
void pv_context_cleanup(PV_Context *context);
bool pv_smtp_in_connect(PV_Context *context, PV_Connection *connection);
bool pv_smtp_in_secure(PV_Context *context, PV_Connection *connection);
bool pv_smtp_in_authenticate(PV_Context *context, PV_Connection *connection, const char *user, size_t userSize,
                             const char *password, size_t passwordSize);
bool pv_smtp_in_mailfrom(PV_Context *context, PV_Connection *connection, PV_Address *address);
bool pv_smtp_in_rcptto(PV_Context *context, PV_Connection *connection, PV_Address *address);
bool pv_smtp_in_data(PV_Context *context, PV_Connection *connection, const char *data, size_t size);
bool pv_smtp_in_message(PV_Context *context, PV_Connection *connection, PV_Message *message);
bool pv_smtp_in_close(PV_Context *context, PV_Connection *connection);
bool pv_smtp_out_data(PV_Context *context, PV_Connection *connection, PV_Message *message);
bool pv_smtp_out_sent(PV_Context *context, PV_Connection *connection, PV_Message *message);

/* ---- what the program exports ---- */

/* addresses */
const char *PV_email(PV_Address *address);
bool PV_local(PV_Address *address);
void PV_setLocal(PV_Address *address, bool local);

/* messages */
const char *PV_messageID(PV_Message *message);
void PV_setMessageID(PV_Message *message, const char *id);
PV_Address *PV_envelope(PV_Message *message);
void PV_setEnvelope(PV_Message *message, const char *address);
PV_Address *PV_recipient(PV_Message *message);
void PV_setRecipient(PV_Message *message, const char *address);
const char *PV_mime(PV_Message *message);
void PV_setMime(PV_Message *message, const char *mime);
struct fjson_object *PV_json(PV_Message *message);

/* connections */
int PV_fileDescriptor(PV_Connection *connection);
bool PV_secure(PV_Connection *connection);
bool PV_authenticated(PV_Connection *connection);
void PV_setAuthenticated(PV_Connection *connection, bool authenticated);
size_t PV_send(PV_Connection *connection, const char *data, size_t size);
void *PV_connectionData(PV_Connection *connection);
void PV_setConnectionData(PV_Connection *connection, void *data);

/* the thread's event loop, watchers and timers */
struct ev_loop *PV_ev(PV_Context *context);
PV_IOWatcher *PV_ioWatch(PV_Context *context, int fd, int events, PV_IOCallback callback, void *data);
void PV_ioUnwatch(PV_IOWatcher *watcher);
PV_Timer *PV_startTimer(PV_Context *context, PV_TimerCallback callback, void *data, float seconds);
void PV_stopTimer(PV_Timer *timer);
void PV_resetTimer(PV_Timer *timer, float seconds);

/* resuming a held step */
void PV_complete(PV_Connection *connection);
void PV_continue(PV_Connection *connection);
void PV_retry(PV_Connection *connection);

/* per-thread data */
void *PV_contextData(PV_Context *context);
void PV_setContextData(PV_Context *context, void *data);

/* the process log: 1 critical, 2 warning, 3 info; any thread */
void PV_log(int priority, const char *message);

#ifdef __cplusplus
}
#endif

#endif
