/* A test double of the document-store client library (version-2 C interface) and of
 * its libev I/O plug-in: just enough behaviour for the bindings' tests. It records
 * every call by name; pv_double_calls() gives them, separated by spaces. */
#include <stdlib.h>
#include <string.h>

typedef int lcb_error_t;
typedef void (*bootstrap_callback)(void*, lcb_error_t);
typedef void (*get_callback)(void*, void const*, lcb_error_t, void const*);
typedef void (*store_callback)(void*, void const*, int, lcb_error_t, void const*);
typedef void (*remove_callback)(void*, void const*, lcb_error_t, void const*);

struct instance {
    void const* cookie;
    bootstrap_callback bootstrap;
    get_callback get;
    store_callback store;
    remove_callback remove;
};

static char calls[1024];

static void note(char const* name) {
    if (strlen(calls) + strlen(name) + 2 >= sizeof calls) return;
    if (calls[0]) strcat(calls, " ");
    strcat(calls, name);
}

char const* pv_double_calls(void) { return calls; }

#ifdef PV_DOUBLE_PLUGIN
static int io_options;
lcb_error_t lcb_create_libev_io_opts(int version, void** io, void* loop) {
    note("lcb_create_libev_io_opts");
    if (version != 0 || !loop) return 0x0b; /* invalid argument */
    *io = &io_options;
    return 0;
}
#else
lcb_error_t lcb_create(struct instance** out, void const* options) {
    note("lcb_create");
    if (!options) return 0x0b;
    *out = calloc(1, sizeof(struct instance));
    return 0;
}
void lcb_destroy(struct instance* instance) { note("lcb_destroy"); free(instance); }
void lcb_destroy_async(struct instance* instance, void const* arg) { (void)arg; note("lcb_destroy_async"); free(instance); }
void lcb_set_cookie(struct instance* instance, void const* cookie) { note("lcb_set_cookie"); instance->cookie = cookie; }
void const* lcb_get_cookie(struct instance* instance) { return instance->cookie; }

#define SETTER(name, type, member)                                  \
    type name(struct instance* instance, type callback) {           \
        type previous = instance->member;                           \
        note(#name);                                                \
        instance->member = callback;                                \
        return previous;                                            \
    }
SETTER(lcb_set_bootstrap_callback, bootstrap_callback, bootstrap)
SETTER(lcb_set_get_callback, get_callback, get)
SETTER(lcb_set_store_callback, store_callback, store)
SETTER(lcb_set_remove_callback, remove_callback, remove)

/* the bootstrap fails: nothing listens where the double would connect */
lcb_error_t lcb_connect(struct instance* instance) {
    note("lcb_connect");
    if (instance->bootstrap) instance->bootstrap(instance, 0x18);
    return 0;
}
lcb_error_t lcb_get(struct instance* instance, void const* cookie, unsigned long count, void const* const* commands) {
    (void)commands;
    note("lcb_get");
    for (unsigned long i = 0; i < count; ++i) if (instance->get) instance->get(instance, cookie, 0x0d, NULL);
    return 0;
}
lcb_error_t lcb_store(struct instance* instance, void const* cookie, unsigned long count, void const* const* commands) {
    (void)commands;
    note("lcb_store");
    for (unsigned long i = 0; i < count; ++i) if (instance->store) instance->store(instance, cookie, 3, 0, NULL);
    return 0;
}
lcb_error_t lcb_remove(struct instance* instance, void const* cookie, unsigned long count, void const* const* commands) {
    (void)commands;
    note("lcb_remove");
    for (unsigned long i = 0; i < count; ++i) if (instance->remove) instance->remove(instance, cookie, 0x0d, NULL);
    return 0;
}
char const* lcb_strerror(struct instance* instance, lcb_error_t error) {
    (void)instance;
    switch (error) {
    case 0: return "Success";
    case 0x0b: return "Invalid arguments";
    case 0x0d: return "The key does not exist on the server";
    case 0x18: return "Connection failure";
    default: return "Unknown error";
    }
}
#endif
