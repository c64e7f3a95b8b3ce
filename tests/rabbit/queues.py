#!/usr/bin/python3
# An independent broker client for the publishing tests.
#   queues.py URL declare QUEUE [ARGS-JSON]   declares a queue (not durable unless ARGS say)
#   queues.py URL durable QUEUE...            declares durable queues, on one connection
#   queues.py URL delete QUEUE...             deletes queues
#   queues.py URL get QUEUE                   takes every message, one JSON line each
#   queues.py URL put QUEUE TEXT...           publishes texts with confirms
#   queues.py URL state QUEUE                 "MESSAGES CONSUMERS" (ready messages), or "(none)"
#   queues.py URL touch QUEUE                 takes the first message unacknowledged and goes:
#                                             the broker hands it out again, redelivered
#   queues.py URL send QUEUE LIST-JSON        publishes a list of messages with confirms,
#       each {"body": text, "gzip": compress it, "encoding": content encoding,
#       "timestamp": seconds, "headers": {...}, "corrupt": cut the gzip stream short,
#       "pad": N, the count of "x" that stand for "@PAD@" in the body}
# A line of get: {"head": first two body bytes in hex, "body": the JSON text (gunzipped
# when the encoding says gzip), "properties": {...}} with the properties that are set.
import gzip
import json
import sys
import time

import pika


def connect(url):
    # a loaded broker may turn a connection away now and then
    for attempt in range(20):
        try:
            return pika.BlockingConnection(pika.URLParameters(url))
        except pika.exceptions.AMQPConnectionError:
            if attempt == 19:
                raise
            time.sleep(0.5)


def main():
    url, action = sys.argv[1], sys.argv[2]
    connection = connect(url)
    channel = connection.channel()
    if action == "declare":
        arguments = json.loads(sys.argv[4]) if len(sys.argv) > 4 else {}
        durable = bool(arguments.pop("durable", False))
        channel.queue_declare(sys.argv[3], durable=durable, arguments=arguments)
    elif action == "durable":
        for queue in sys.argv[3:]:
            channel.queue_declare(queue, durable=True)
    elif action == "delete":
        for queue in sys.argv[3:]:
            channel.queue_delete(queue)
    elif action == "put":
        channel.confirm_delivery()
        for text in sys.argv[4:]:
            channel.basic_publish("", sys.argv[3], text.encode(),
                                  pika.BasicProperties(content_type="application/json"))
    elif action == "touch":
        channel.basic_get(sys.argv[3], auto_ack=False)
    elif action == "state":
        try:
            ok = channel.queue_declare(sys.argv[3], passive=True)
            print(ok.method.message_count, ok.method.consumer_count)
        except pika.exceptions.ChannelClosedByBroker:
            print("(none)")
            connection = connect(url)
    elif action == "send":
        channel.confirm_delivery()
        for item in json.loads(sys.argv[4]):
            body = item["body"].replace("@PAD@", "x" * item.get("pad", 0)).encode()
            if item.get("gzip"):
                body = gzip.compress(body)
                if item.get("corrupt"):
                    body = body[:len(body) // 2] + b"garbage"
            props = pika.BasicProperties(content_type=item.get("content_type", "application/json"),
                                         content_encoding=item.get("encoding"),
                                         timestamp=item.get("timestamp"), headers=item.get("headers"),
                                         delivery_mode=2, correlation_id=item.get("correlation_id"),
                                         reply_to=item.get("reply_to"), message_id=item.get("message_id"),
                                         app_id=item.get("app_id"), type=item.get("type"))
            channel.basic_publish("", sys.argv[3], body, props)
    elif action == "get":
        while True:
            method, props, body = channel.basic_get(sys.argv[3], auto_ack=True)
            if method is None:
                break
            text = gzip.decompress(body) if props.content_encoding == "gzip" else body
            out = {}
            for name in ("content_type", "content_encoding", "delivery_mode", "priority", "timestamp",
                         "correlation_id", "reply_to", "message_id", "app_id", "type", "expiration", "user_id"):
                value = getattr(props, name)
                if value is not None:
                    out[name] = value
            if props.headers is not None:
                out["headers"] = {k: (v.decode() if isinstance(v, bytes) else
                                      [x.decode() if isinstance(x, bytes) else x for x in v] if isinstance(v, list)
                                      else v) for k, v in props.headers.items()}
            print(json.dumps({"head": body[:2].hex(), "body": text.decode(), "properties": out}, sort_keys=True, default=str))
    connection.close()


main()
