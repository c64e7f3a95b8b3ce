/* The broker's side of the delivery road on its own, for bench/e2e/run.sh: what the
 * broker can carry when nothing but the AMQP work of a delivery is done per message.
 *
 *   e2e_brokeralone HOST PORT USER PASSWORD OUTBOX RESULTS COUNT each|round
 *
 * One connection takes COUNT persistent messages from the durable queue OUTBOX (prefetch
 * 1,000, channel 1); for each one it publishes a persistent result of about 1 KB into the
 * durable queue RESULTS on a confirmed channel (channel 2, at most 100 results
 * unconfirmed), and acknowledges the message once its result is confirmed:
 *   each   one acknowledgement per message,
 *   round  one acknowledgement (multiple) per round of confirms: everything confirmed by
 *          the frames that were read together.
 * A reader on a second connection (its own thread) takes the results (prefetch 2,000,
 * acknowledged by hundreds) until it has read COUNT of them. The program ends when both
 * are done. On stdout it prints "ready" once it consumes, and at the end the
 * acknowledgements sent, the results read and "end SECONDS.FRACTION", the time since the
 * epoch at which the last result was read (the end of the road for the bench). Both
 * queues are declared durable (as the feed declares them) and deleted at the end.
 * Bounded in time: no frame for a minute, or ten minutes in all, ends it with status 1.
 * Exit status 2 for wrong arguments, 1 for any failure of the broker or the connection. */
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <pthread.h>
#include <sys/resource.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define E2E_CLIENT "brokeralone"
#include "amqpclient.h"

enum { prefetch = 1000, window = 100, reader_prefetch = 2000, result_size = 1024 };
static const int idle_limit_seconds = 60;
static const int total_limit_seconds = 600;

struct settings {
    const char* host;
    int port;
    const char* user;
    const char* password;
    const char* outbox;
    const char* results;
    uint64_t count;
    int per_round;
};

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static amqp_connection_state_t open_connection(const struct settings* s)
{
    amqp_connection_state_t connection = connect_broker(s->host, s->port, s->user, s->password, 0);
    return connection;
}

static void declare(amqp_connection_state_t connection, amqp_channel_t channel, const char* queue)
{
    amqp_queue_declare(connection, channel, amqp_cstring_bytes(queue), 0, 1, 0, 0, amqp_empty_table);
    check_reply(connection, "queue.declare");
}

/* the results reader: its own connection, so that it runs beside the delivery loop as the
 * sending application's reader would */
struct reader {
    const struct settings* settings;
    uint64_t read;
};

static void* read_results(void* argument)
{
    struct reader* reader = argument;
    const struct settings* s = reader->settings;
    amqp_connection_state_t connection = open_connection(s);
    amqp_channel_open(connection, 1);
    check_reply(connection, "channel.open");
    declare(connection, 1, s->results);
    amqp_basic_qos(connection, 1, 0, reader_prefetch, 0);
    check_reply(connection, "basic.qos");
    amqp_basic_consume(connection, 1, amqp_cstring_bytes(s->results), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    check_reply(connection, "basic.consume");
    double started = now(), last = started;
    while (reader->read < s->count) {
        amqp_maybe_release_buffers(connection);
        amqp_envelope_t envelope;
        struct timeval timeout = {1, 0};
        amqp_rpc_reply_t reply = amqp_consume_message(connection, &envelope, &timeout, 0);
        double t = now();
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) {
            if (t - last > idle_limit_seconds || t - started > total_limit_seconds)
                fail("the reader has read %llu of %llu results", (unsigned long long)reader->read,
                     (unsigned long long)s->count);
            continue;
        }
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) fail("the reader's connection failed");
        last = t;
        reader->read++;
        if (reader->read % 100 == 0 || reader->read == s->count)
            amqp_basic_ack(connection, 1, envelope.delivery_tag, 1);
        amqp_destroy_envelope(&envelope);
    }
    amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(connection);
    return NULL;
}

/* a result in the confirm window: its publish sequence number is its place */
struct pending {
    uint64_t delivery;
    int confirmed;
};

int main(int argc, char** argv)
{
    if (argc != 9 || (strcmp(argv[8], "each") != 0 && strcmp(argv[8], "round") != 0)) {
        fprintf(stderr, "usage: %s HOST PORT USER PASSWORD OUTBOX RESULTS COUNT each|round\n", argv[0]);
        return 2;
    }
    struct settings s = {argv[1], atoi(argv[2]), argv[3], argv[4], argv[5], argv[6],
                         strtoull(argv[7], NULL, 10), strcmp(argv[8], "round") == 0};
    if (s.count == 0 || s.port <= 0) {
        fprintf(stderr, "brokeralone: COUNT and PORT must be positive\n");
        return 2;
    }

    amqp_connection_state_t connection = open_connection(&s);
    amqp_channel_open(connection, 1);
    check_reply(connection, "channel.open");
    amqp_channel_open(connection, 2);
    check_reply(connection, "channel.open");
    declare(connection, 1, s.outbox);
    declare(connection, 2, s.results);

    struct reader reader = {&s, 0};
    pthread_t reader_thread;
    if (pthread_create(&reader_thread, NULL, read_results, &reader) != 0) fail("cannot start the reader");

    amqp_confirm_select(connection, 2);
    check_reply(connection, "confirm.select");
    amqp_basic_qos(connection, 1, 0, prefetch, 0);
    check_reply(connection, "basic.qos");
    amqp_basic_consume(connection, 1, amqp_cstring_bytes(s.outbox), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    check_reply(connection, "basic.consume");
    printf("ready\n");
    fflush(stdout);

    char body[result_size];
    amqp_basic_properties_t properties;
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties.content_type = amqp_cstring_bytes("application/json");
    properties.delivery_mode = 2;

    /* messages received whole and waiting for their result (at most the prefetch) */
    uint64_t received[prefetch + 1];
    size_t received_first = 0, received_count = 0;
    /* the confirm window: sequence numbers confirmed_upto + 1 .. published */
    struct pending in_flight[window];
    uint64_t published = 0, confirmed_upto = 0;
    uint64_t acknowledged = 0, ack_frames = 0, rounds = 0;
    /* the delivery whose content is being read, and the bytes of it still to come */
    uint64_t reading = 0;
    int in_content = 0;
    uint64_t content_left = 0;

    double started = now(), last_frame = started;
    while (acknowledged < s.count) {
        amqp_maybe_release_buffers(connection);
        /* a round: wait for one frame, then take every frame that is already there */
        uint64_t round_ack = 0;
        for (int first = 1;; first = 0) {
            amqp_frame_t frame;
            struct timeval timeout = {first ? 1 : 0, 0};
            int status = amqp_simple_wait_frame_noblock(connection, &frame, &timeout);
            if (status == AMQP_STATUS_TIMEOUT) {
                double t = now();
                if (t - last_frame > idle_limit_seconds || t - started > total_limit_seconds)
                    fail("%llu of %llu messages acknowledged when the broker went quiet",
                         (unsigned long long)acknowledged, (unsigned long long)s.count);
                break;
            }
            if (status != AMQP_STATUS_OK) fail("the connection failed: %s", amqp_error_string2(status));
            last_frame = now();
            if (frame.frame_type == AMQP_FRAME_METHOD) {
                amqp_method_number_t id = frame.payload.method.id;
                if (id == AMQP_BASIC_DELIVER_METHOD && frame.channel == 1) {
                    if (in_content) fail("a delivery began inside another's content");
                    reading = ((amqp_basic_deliver_t*)frame.payload.method.decoded)->delivery_tag;
                    in_content = 1;
                    content_left = UINT64_MAX;
                } else if (id == AMQP_BASIC_ACK_METHOD && frame.channel == 2) {
                    amqp_basic_ack_t* confirm = frame.payload.method.decoded;
                    if (confirm->delivery_tag <= confirmed_upto || confirm->delivery_tag > published)
                        fail("a confirm for an unknown result %llu", (unsigned long long)confirm->delivery_tag);
                    uint64_t from = confirm->multiple ? confirmed_upto + 1 : confirm->delivery_tag;
                    for (uint64_t n = from; n <= confirm->delivery_tag; n++) in_flight[n % window].confirmed = 1;
                    /* the messages whose results are confirmed in order are acknowledged */
                    while (confirmed_upto < published && in_flight[(confirmed_upto + 1) % window].confirmed) {
                        confirmed_upto++;
                        uint64_t delivery = in_flight[confirmed_upto % window].delivery;
                        acknowledged++;
                        if (s.per_round) {
                            round_ack = delivery;
                        } else {
                            if (amqp_basic_ack(connection, 1, delivery, 0) != AMQP_STATUS_OK) fail("basic.ack failed");
                            ack_frames++;
                        }
                    }
                } else if (id == AMQP_BASIC_NACK_METHOD) {
                    fail("the broker refused a result");
                } else if (id == AMQP_CHANNEL_CLOSE_METHOD || id == AMQP_CONNECTION_CLOSE_METHOD) {
                    fail("the broker closed the %s", id == AMQP_CHANNEL_CLOSE_METHOD ? "channel" : "connection");
                }
            } else if (frame.frame_type == AMQP_FRAME_HEADER && frame.channel == 1 && in_content) {
                content_left = frame.payload.properties.body_size;
            } else if (frame.frame_type == AMQP_FRAME_BODY && frame.channel == 1 && in_content) {
                if (frame.payload.body_fragment.len > content_left) fail("a body longer than its header said");
                content_left -= frame.payload.body_fragment.len;
            }
            if (in_content && content_left == 0) {
                if (received_count == prefetch + 1) fail("more messages than the prefetch");
                received[(received_first + received_count++) % (prefetch + 1)] = reading;
                in_content = 0;
            }
        }
        rounds++;
        if (round_ack) {
            if (amqp_basic_ack(connection, 1, round_ack, 1) != AMQP_STATUS_OK) fail("basic.ack failed");
            ack_frames++;
        }
        /* a result for each message received, while the window has room */
        while (received_count > 0 && published - confirmed_upto < window) {
            uint64_t delivery = received[received_first];
            received_first = (received_first + 1) % (prefetch + 1);
            received_count--;
            memset(body, 'r', sizeof body);
            int head = snprintf(body, sizeof body, "{\"state\":\"delivered\",\"message\":%llu,\"padding\":\"",
                                (unsigned long long)delivery);
            body[head] = 'r';
            memcpy(body + sizeof body - 2, "\"}", 2);
            amqp_bytes_t bytes = {sizeof body, body};
            if (amqp_basic_publish(connection, 2, amqp_empty_bytes, amqp_cstring_bytes(s.results), 0, 0, &properties,
                                   bytes) != AMQP_STATUS_OK)
                fail("basic.publish failed");
            published++;
            in_flight[published % window] = (struct pending){delivery, 0};
        }
    }

    pthread_join(reader_thread, NULL);
    struct timespec end;
    clock_gettime(CLOCK_REALTIME, &end);
    amqp_queue_delete(connection, 1, amqp_cstring_bytes(s.outbox), 0, 0);
    check_reply(connection, "queue.delete");
    amqp_queue_delete(connection, 1, amqp_cstring_bytes(s.results), 0, 0);
    check_reply(connection, "queue.delete");
    amqp_channel_close(connection, 2, AMQP_REPLY_SUCCESS);
    amqp_channel_close(connection, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(connection);
    // the client's own CPU (both threads), set beside the server's per message
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("acknowledged %llu messages in %llu acknowledgements over %llu rounds; %llu results read\n"
           "end %lld.%09ld\n"
           "cpu %ld.%06ld\n",
           (unsigned long long)acknowledged, (unsigned long long)ack_frames, (unsigned long long)rounds,
           (unsigned long long)reader.read, (long long)end.tv_sec, end.tv_nsec,
           (long)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000000),
           (long)((usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) % 1000000));
    return 0;
}
