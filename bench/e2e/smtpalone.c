/* The SMTP side of the delivery road on its own, for bench/e2e/run.sh: what it costs a
 * client to hand messages to the sinks when nothing but the SMTP work of a delivery is
 * done per message, in the fewest writes the protocol allows.
 *
 *   e2e_smtpalone COUNT SIZE SESSIONS PER_CONNECTION HOST:PORT/DOMAIN...
 *
 * COUNT messages of SIZE bytes are spread evenly over the domains given (the first ones
 * take the remainder). Each domain has up to SESSIONS connections open at once to its
 * HOST:PORT, and each connection carries up to PER_CONNECTION messages before it quits
 * (a new one takes over while the domain has messages left). Per connection: EHLO once;
 * then MAIL, RCPT and DATA in one write, and after the 354 the content with its ending
 * dot and, when the connection has a next message, that message's MAIL, RCPT and DATA
 * behind it, in one write: one write per message, as with PIPELINING a sender can do at
 * best. Every reply is read and checked; anything but the expected class ends the run
 * with status 1. One thread, one epoll loop.
 * On stdout at the end: the messages and connections, "end SECONDS.FRACTION" (the time
 * since the epoch of the last 250 after a message's content) and "cpu SECONDS" (the
 * process's own user and system time).
 * Bounded in time: nothing read or written for a minute, or ten minutes in all, ends it
 * with status 1. Exit status 2 for wrong arguments. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { max_domains = 64, max_sessions = 1000, input_size = 8192 };
static const int idle_limit_seconds = 60;
static const int total_limit_seconds = 600;

static void fail(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    fputs("smtpalone: ", stderr);
    vfprintf(stderr, format, arguments);
    fputc('\n', stderr);
    va_end(arguments);
    exit(1);
}

struct domain {
    struct sockaddr_in address;
    char name[128];
    char* commands; /* MAIL, RCPT and DATA of one message */
    size_t commands_size;
    char* content; /* the content with its ending dot, then the commands again */
    size_t content_size;
    uint64_t left; /* messages not yet given to a connection */
    int open;      /* connections open */
};

/* what a connection waits for */
enum stage { greeting, ehlo, commands, content, quit };

struct session {
    int fd;
    struct domain* domain;
    enum stage stage;
    int replies;       /* replies still expected at this stage */
    int carried;       /* messages given to this connection */
    int chained;       /* the next message's commands went behind the content */
    int writing;       /* the loop watches for room to write */
    const char* out;   /* bytes still to write */
    size_t out_size;
    char in[input_size];
    size_t in_size;
};

static int loop;
static uint64_t delivered, connections;
static struct timespec last;

static void watch(struct session* s, uint32_t events, int op)
{
    struct epoll_event event = {.events = events, .data.ptr = s};
    if (epoll_ctl(loop, op, s->fd, &event) != 0) fail("epoll_ctl: %s", strerror(errno));
}

static void send_pending(struct session* s)
{
    while (s->out_size > 0) {
        ssize_t n = send(s->fd, s->out, s->out_size, MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN) {
            if (!s->writing) watch(s, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
            s->writing = 1;
            return;
        }
        if (n <= 0) fail("send to %s: %s", s->domain->name, strerror(errno));
        s->out += n;
        s->out_size -= (size_t)n;
    }
    if (s->writing) watch(s, EPOLLIN, EPOLL_CTL_MOD);
    s->writing = 0;
}

static void queue(struct session* s, const char* bytes, size_t size)
{
    s->out = bytes;
    s->out_size = size;
    send_pending(s);
}

static void open_session(struct domain* d)
{
    struct session* s = calloc(1, sizeof *s);
    if (s == NULL) fail("out of memory");
    s->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (s->fd < 0) fail("socket: %s", strerror(errno));
    int on = 1;
    setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(s->fd, (struct sockaddr*)&d->address, sizeof d->address) != 0 && errno != EINPROGRESS)
        fail("connect to %s: %s", d->name, strerror(errno));
    s->domain = d;
    s->stage = greeting;
    s->replies = 1;
    d->open++;
    connections++;
    struct epoll_event event = {.events = EPOLLIN, .data.ptr = s};
    if (epoll_ctl(loop, EPOLL_CTL_ADD, s->fd, &event) != 0) fail("epoll_ctl: %s", strerror(errno));
}

static void close_session(struct session* s)
{
    close(s->fd);
    struct domain* d = s->domain;
    d->open--;
    free(s);
    if (d->left > 0) open_session(d);
}

/* the next message of this connection: its commands, alone or behind the content before */
static int take(struct session* s, int per_connection)
{
    if (s->carried >= per_connection || s->domain->left == 0) return 0;
    s->domain->left--;
    s->carried++;
    return 1;
}

/* one whole reply with the given code class arrived; 1 when the session has ended */
static int on_reply(struct session* s, char code, int per_connection)
{
    /* the last reply expected after the commands (alone or behind a content) is the 354 */
    char expected = (s->stage == commands || (s->stage == content && s->chained)) && s->replies == 1 ? '3' : '2';
    if (code != expected) fail("%s answered %c.. where %c.. was due", s->domain->name, code, expected);
    if (s->stage == content && s->replies == (s->chained ? 4 : 1)) {
        delivered++;
        clock_gettime(CLOCK_REALTIME, &last);
    }
    if (--s->replies > 0) return 0;
    switch (s->stage) {
    case greeting:
        s->stage = ehlo;
        s->replies = 1;
        queue(s, "EHLO smtpalone.bench\r\n", 22);
        return 0;
    case ehlo:
        if (!take(s, per_connection)) break;
        s->stage = commands;
        s->replies = 3;
        queue(s, s->domain->commands, s->domain->commands_size);
        return 0;
    case commands:
    case content:
        /* the 250 after the connection's last content: nothing follows it */
        if (s->stage == content && !s->chained) break;
        /* a 354: the content, and the next message's commands behind it when there is one */
        s->chained = take(s, per_connection);
        s->stage = content;
        s->replies = s->chained ? 4 : 1;
        queue(s, s->domain->content, s->domain->content_size - (s->chained ? 0 : s->domain->commands_size));
        return 0;
    case quit:
        close_session(s);
        return 1;
    }
    s->stage = quit;
    s->replies = 1;
    queue(s, "QUIT\r\n", 6);
    return 0;
}

static void on_readable(struct session* s, int per_connection)
{
    ssize_t n = recv(s->fd, s->in + s->in_size, sizeof s->in - s->in_size, 0);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) fail("%s closed the connection (%s)", s->domain->name, n < 0 ? strerror(errno) : "end of stream");
    s->in_size += (size_t)n;
    size_t start = 0;
    for (;;) {
        char* end = memchr(s->in + start, '\n', s->in_size - start);
        if (end == NULL) break;
        size_t line = (size_t)(end - (s->in + start)) + 1;
        char const* text = s->in + start;
        start += line;
        if (line < 5) fail("%s sent a short line", s->domain->name);
        if (text[3] == '-') continue; /* a reply of several lines goes on */
        if (on_reply(s, text[0], per_connection)) return;
    }
    memmove(s->in, s->in + start, s->in_size - start);
    s->in_size -= start;
    if (s->in_size == sizeof s->in) fail("%s sent a line longer than %d bytes", s->domain->name, input_size);
}

/* "MAIL FROM:<...>\r\nRCPT TO:<...>\r\nDATA\r\n", and the content of SIZE bytes (headers,
 * lines of 78 characters, the ending dot) followed by the same commands */
static void prepare(struct domain* d, size_t size)
{
    char commands[512];
    int c = snprintf(commands, sizeof commands, "MAIL FROM:<sender@source.bench>\r\nRCPT TO:<user@%s>\r\nDATA\r\n", d->name);
    d->commands_size = (size_t)c;
    d->commands = strdup(commands);
    char header[512];
    int h = snprintf(header, sizeof header,
                     "From: <sender@source.bench>\r\nTo: <user@%s>\r\nSubject: bench\r\nMessage-ID: <bench@source.bench>\r\n\r\n", d->name);
    size_t body = size > (size_t)h ? size - (size_t)h : 0;
    d->content = malloc((size_t)h + body + 80 + d->commands_size);
    if (d->content == NULL || d->commands == NULL) fail("out of memory");
    memcpy(d->content, header, (size_t)h);
    char* p = d->content + h;
    /* lines of 78 characters, the last one shorter, each with its CRLF */
    for (size_t left = body; left > 2;) {
        size_t line = left >= 80 ? 78 : left - 2;
        memset(p, 'x', line);
        memcpy(p + line, "\r\n", 2);
        p += line + 2;
        left -= line + 2;
    }
    memcpy(p, ".\r\n", 3);
    p += 3;
    memcpy(p, d->commands, d->commands_size);
    p += d->commands_size;
    d->content_size = (size_t)(p - d->content);
}

int main(int argc, char** argv)
{
    if (argc < 6) {
        fputs("usage: e2e_smtpalone COUNT SIZE SESSIONS PER_CONNECTION HOST:PORT/DOMAIN...\n", stderr);
        return 2;
    }
    uint64_t count = strtoull(argv[1], NULL, 10);
    size_t size = strtoull(argv[2], NULL, 10);
    int sessions = atoi(argv[3]);
    int per_connection = atoi(argv[4]);
    int ndomains = argc - 5;
    if (count == 0 || size == 0 || sessions <= 0 || per_connection <= 0 || ndomains > max_domains ||
        (uint64_t)sessions * (uint64_t)ndomains > max_sessions) {
        fputs("smtpalone: COUNT, SIZE, SESSIONS and PER_CONNECTION must be positive, at most 64 domains and 1,000 sessions\n", stderr);
        return 2;
    }
    static struct domain domains[max_domains];
    for (int i = 0; i < ndomains; i++) {
        char host[64];
        int port;
        char name[128];
        if (sscanf(argv[5 + i], "%63[^:]:%d/%127s", host, &port, name) != 3) {
            fprintf(stderr, "smtpalone: %s is not HOST:PORT/DOMAIN\n", argv[5 + i]);
            return 2;
        }
        struct domain* d = &domains[i];
        d->address.sin_family = AF_INET;
        d->address.sin_port = htons((uint16_t)port);
        if (inet_pton(AF_INET, host, &d->address.sin_addr) != 1) {
            fprintf(stderr, "smtpalone: %s is not an IPv4 address\n", host);
            return 2;
        }
        snprintf(d->name, sizeof d->name, "%s", name);
        d->left = count / (uint64_t)ndomains + ((uint64_t)i < count % (uint64_t)ndomains ? 1 : 0);
        prepare(d, size);
    }
    loop = epoll_create1(0);
    if (loop < 0) fail("epoll_create1: %s", strerror(errno));
    for (int i = 0; i < ndomains; i++)
        for (int k = 0; k < sessions && (uint64_t)k * (uint64_t)per_connection < domains[i].left; k++) open_session(&domains[i]);

    time_t begun = time(NULL);
    struct epoll_event events[256];
    for (;;) {
        int open = 0;
        for (int i = 0; i < ndomains; i++) open += domains[i].open;
        if (open == 0) break;
        int n = epoll_wait(loop, events, 256, idle_limit_seconds * 1000);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("epoll_wait: %s", strerror(errno));
        if (n == 0) fail("nothing happened for %d s (%llu messages delivered)", idle_limit_seconds, (unsigned long long)delivered);
        if (time(NULL) - begun > total_limit_seconds) fail("not done within %d s", total_limit_seconds);
        for (int i = 0; i < n; i++) {
            struct session* s = events[i].data.ptr;
            if (events[i].events & EPOLLOUT) {
                send_pending(s);
                continue;
            }
            on_readable(s, per_connection);
        }
    }
    if (delivered != count) fail("%llu of %llu messages delivered", (unsigned long long)delivered, (unsigned long long)count);
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    long micros = usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    printf("delivered %llu messages over %llu connections\nend %lld.%09ld\ncpu %ld.%06ld\n", (unsigned long long)delivered,
           (unsigned long long)connections, (long long)last.tv_sec, last.tv_nsec,
           (long)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + micros / 1000000), micros % 1000000);
    return 0;
}
