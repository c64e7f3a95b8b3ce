#!/usr/bin/python3
# The whole-server tests' own broker client (Debian's pika).
#   broker.py URL publish QUEUE FILE       publishes every line of FILE as one message
#                                          (persistent, all in one transaction: one wait
#                                          for the broker, not one per message, which on
#                                          a loaded machine took longer than the
#                                          messages' deadlines for 2,000 of them)
#   broker.py URL big QUEUE RCPT MEGABYTES [AHEAD]
#                                          publishes one document (id "big") whose MIME has
#                                          that size; with AHEAD, timestamped that many
#                                          seconds ahead (the server holds it in its delay
#                                          queues)
#   broker.py URL drain QUEUE              takes every ready message: its body, one per line
#   broker.py URL strictdrain QUEUE        the same; a body that is not JSON in strict UTF-8
#                                          gives a line "INVALID <reason>"
#   broker.py URL properties QUEUE         takes every ready message: a JSON line each with its
#                                          "body" (the document) and its "timestamp",
#                                          "priority" and "headers" (texts as strings)
#   broker.py URL declare QUEUE            declares a durable queue
#   broker.py URL announce EXCHANGE FILE   publishes every line of FILE on the exchange
#                                          (empty routing key, no properties)
#   broker.py URL bind QUEUE EXCHANGE      declares a queue of this client's own (gone
#                                          with the broker) bound to the exchange
#   broker.py URL member EXCHANGE FILE [DELAY]
#                                          a cluster member: answers every hello on the
#                                          exchange with the record of FILE (one line),
#                                          DELAY seconds later (default 0), until killed;
#                                          FILE.ready is made once its queue is bound
# A loaded broker may turn a connection away now and then: connecting is tried again.
import json
import sys
import time

import pika


def connect(url):
    for attempt in range(60):
        try:
            return pika.BlockingConnection(pika.URLParameters(url))
        except pika.exceptions.AMQPConnectionError:
            if attempt == 59:
                raise
            time.sleep(0.5)


def publish(channel, queue, bodies, timestamp=None):
    channel.confirm_delivery()
    for body in bodies:
        channel.basic_publish("", queue, body, pika.BasicProperties(content_type="application/json", delivery_mode=2,
                                                                    timestamp=timestamp))


def big(recipient, megabytes):
    line = "X" * 76 + "\r\n"
    size = megabytes * 1024 * 1024
    mime = "Subject: big\r\nMessage-ID: <big@accept.test>\r\n\r\n" + line * (size // len(line))
    return json.dumps({"id": "big", "envelope": "sender@accept.test", "recipient": recipient, "mime": mime}).encode()


def main():
    url, action, queue = sys.argv[1], sys.argv[2], sys.argv[3]
    # a large document is made before connecting: the connection takes no heartbeats
    # while this client is busy, and the broker wants one every few seconds
    document = big(sys.argv[4], int(sys.argv[5])) if action == "big" else None
    connection = connect(url)
    channel = connection.channel()
    if action == "publish":
        with open(sys.argv[4], "rb") as lines:
            bodies = [line.rstrip(b"\n") for line in lines if line.strip()]
        channel.tx_select()
        for body in bodies:
            channel.basic_publish("", queue, body, pika.BasicProperties(content_type="application/json",
                                                                        delivery_mode=2))
        channel.tx_commit()
    elif action == "big":
        ahead = int(sys.argv[6]) if len(sys.argv) > 6 else 0
        publish(channel, queue, [document], int(time.time()) + ahead if ahead else None)
    elif action == "announce":
        with open(sys.argv[4], "rb") as lines:
            for line in lines:
                if line.strip():
                    channel.basic_publish(queue, "", line.rstrip(b"\n"))
    elif action == "drain":
        while True:
            method, props, body = channel.basic_get(queue, auto_ack=True)
            if method is None:
                break
            sys.stdout.write(body.decode("utf-8", "replace").replace("\n", " ") + "\n")
    elif action == "strictdrain":
        # as drain, but each body must be JSON in strict UTF-8: one that is not is written
        # as a line "INVALID <reason>"
        while True:
            method, props, body = channel.basic_get(queue, auto_ack=True)
            if method is None:
                break
            try:
                json.loads(body.decode("utf-8", "strict"))
                sys.stdout.write(body.decode("utf-8").replace("\n", " ") + "\n")
            except ValueError as error:
                sys.stdout.write("INVALID %s\n" % str(error).replace("\n", " "))
    elif action == "properties":
        def plain(value):
            if isinstance(value, bytes):
                return value.decode("utf-8", "replace")
            if isinstance(value, list):
                return [plain(item) for item in value]
            if isinstance(value, dict):
                return {key: plain(item) for key, item in value.items()}
            return value
        while True:
            method, props, body = channel.basic_get(queue, auto_ack=True)
            if method is None:
                break
            line = {"body": json.loads(body), "timestamp": props.timestamp, "priority": props.priority,
                    "headers": plain(props.headers or {})}
            sys.stdout.write(json.dumps(line, default=str) + "\n")
    elif action == "declare":
        channel.queue_declare(queue, durable=True)
    elif action == "member":
        with open(sys.argv[4], "rb") as text:
            record = text.read().strip()
        delay = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0
        channel.exchange_declare(queue, "fanout")
        own = channel.queue_declare("", exclusive=True).method.queue
        channel.queue_bind(own, queue, "")

        def answer(channel, method, props, body):
            try:
                message = json.loads(body)
            except ValueError:
                return
            if isinstance(message, dict) and message.get("hello") is True:
                connection.call_later(delay, lambda: channel.basic_publish(queue, "", record))

        channel.basic_consume(own, answer, auto_ack=True)
        open(sys.argv[4] + ".ready", "w").close()
        while True:
            connection.process_data_events(time_limit=1)
    elif action == "bind":
        channel.queue_declare(queue, durable=False)
        channel.queue_bind(queue, sys.argv[4], "")
    connection.close()


main()
