// The functions the program exports to plug-ins. Plain C on the outside: a null
// handle does nothing (and gives null, 0 or false), and no exception leaves.
#include <ev.h>
#include <exception>
#include "base/event/loop.h"
#include "base/logging/global.h"
#include "plugin/handles.h"

namespace {

using Tavolen::Logging::Proxy;

// The last stop for exceptions caught by guarded(): they become a log line, since a plug-in
// written in C could not catch them.
void critical(char const* where, char const* what) {
    Proxy(Global::log, Tavolen::Logging::critical) << "[plugin] exception in " << where << ": " << what;
}

// a connection handle that a plug-in may still use on this thread
bool usable(PV_Connection* connection, char const* function) {
    // A null handle is refused silently, while a stale one is logged. live() looks up only the
    // address, so the handle is not dereferenced before it is known to exist.
    if (connection == nullptr) return false;
    if (PV_Connection::live(connection)) return true;
    Proxy(Global::log, Tavolen::Logging::warning)
        << "[plugin] " << function << " ignored: the connection is gone or belongs to another thread";
    return false;
}

// runs a call that reaches our own code; an exception stops here
template <typename Function>
void guarded(char const* where, Function&& function) {
    // The function runs before this returns, so callers may capture their locals by reference.
    // Results they set beforehand stand if it throws.
    try {
        function();
    } catch (std::exception const& error) {
        critical(where, error.what());
    } catch (...) {
        critical(where, "unknown exception");
    }
}

} // namespace

// The ev_io must stay the first member: ioCallback() gets its address from libev and casts it back
// to the whole struct. The loop is kept so that the watcher can be stopped without its context.
struct PV_IOWatcher {
    ev_io watcher;
    ev_loop* loop;
    PV_IOCallback callback;
    void* data;
};

// As above, the ev_timer must stay first for the cast in timerCallback().
struct PV_Timer {
    ev_timer watcher;
    ev_loop* loop;
    PV_TimerCallback callback;
    void* data;
};

extern "C" {

// ---- addresses

char const* PV_email(PV_Address* address) { return address ? address->email() : nullptr; }

bool PV_local(PV_Address* address) { return address ? address->local() : false; }

// An address type that does not override setLocal() ignores the value.
void PV_setLocal(PV_Address* address, bool local) {
    if (address) address->setLocal(local);
}

// ---- messages

char const* PV_messageID(PV_Message* message) { return message ? message->identifier() : nullptr; }

void PV_setMessageID(PV_Message* message, char const* id) {
    if (message) guarded("PV_setMessageID", [&] { message->setIdentifier(id); });
}

PV_Address* PV_envelope(PV_Message* message) { return message ? message->envelope() : nullptr; }

void PV_setEnvelope(PV_Message* message, char const* address) {
    if (message) guarded("PV_setEnvelope", [&] { message->setEnvelope(address); });
}

PV_Address* PV_recipient(PV_Message* message) { return message ? message->recipient() : nullptr; }

void PV_setRecipient(PV_Message* message, char const* address) {
    if (message) guarded("PV_setRecipient", [&] { message->setRecipient(address); });
}

char const* PV_mime(PV_Message* message) {
    // Stays null when there is no message or when mime() throws.
    char const* text = nullptr;
    if (message) guarded("PV_mime", [&] { text = message->mime(); });
    return text;
}

void PV_setMime(PV_Message* message, char const* mime) {
    if (message) guarded("PV_setMime", [&] { message->setMime(mime); });
}

fjson_object* PV_json(PV_Message* message) { return message ? message->internal() : nullptr; }

// ---- connections

int PV_fileDescriptor(PV_Connection* connection) {
    return usable(connection, "PV_fileDescriptor") ? connection->connection->fd() : -1;
}

bool PV_secure(PV_Connection* connection) {
    return usable(connection, "PV_secure") && connection->connection->secure();
}

bool PV_authenticated(PV_Connection* connection) {
    return usable(connection, "PV_authenticated") && connection->connection->authenticated();
}

void PV_setAuthenticated(PV_Connection* connection, bool authenticated) {
    if (usable(connection, "PV_setAuthenticated")) connection->connection->setAuthenticated(authenticated);
}

size_t PV_send(PV_Connection* connection, char const* data, size_t size) {
    if (!usable(connection, "PV_send") || data == nullptr) return 0;
    // Stays 0 if send() throws. The count may also be below `size`, so the plug-in has to compare
    // it.
    size_t taken = 0;
    guarded("PV_send", [&] { taken = connection->connection->send(data, size); });
    return taken;
}

void* PV_connectionData(PV_Connection* connection) {
    return usable(connection, "PV_connectionData") ? connection->data : nullptr;
}

// The handle stores only the pointer and does not free it when it ends; releasing the data is up
// to the plug-in.
void PV_setConnectionData(PV_Connection* connection, void* data) {
    if (usable(connection, "PV_setConnectionData")) connection->data = data;
}

// ---- loop, watchers, timers

struct ev_loop* PV_ev(PV_Context* context) {
    return context ? context->loop->loop() : nullptr;
}

static void ioCallback(ev_loop*, ev_io* io, int events) {
    auto* watcher = reinterpret_cast<PV_IOWatcher*>(io);
    // The mask removes flags such as EV_ERROR that libev may add. Nothing touches the watcher
    // after the call, so the callback may unwatch itself.
    watcher->callback(watcher, io->fd, events & (EV_READ | EV_WRITE), watcher->data);
}

PV_IOWatcher* PV_ioWatch(PV_Context* context, int fd, int events, PV_IOCallback callback, void* data) {
    // Masked before the test, so a request made only of other bits becomes 0 and is refused
    // instead of starting a watcher that waits for nothing.
    events &= EV_READ | EV_WRITE;
    if (context == nullptr || callback == nullptr || fd < 0 || events == 0) return nullptr;
    auto* watcher = new PV_IOWatcher{};
    watcher->loop = context->loop->loop();
    watcher->callback = callback;
    watcher->data = data;
    ev_io_init(&watcher->watcher, ioCallback, fd, events);
    ev_io_start(watcher->loop, &watcher->watcher);
    return watcher;
}

void PV_ioUnwatch(PV_IOWatcher* watcher) {
    if (watcher == nullptr) return;
    // libev holds a pointer into this object while the watcher is active, so it must be stopped
    // before the delete. The descriptor is not closed here; a plug-in that closes it should
    // unwatch first.
    ev_io_stop(watcher->loop, &watcher->watcher);
    delete watcher;
}

static void timerCallback(ev_loop*, ev_timer* timer, int) {
    auto* watcher = reinterpret_cast<PV_Timer*>(timer);
    // a one-shot timer: stopped by libev already, freed once its callback returns
    watcher->callback(watcher->data);
    // From here on the handle given out by PV_startTimer() is invalid.
    delete watcher;
}

PV_Timer* PV_startTimer(PV_Context* context, PV_TimerCallback callback, void* data, float seconds) {
    if (context == nullptr || callback == nullptr) return nullptr;
    auto* timer = new PV_Timer{};
    timer->loop = context->loop->loop();
    timer->callback = callback;
    timer->data = data;
    // A repeat of 0.0 makes the timer fire once. Zero, negative and NaN delays all become 0.0, so
    // -1 fires as soon as the loop handles its timers, not inside this call.
    ev_timer_init(&timer->watcher, timerCallback, seconds > 0 ? seconds : 0.0, 0.0);
    ev_timer_start(timer->loop, &timer->watcher);
    return timer;
}

// For a timer that has not fired yet: one whose callback has run is already freed. The data
// pointer is left to the plug-in, since the callback will not see it.
void PV_stopTimer(PV_Timer* timer) {
    if (timer == nullptr) return;
    ev_timer_stop(timer->loop, &timer->watcher);
    delete timer;
}

void PV_resetTimer(PV_Timer* timer, float seconds) {
    if (timer == nullptr) return;
    // libev forbids changing the times of an active timer, hence stop, set, start. The new delay
    // counts from this call and replaces what was left of the old one.
    ev_timer_stop(timer->loop, &timer->watcher);
    ev_timer_set(&timer->watcher, seconds > 0 ? seconds : 0.0, 0.0);
    ev_timer_start(timer->loop, &timer->watcher);
}

// ---- resuming a held step

void PV_complete(PV_Connection* connection) {
    // The resume calls only pass the handle to its owner, the step runner; they do not look at
    // `held` or `deferred` themselves.
    if (usable(connection, "PV_complete"))
        guarded("PV_complete", [&] { connection->owner->onFinished(connection); });
}

void PV_continue(PV_Connection* connection) {
    if (usable(connection, "PV_continue"))
        guarded("PV_continue", [&] { connection->owner->onProceed(connection); });
}

void PV_retry(PV_Connection* connection) {
    if (usable(connection, "PV_retry")) guarded("PV_retry", [&] { connection->owner->onRetry(connection); });
}

// ---- per-thread data

void* PV_contextData(PV_Context* context) { return context ? context->data : nullptr; }

// Shared by all calls with the same context, that is one plug-in on one worker thread, so another
// thread's context has its own value.
void PV_setContextData(PV_Context* context, void* data) {
    if (context) context->data = data;
}

// ---- the log

void PV_log(int priority, char const* message) {
    // A null message is logged as an empty text, because it must not reach the stream as a null
    // pointer.
    char const* text = message ? message : "";
    switch (priority) {
    case 1: Proxy(Global::log, Tavolen::Logging::critical) << "[plugin] " << text; break;
    case 2: Proxy(Global::log, Tavolen::Logging::warning) << "[plugin] " << text; break;
    case 3: Proxy(Global::log, Tavolen::Logging::info) << "[plugin] " << text; break;
    // An unknown priority does not lose the message: 7, for instance, is logged as info with a
    // mark.
    default: Proxy(Global::log, Tavolen::Logging::info) << "[plugin] (invalid priority) " << text; break;
    }
}

} // extern "C"
