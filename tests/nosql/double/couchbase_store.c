/* A test double of the document-store client library (version-2 C interface) and of
 * its libev I/O plug-in, with enough behaviour to run the store against: items with
 * flags and expiry kept in memory (per process), every callback run later from the
 * libev loop given to the plug-in (never inside the scheduling call), key and value
 * copied while scheduling. Built twice: as the library and (PV_DOUBLE_PLUGIN) as the
 * plug-in.
 *
 * Scripted faults:
 *   host "bootstrap-fail" in the connection string: the bootstrap fails (0x18)
 *   "pv-latency=MS" in the connection string: every callback waits MS milliseconds
 *   "pv-connect=N" in the connection string: lcb_connect answers N
 *   keys starting "refuse-": scheduling answers 0x1a
 *   keys starting "fail-": the callback reports 0x17
 * pv_double_* functions let a test look inside and seed items. */
#include <ev.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include "nosql/couchbase/abi.h"

struct io_options {
    struct ev_loop* loop;
};

#ifdef PV_DOUBLE_PLUGIN
lcb_error_t lcb_create_libev_io_opts(int version, struct lcb_io_opt_st** io, void* loop) {
    struct io_options* options;
    if (version != 0 || !loop) return 0x0b;
    options = calloc(1, sizeof *options);
    options->loop = loop;
    *io = (struct lcb_io_opt_st*)options;
    return 0;
}
#else

typedef void (*bootstrap_callback)(struct lcb_st*, lcb_error_t);
typedef void (*get_callback)(struct lcb_st*, void const*, lcb_error_t, struct lcb_get_resp_t const*);
typedef void (*store_callback)(struct lcb_st*, void const*, lcb_storage_t, lcb_error_t, struct lcb_store_resp_t const*);
typedef void (*remove_callback)(struct lcb_st*, void const*, lcb_error_t, struct lcb_remove_resp_t const*);

enum kind { BOOTSTRAP, GET, STORE, REMOVE, FREE };

struct pending {
    ev_timer timer;
    struct lcb_st* instance;
    enum kind kind;
    void const* cookie;
    lcb_error_t result;
    char* value;
    size_t nvalue;
    uint32_t flags;
    struct pending* next;
};

struct lcb_st {
    void const* cookie;
    bootstrap_callback bootstrap;
    get_callback get;
    store_callback store;
    remove_callback remove;
    struct io_options* io;
    double latency;
    int connect_result;
    int bootstrap_fails;
    int destroying;
    struct pending* pending;
};

struct item {
    char* key;
    size_t nkey;
    char* value;
    size_t nvalue;
    uint32_t flags;
    time_t exptime;
    struct item* next;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct item* items;
static int instances;
static int waiting;
static int dropped;
static char last_connstr[512], last_user[128], last_password[128];

static char* copy(void const* bytes, size_t size) {
    char* out = malloc(size + 1);
    if (size) memcpy(out, bytes, size);
    out[size] = '\0';
    return out;
}

static struct item** find(void const* key, size_t nkey) {
    struct item** at;
    for (at = &items; *at; at = &(*at)->next)
        if ((*at)->nkey == nkey && memcmp((*at)->key, key, nkey) == 0) return at;
    return at;
}

static void drop(struct item** at) {
    struct item* gone = *at;
    *at = gone->next;
    free(gone->key);
    free(gone->value);
    free(gone);
}

static int starts(void const* key, size_t nkey, char const* prefix) {
    size_t n = strlen(prefix);
    return nkey >= n && memcmp(key, prefix, n) == 0;
}

void pv_double_reset(void) {
    pthread_mutex_lock(&lock);
    while (items) drop(&items);
    dropped = 0;
    pthread_mutex_unlock(&lock);
}

void pv_double_put(char const* key, char const* value, size_t nvalue, unsigned flags) {
    struct item** at;
    pthread_mutex_lock(&lock);
    at = find(key, strlen(key));
    if (*at) drop(at);
    *at = calloc(1, sizeof **at);
    (*at)->key = copy(key, strlen(key));
    (*at)->nkey = strlen(key);
    (*at)->value = copy(value, nvalue);
    (*at)->nvalue = nvalue;
    (*at)->flags = flags;
    pthread_mutex_unlock(&lock);
}

/* the items go with the library, so that nothing is left behind at exit */
__attribute__((destructor)) static void unload(void) { pv_double_reset(); }

/* the flags of an item, or -1 when there is none */
long pv_double_flags(char const* key) {
    long flags = -1;
    struct item** at;
    pthread_mutex_lock(&lock);
    at = find(key, strlen(key));
    if (*at) flags = (*at)->flags;
    pthread_mutex_unlock(&lock);
    return flags;
}

/* instances alive, callbacks still to come, and callbacks dropped by a release */
void pv_double_counts(int* alive, int* still, int* lost) {
    pthread_mutex_lock(&lock);
    *alive = instances;
    *still = waiting;
    *lost = dropped;
    pthread_mutex_unlock(&lock);
}

/* what the last lcb_create was given: "connstr|user|password", "(null)" for none */
void pv_double_credentials(char* out, size_t size) {
    pthread_mutex_lock(&lock);
    snprintf(out, size, "%s|%s|%s", last_connstr, last_user, last_password);
    pthread_mutex_unlock(&lock);
}

static void unlink_pending(struct pending* p) {
    struct pending** at;
    for (at = &p->instance->pending; *at; at = &(*at)->next)
        if (*at == p) {
            *at = p->next;
            return;
        }
}

static void free_instance(struct lcb_st* instance) {
    while (instance->pending) {
        struct pending* p = instance->pending;
        instance->pending = p->next;
        ev_timer_stop(instance->io->loop, &p->timer);
        pthread_mutex_lock(&lock);
        if (p->kind != FREE) ++dropped;
        --waiting;
        pthread_mutex_unlock(&lock);
        free(p->value);
        free(p);
    }
    pthread_mutex_lock(&lock);
    --instances;
    pthread_mutex_unlock(&lock);
    free(instance->io);
    free(instance);
}

static void fire(struct ev_loop* loop, ev_timer* timer, int events) {
    struct pending* p = (struct pending*)timer;
    struct lcb_st* instance = p->instance;
    (void)events;
    ev_timer_stop(loop, timer);
    unlink_pending(p);
    pthread_mutex_lock(&lock);
    --waiting;
    pthread_mutex_unlock(&lock);
    if (p->kind == FREE) {
        free(p);
        free_instance(instance);
        return;
    }
    switch (p->kind) {
    case BOOTSTRAP:
        if (instance->bootstrap) instance->bootstrap(instance, p->result);
        break;
    case GET: {
        struct lcb_get_resp_t response;
        memset(&response, 0, sizeof response);
        response.v.v0.bytes = p->value;
        response.v.v0.nbytes = p->nvalue;
        response.v.v0.flags = p->flags;
        if (instance->get) instance->get(instance, p->cookie, p->result, &response);
        break;
    }
    case STORE: {
        struct lcb_store_resp_t response;
        memset(&response, 0, sizeof response);
        if (instance->store) instance->store(instance, p->cookie, PV_LCB_SET, p->result, &response);
        break;
    }
    case REMOVE: {
        struct lcb_remove_resp_t response;
        memset(&response, 0, sizeof response);
        if (instance->remove) instance->remove(instance, p->cookie, p->result, &response);
        break;
    }
    default:
        break;
    }
    free(p->value);
    free(p);
}

static struct pending* later(struct lcb_st* instance, enum kind kind, void const* cookie, lcb_error_t result,
                             double delay) {
    struct pending* p = calloc(1, sizeof *p);
    p->instance = instance;
    p->kind = kind;
    p->cookie = cookie;
    p->result = result;
    p->next = instance->pending;
    instance->pending = p;
    pthread_mutex_lock(&lock);
    ++waiting;
    pthread_mutex_unlock(&lock);
    ev_timer_init(&p->timer, fire, delay, 0.0);
    ev_timer_start(instance->io->loop, &p->timer);
    return p;
}

static long option(char const* connstr, char const* name, long otherwise) {
    char const* at = strstr(connstr, name);
    return at ? strtol(at + strlen(name), NULL, 10) : otherwise;
}

lcb_error_t lcb_create(struct lcb_st** out, struct lcb_create_st const* options) {
    struct lcb_st* instance;
    char const* connstr;
    if (!options || options->version != 3 || !options->v.v3.connstr || !options->v.v3.io) return 0x0b;
    connstr = options->v.v3.connstr;
    pthread_mutex_lock(&lock);
    snprintf(last_connstr, sizeof last_connstr, "%s", connstr);
    snprintf(last_user, sizeof last_user, "%s", options->v.v3.username ? options->v.v3.username : "(null)");
    snprintf(last_password, sizeof last_password, "%s", options->v.v3.passwd ? options->v.v3.passwd : "(null)");
    ++instances;
    pthread_mutex_unlock(&lock);
    instance = calloc(1, sizeof *instance);
    instance->io = (struct io_options*)options->v.v3.io;
    instance->latency = (double)option(connstr, "pv-latency=", 0) / 1000.0;
    instance->connect_result = (int)option(connstr, "pv-connect=", 0);
    instance->bootstrap_fails = strstr(connstr, "://bootstrap-fail") != NULL;
    *out = instance;
    return 0;
}

void lcb_destroy(struct lcb_st* instance) { free_instance(instance); }

void lcb_destroy_async(struct lcb_st* instance, void const* arg) {
    (void)arg;
    instance->destroying = 1;
    later(instance, FREE, NULL, 0, 0.0);
}

void lcb_set_cookie(struct lcb_st* instance, void const* cookie) { instance->cookie = cookie; }
void const* lcb_get_cookie(struct lcb_st* instance) { return instance->cookie; }

#define SETTER(name, type, member)                                  \
    type name(struct lcb_st* instance, type callback) {             \
        type previous = instance->member;                           \
        instance->member = callback;                                \
        return previous;                                            \
    }
SETTER(lcb_set_bootstrap_callback, bootstrap_callback, bootstrap)
SETTER(lcb_set_get_callback, get_callback, get)
SETTER(lcb_set_store_callback, store_callback, store)
SETTER(lcb_set_remove_callback, remove_callback, remove)

lcb_error_t lcb_connect(struct lcb_st* instance) {
    if (instance->connect_result) return instance->connect_result;
    later(instance, BOOTSTRAP, NULL, instance->bootstrap_fails ? 0x18 : 0, instance->latency);
    return 0;
}

lcb_error_t lcb_get(struct lcb_st* instance, void const* cookie, unsigned long count,
                    struct lcb_get_cmd_st const* const* commands) {
    unsigned long i;
    for (i = 0; i < count; ++i)
        if (commands[i]->version != 0 || starts(commands[i]->v.v0.key, commands[i]->v.v0.nkey, "refuse-")) return 0x1a;
    for (i = 0; i < count; ++i) {
        struct lcb_get_cmdv0 const* command = &commands[i]->v.v0;
        struct item** at;
        struct pending* p;
        pthread_mutex_lock(&lock);
        at = find(command->key, command->nkey);
        if (*at && (*at)->exptime != 0 && (*at)->exptime <= time(NULL)) drop(at);
        if (*at && !starts(command->key, command->nkey, "fail-")) {
            char* value = copy((*at)->value, (*at)->nvalue);
            size_t nvalue = (*at)->nvalue;
            uint32_t flags = (*at)->flags;
            pthread_mutex_unlock(&lock);
            p = later(instance, GET, cookie, 0, instance->latency);
            p->value = value;
            p->nvalue = nvalue;
            p->flags = flags;
        } else {
            pthread_mutex_unlock(&lock);
            later(instance, GET, cookie, starts(command->key, command->nkey, "fail-") ? 0x17 : 0x0d, instance->latency);
        }
    }
    return 0;
}

lcb_error_t lcb_store(struct lcb_st* instance, void const* cookie, unsigned long count,
                      struct lcb_store_cmd_st const* const* commands) {
    unsigned long i;
    for (i = 0; i < count; ++i)
        if (commands[i]->version != 0 || commands[i]->v.v0.operation != PV_LCB_SET ||
            starts(commands[i]->v.v0.key, commands[i]->v.v0.nkey, "refuse-"))
            return 0x1a;
    for (i = 0; i < count; ++i) {
        struct lcb_store_cmdv0 const* command = &commands[i]->v.v0;
        if (starts(command->key, command->nkey, "fail-")) {
            later(instance, STORE, cookie, 0x17, instance->latency);
            continue;
        }
        pthread_mutex_lock(&lock);
        {
            struct item** at = find(command->key, command->nkey);
            if (*at) drop(at);
            *at = calloc(1, sizeof **at);
            (*at)->key = copy(command->key, command->nkey);
            (*at)->nkey = command->nkey;
            (*at)->value = copy(command->bytes, command->nbytes);
            (*at)->nvalue = command->nbytes;
            (*at)->flags = command->flags;
            (*at)->exptime = command->exptime;
        }
        pthread_mutex_unlock(&lock);
        later(instance, STORE, cookie, 0, instance->latency);
    }
    return 0;
}

lcb_error_t lcb_remove(struct lcb_st* instance, void const* cookie, unsigned long count,
                       struct lcb_remove_cmd_st const* const* commands) {
    unsigned long i;
    for (i = 0; i < count; ++i)
        if (commands[i]->version != 0 || starts(commands[i]->v.v0.key, commands[i]->v.v0.nkey, "refuse-")) return 0x1a;
    for (i = 0; i < count; ++i) {
        struct lcb_remove_cmdv0 const* command = &commands[i]->v.v0;
        lcb_error_t result = 0x0d;
        pthread_mutex_lock(&lock);
        {
            struct item** at = find(command->key, command->nkey);
            if (starts(command->key, command->nkey, "fail-")) result = 0x17;
            else if (*at) {
                drop(at);
                result = 0;
            }
        }
        pthread_mutex_unlock(&lock);
        later(instance, REMOVE, cookie, result, instance->latency);
    }
    return 0;
}

char const* lcb_strerror(struct lcb_st* instance, lcb_error_t error) {
    (void)instance;
    switch (error) {
    case 0: return "Success";
    case 0x0b: return "Invalid arguments";
    case 0x0d: return "The key does not exist on the server";
    case 0x17: return "Network error";
    case 0x18: return "Connection failure";
    case 0x1a: return "Temporary failure: try again later";
    default: return "Unknown error";
    }
}
#endif
