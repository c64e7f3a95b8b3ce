/* What the bench's compiled broker clients (feed.c, brokeralone.c) share: a failure that
 * ends the program with its message, a checked reply and a logged-on connection. Each
 * client defines E2E_CLIENT, the name its messages begin with, before including it. */
#pragma once
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#ifndef E2E_CLIENT
#error "define E2E_CLIENT (the program's name) before including amqpclient.h"
#endif

static void fail(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    fputs(E2E_CLIENT ": ", stderr);
    vfprintf(stderr, format, arguments);
    fputc('\n', stderr);
    va_end(arguments);
    exit(1);
}

static void check_reply(amqp_connection_state_t connection, const char* what)
{
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(connection);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) fail("%s failed (reply type %d)", what, (int)reply.reply_type);
}

/* a connection to the default virtual host, logged on, with the heartbeat asked for
 * (0: none) */
static amqp_connection_state_t connect_broker(const char* host, int port, const char* user, const char* password,
                                              int heartbeat)
{
    amqp_connection_state_t connection = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(connection);
    if (!socket || amqp_socket_open(socket, host, port) != AMQP_STATUS_OK) fail("cannot connect to %s:%d", host, port);
    amqp_rpc_reply_t login =
        amqp_login(connection, "/", 0, 131072, heartbeat, AMQP_SASL_METHOD_PLAIN, user, password);
    if (login.reply_type != AMQP_RESPONSE_NORMAL) fail("login refused");
    return connection;
}
