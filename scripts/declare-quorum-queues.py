#!/usr/bin/python3
# Declares the broker's queues and exchange as the server expects them, as quorum queues
# (replicated over the broker cluster's nodes), for a server that runs with
# "rabbitmq-declare: false". The names come from the server's own settings file, so the
# queues are the ones it uses; the broker address from --url or the file's
# rabbitmq-address (the first of a list).
#   declare-quorum-queues.py --config-file FILE [--url amqp://user:password@host/vhost]
#                            [--replicas N]
# - every queue the server publishes to or consumes from: durable, x-queue-type quorum,
#   bound to rabbitmq-exchange under its own name where an exchange is set;
# - the outbox's delay queues (OUTBOX+0001 … OUTBOX+1024): quorum queues whose messages
#   go back to the outbox when their time there ends (x-message-ttl, dead-letter routing),
#   dead-lettered at least once (x-dead-letter-strategy at-least-once, which needs
#   x-overflow reject-publish), so that a node that dies does not lose retrying messages;
# - the unroutable exchange and queue when rabbitmq-unroutable is set.
# Settings quorum queues do not have are refused: rabbitmq-maxpriority above 0 and
# rabbitmq-lazy true. A queue that exists with other arguments is reported by the broker
# ("inequivalent arg"): the script stops there with status 1 and the broker's words.
# Needs Debian's python3-pika.
import argparse
import sys

try:
    import pika
except ImportError:
    sys.exit("declare-quorum-queues: python3-pika is not installed (apt-get install python3-pika)")


def settings(path):
    values = {}
    with open(path, encoding="utf-8") as file:
        for line in file:
            line = line.strip()
            if not line or line.startswith("#") or ":" not in line:
                continue
            name, value = line.split(":", 1)
            values[name.strip()] = value.strip()
    return values


def truthy(text):
    return text.strip().lower() in ("1", "true", "yes", "on")


def main():
    parser = argparse.ArgumentParser(description="Declares the server's queues as quorum queues.")
    parser.add_argument("--config-file", required=True, help="the server's settings file")
    parser.add_argument("--url", help="the broker's address (default: the file's rabbitmq-address)")
    parser.add_argument("--replicas", type=int, help="replicas of each queue (default: the broker's)")
    options = parser.parse_args()
    try:
        values = settings(options.config_file)
    except OSError as error:
        sys.exit(f"declare-quorum-queues: cannot read {options.config_file}: {error.strerror}")

    if int(values.get("rabbitmq-maxpriority", "0") or "0") > 0:
        sys.exit("declare-quorum-queues: quorum queues have no priorities: set rabbitmq-maxpriority to 0")
    if truthy(values.get("rabbitmq-lazy", "false")):
        sys.exit("declare-quorum-queues: quorum queues have no lazy mode: set rabbitmq-lazy to false")
    url = options.url or values.get("rabbitmq-address", "amqp://localhost/").split(",")[0].strip()

    exchange = values.get("rabbitmq-exchange", "")
    outbox = values.get("rabbitmq-outbox", "outbox") or "outbox"
    inbox = values.get("rabbitmq-inbox", outbox) or outbox
    names = [outbox, inbox, values.get("rabbitmq-local", inbox), values.get("rabbitmq-dsn", outbox)]
    names += [values.get("rabbitmq-" + key, "") for key in ("reports", "refused", "results", "failure", "success", "retry")]
    unroutable = values.get("rabbitmq-unroutable", "")
    if unroutable and not exchange:
        sys.exit("declare-quorum-queues: rabbitmq-unroutable needs rabbitmq-exchange")

    def quorum(extra=None):
        arguments = {"x-queue-type": "quorum"}
        if options.replicas:
            arguments["x-quorum-initial-group-size"] = options.replicas
        arguments.update(extra or {})
        return arguments

    try:
        connection = pika.BlockingConnection(pika.URLParameters(url))
    except pika.exceptions.AMQPError as error:
        sys.exit(f"declare-quorum-queues: cannot connect to the broker: {error!r}")
    channel = connection.channel()
    declared = []
    try:
        if unroutable:
            channel.exchange_declare(unroutable, "direct", durable=True)
            channel.queue_declare(unroutable, durable=True, arguments=quorum())
            channel.queue_bind(unroutable, unroutable, unroutable)
            declared.append(unroutable)
        if exchange:
            channel.exchange_declare(exchange, "direct", durable=True,
                                     arguments={"alternate-exchange": unroutable} if unroutable else None)
        seen = set()
        for name in names:
            if not name or name in seen:
                continue
            seen.add(name)
            channel.queue_declare(name, durable=True, arguments=quorum())
            if exchange:
                channel.queue_bind(name, exchange, name)
            declared.append(name)
        seconds = 1
        while seconds <= 1024:
            name = f"{outbox}+{seconds:04d}"
            channel.queue_declare(name, durable=True, arguments=quorum({
                "x-message-ttl": seconds * 1000,
                "x-dead-letter-exchange": exchange,
                "x-dead-letter-routing-key": outbox,
                "x-dead-letter-strategy": "at-least-once",
                "x-overflow": "reject-publish",
            }))
            if exchange:
                channel.queue_bind(name, exchange, name)
            declared.append(name)
            seconds *= 2
    except pika.exceptions.AMQPError as error:
        sys.exit(f"declare-quorum-queues: the broker refused a declaration: {error!r}")
    connection.close()
    print("declared as quorum queues: " + " ".join(declared))


if __name__ == "__main__":
    main()
