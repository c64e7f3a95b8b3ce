/* The feed and the results reader of bench/e2e/run.sh as a compiled client, so that the
 * fed rates measure the server and not the feed:
 *
 *   e2e_feed HOST PORT USER PASSWORD publish QUEUE FIRST COUNT SIZE PUBLISHERS
 *   e2e_feed HOST PORT USER PASSWORD read QUEUE FILE
 *
 * publish: PUBLISHERS connections side by side (a thread each) put COUNT persistent
 * documents into QUEUE (declared durable unless it is "outbox", which the server
 * declares), numbered FIRST on and spread over them, as fast as the broker takes them and
 * without a confirm per message; each connection ends with a synchronous call on its
 * channel (a passive declare: the broker handles a channel's methods in order, so every
 * message before it has reached the queue). Document n is
 *   {"envelope": "sender@source.bench", "recipient": "user<n>@d<n % 10 + 1>.bench",
 *    "mime": "From: sender@source.bench\r\nSubject: bench\r\nMessage-ID: <<n>@bench>\r\n\r\n" BODY}
 * with BODY lines of 76 "X" and CRLF, as many as fit SIZE (at least one).
 * read: takes QUEUE (prefetch 2,000, acknowledged by hundreds) until it is stopped, and
 * appends the "recipient" of every result to FILE, one a line, flushed whenever the queue
 * has been quiet for half a second.
 * Exit status 2 for wrong arguments, 1 for any failure of the broker or the connection. */
#define _GNU_SOURCE
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#define E2E_CLIENT "feed"
#include "amqpclient.h"

struct settings {
    const char* host;
    int port;
    const char* user;
    const char* password;
    const char* queue;
};

static amqp_connection_state_t open_connection(const struct settings* s)
{
    amqp_connection_state_t connection = connect_broker(s->host, s->port, s->user, s->password, 60);
    amqp_channel_open(connection, 1);
    check_reply(connection, "channel.open");
    return connection;
}

static void close_connection(amqp_connection_state_t connection)
{
    amqp_channel_close(connection, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(connection);
}

/* --- publish */

struct publisher {
    const struct settings* settings;
    uint64_t first;
    uint64_t count;
    const char* body; /* the JSON-escaped body lines, the document's end ("\"}") after them */
    size_t body_size;
    pthread_t thread;
};

static void* publish(void* argument)
{
    struct publisher* p = argument;
    const struct settings* s = p->settings;
    amqp_connection_state_t connection = open_connection(s);
    int outbox = strcmp(s->queue, "outbox") == 0;
    if (!outbox) {
        amqp_queue_declare(connection, 1, amqp_cstring_bytes(s->queue), 0, 1, 0, 0, amqp_empty_table);
        check_reply(connection, "queue.declare");
    }
    amqp_basic_properties_t properties;
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties.content_type = amqp_cstring_bytes("application/json");
    properties.delivery_mode = 2;
    size_t capacity = p->body_size + 512;
    char* document = malloc(capacity);
    if (!document) fail("out of memory");
    for (uint64_t n = p->first; n < p->first + p->count; n++) {
        int head = snprintf(document, capacity,
                            "{\"envelope\": \"sender@source.bench\", \"recipient\": \"user%llu@d%llu.bench\", \"mime\": "
                            "\"From: sender@source.bench\\r\\nSubject: bench\\r\\nMessage-ID: <%llu@bench>\\r\\n\\r\\n",
                            (unsigned long long)n, (unsigned long long)(n % 10 + 1), (unsigned long long)n);
        memcpy(document + head, p->body, p->body_size);
        amqp_bytes_t bytes = {(size_t)head + p->body_size, document};
        if (amqp_basic_publish(connection, 1, amqp_empty_bytes, amqp_cstring_bytes(s->queue), 0, 0, &properties,
                               bytes) != AMQP_STATUS_OK)
            fail("basic.publish failed");
    }
    free(document);
    /* everything before a synchronous reply has reached the queue */
    amqp_queue_declare(connection, 1, amqp_cstring_bytes(s->queue), 1, outbox ? 0 : 1, 0, 0, amqp_empty_table);
    check_reply(connection, "queue.declare (passive)");
    close_connection(connection);
    return NULL;
}

static int publish_all(const struct settings* s, uint64_t first, uint64_t count, long size, int publishers)
{
    static const char line[] = "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\\r\\n";
    /* the head's length as the bench has always counted it (its "%d" as two characters) */
    long head_size = 69, lines = (size - head_size) / 78;
    if (lines < 1) lines = 1;
    size_t body_size = (size_t)lines * (sizeof line - 1) + 2;
    char* body = malloc(body_size);
    if (!body) fail("out of memory");
    for (long i = 0; i < lines; i++) memcpy(body + (size_t)i * (sizeof line - 1), line, sizeof line - 1);
    memcpy(body + body_size - 2, "\"}", 2);
    struct publisher* list = calloc((size_t)publishers, sizeof *list);
    if (!list) fail("out of memory");
    uint64_t next = first;
    for (int i = 0; i < publishers; i++) {
        uint64_t share = (first + count - next) / (uint64_t)(publishers - i);
        list[i] = (struct publisher){s, next, share, body, body_size, 0};
        next += share;
        if (pthread_create(&list[i].thread, NULL, publish, &list[i]) != 0) fail("cannot start a publisher");
    }
    for (int i = 0; i < publishers; i++) pthread_join(list[i].thread, NULL);
    free(list);
    free(body);
    return 0;
}

/* --- read */

static _Noreturn void read_all(const struct settings* s, const char* file)
{
    FILE* out = fopen(file, "a");
    if (!out) fail("cannot open %s", file);
    amqp_connection_state_t connection = open_connection(s);
    amqp_basic_qos(connection, 1, 0, 2000, 0);
    check_reply(connection, "basic.qos");
    amqp_basic_consume(connection, 1, amqp_cstring_bytes(s->queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    check_reply(connection, "basic.consume");
    static const char key[] = "\"recipient\":";
    for (uint64_t n = 0;;) {
        amqp_maybe_release_buffers(connection);
        amqp_envelope_t envelope;
        struct timeval timeout = {0, 500000};
        amqp_rpc_reply_t reply = amqp_consume_message(connection, &envelope, &timeout, 0);
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) {
            fflush(out);
            continue;
        }
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) fail("the reader's connection failed");
        /* the recipient: the first string after the member name (results are printed
         * without blanks; a blank after the colon is taken too) */
        const char* text = envelope.message.body.bytes;
        size_t size = envelope.message.body.len;
        const char* at = memmem(text, size, key, sizeof key - 1);
        const char* end = NULL;
        if (at) {
            at += sizeof key - 1;
            while (at < text + size && *at == ' ') at++;
            if (at < text + size && *at == '"') {
                at++;
                end = memchr(at, '"', (size_t)(text + size - at));
            }
        }
        if (end) fprintf(out, "%.*s\n", (int)(end - at), at);
        else fputs("?\n", out);
        n++;
        if (n % 100 == 0 && amqp_basic_ack(connection, 1, envelope.delivery_tag, 1) != AMQP_STATUS_OK)
            fail("basic.ack failed");
        amqp_destroy_envelope(&envelope);
    }
}

int main(int argc, char** argv)
{
    if (argc >= 7 && strcmp(argv[5], "publish") == 0 && argc == 11) {
        struct settings s = {argv[1], atoi(argv[2]), argv[3], argv[4], argv[6]};
        int publishers = atoi(argv[10]);
        long size = atol(argv[9]);
        if (s.port <= 0 || publishers <= 0 || size <= 0) {
            fprintf(stderr, "feed: PORT, SIZE and PUBLISHERS must be positive\n");
            return 2;
        }
        return publish_all(&s, strtoull(argv[7], NULL, 10), strtoull(argv[8], NULL, 10), size, publishers);
    }
    if (argc == 8 && strcmp(argv[5], "read") == 0) {
        struct settings s = {argv[1], atoi(argv[2]), argv[3], argv[4], argv[6]};
        if (s.port <= 0) {
            fprintf(stderr, "feed: PORT must be positive\n");
            return 2;
        }
        read_all(&s, argv[7]);
    }
    fprintf(stderr,
            "usage: %s HOST PORT USER PASSWORD publish QUEUE FIRST COUNT SIZE PUBLISHERS\n"
            "       %s HOST PORT USER PASSWORD read QUEUE FILE\n",
            argv[0], argv[0]);
    return 2;
}
