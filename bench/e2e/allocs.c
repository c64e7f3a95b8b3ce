/*
 * Counts the server's allocations per thread name, for bench/e2e/run.sh (E2E_ALLOCS=1).
 * Preloaded into the server: malloc, calloc, realloc and free are counted and handed on
 * to the C library's own, so blocks stay the C library's. Every 50 ms a thread of its
 * own ("allocs") writes the counts so far to the file named by E2E_ALLOCS_FILE, a line
 * per thread name: "name allocations frees bytes". The bench reads it before and after
 * a run. Libraries the server opens with RTLD_DEEPBIND call the C library directly and
 * are not counted. The counting and the writes cost the server a microsecond or two of
 * CPU per message, and the idle server a few milliseconds a second.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void __libc_free(void* block);

enum { SLOTS = 64 };
struct slot {
    char name[16];
    unsigned long allocations, frees, bytes;
    int used;
};
static struct slot slots[SLOTS];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static __thread struct slot* mine;
static __thread unsigned long events;
static __thread int inside;

/* the slot of the calling thread's name; looked up again now and then, since threads
   are named after they start */
static struct slot* slot(void) {
    char name[16] = {0};
    if (mine != NULL && (++events & 4095) != 0) return mine;
    prctl(PR_GET_NAME, name);
    /* blanks as underscores, as the bench writes thread names */
    for (char* c = name; *c != '\0'; ++c)
        if (*c == ' ') *c = '_';
    if (mine != NULL && strcmp(name, mine->name) == 0) return mine;
    pthread_mutex_lock(&lock);
    struct slot* found = NULL;
    for (int i = 0; i < SLOTS && found == NULL; ++i)
        if (slots[i].used && strcmp(slots[i].name, name) == 0) found = &slots[i];
    for (int i = 0; i < SLOTS && found == NULL; ++i)
        if (!slots[i].used) {
            found = &slots[i];
            memcpy(found->name, name, sizeof name);
            /* the writer thread reads the name once it sees the slot used */
            __atomic_store_n(&found->used, 1, __ATOMIC_RELEASE);
        }
    pthread_mutex_unlock(&lock);
    mine = found;
    return found;
}

static void count(size_t bytes, int allocation) {
    if (inside) return;
    inside = 1;
    struct slot* s = slot();
    if (s != NULL) {
        if (allocation) {
            __atomic_add_fetch(&s->allocations, 1, __ATOMIC_RELAXED);
            __atomic_add_fetch(&s->bytes, bytes, __ATOMIC_RELAXED);
        } else {
            __atomic_add_fetch(&s->frees, 1, __ATOMIC_RELAXED);
        }
    }
    inside = 0;
}

void* malloc(size_t size) {
    count(size, 1);
    return __libc_malloc(size);
}
void* calloc(size_t count_, size_t size) {
    count(count_ * size, 1);
    return __libc_calloc(count_, size);
}
void* realloc(void* block, size_t size) {
    count(size, 1);
    return __libc_realloc(block, size);
}
void free(void* block) {
    if (block != NULL) count(0, 0);
    __libc_free(block);
}

static void write_counts(char const* path) {
    char temporary[4096], line[128];
    if (snprintf(temporary, sizeof temporary, "%s.new", path) >= (int)sizeof temporary) return;
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (int i = 0; i < SLOTS; ++i) {
        if (!__atomic_load_n(&slots[i].used, __ATOMIC_ACQUIRE)) continue;
        int n = snprintf(line, sizeof line, "%s %lu %lu %lu\n", slots[i].name,
                         __atomic_load_n(&slots[i].allocations, __ATOMIC_RELAXED),
                         __atomic_load_n(&slots[i].frees, __ATOMIC_RELAXED),
                         __atomic_load_n(&slots[i].bytes, __ATOMIC_RELAXED));
        if (n <= 0 || write(fd, line, (size_t)n) != n) break;
    }
    close(fd);
    rename(temporary, path);
}

static void* writer(void* argument) {
    char const* file = argument;
    struct timespec pause = {0, 50 * 1000 * 1000};
    inside = 1; /* its own allocations are not the server's */
    for (;;) {
        write_counts(file);
        nanosleep(&pause, NULL);
    }
    return NULL;
}

static char path[4000];

__attribute__((constructor)) static void start(void) {
    char const* named = getenv("E2E_ALLOCS_FILE");
    if (named == NULL || *named == '\0' || strlen(named) >= sizeof path) return;
    strcpy(path, named);
    /* programs the server starts are not counted, nor write the file */
    unsetenv("E2E_ALLOCS_FILE");
    unsetenv("LD_PRELOAD");
    pthread_t thread;
    if (pthread_create(&thread, NULL, writer, path) != 0) return;
    pthread_setname_np(thread, "allocs");
    pthread_detach(thread);
}
