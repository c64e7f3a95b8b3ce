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
# - the unroutable exchange and queue when rabbitmq-unroutable is set;
# - the queues of the local recipients (rows of the table "locals" with a routing key and
#   their queue flag set) in the configuration database of database-address (or
#   database): read with Python's sqlite3 for sqlite://, with Debian's python3-pymysql for
#   mysql:// and python3-psycopg2 for postgresql://. --no-locals leaves them out; a file
#   without a database address has none. The server declares them itself (as classic
#   queues) at every read of the database unless rabbitmq-declare is false.
# The server's temporary queues (parked mail) are its own to declare: the script reminds
# of rabbitmq-temporary-type quorum when the file does not set it.
# Settings quorum queues do not have are refused: rabbitmq-maxpriority above 0 and
# rabbitmq-lazy true. A queue (or the exchange) that exists with other arguments, for one
# declared before with another --replicas or as a classic queue, is left as it is: the
# broker refuses it ("inequivalent arg"), the script goes on with the others and at the
# end names every one that differs with the broker's words and what to do, and ends with
# status 1.
# Needs Debian's python3-pika.
import argparse
import re
import sys


def settings(path):
    """The settings file as the server reads it: "name: value" or "name=value", blanks and
    tabs around the name, the separator and the value not read (a tab inside the value
    is part of it), a line whose first non-blank character is # or ; a comment, a
    byte-order mark before the first line not read, a line that is no setting not read,
    and of a name set twice the later line. A value that begins with # or holds one after
    a blank or a tab (a comment after it) stops the server's start: ValueError naming the
    line."""
    values = {}
    with open(path, encoding="utf-8-sig") as file:
        for number, line in enumerate(file, 1):
            text = line.lstrip(" \t\r\n")
            if not text or text[0] in "#;":
                continue
            setting = re.match(r"([^ \t:=]+)[ \t]*[:=](.*)", text, re.DOTALL)
            if setting:
                value = setting.group(2).strip(" \t\r\n")
                if re.search(r"(^|[ \t])#", value):
                    raise ValueError(f"{path}:{number}: the value of '{setting.group(1)}' begins with \"#\" or "
                                     "holds one after a blank: a comment after a value is not read as one, and "
                                     "the server does not start with it; put the comment on a line of its own")
                values[setting.group(1)] = value
    return values


def local_queues(address):
    """The queue names of the local recipients in the configuration database."""
    scheme, _, rest = address.partition("://")
    query = "select routingkey from locals where routingkey is not null and queue <> 0"
    if scheme == "sqlite":
        import sqlite3
        connection = sqlite3.connect(f"file:{rest}?mode=ro", uri=True)
    elif scheme in ("mysql", "postgresql"):
        from urllib.parse import unquote, urlsplit
        parts = urlsplit(address)
        login = {"host": parts.hostname or "localhost", "user": unquote(parts.username or ""),
                 "password": unquote(parts.password or ""), "database": parts.path.lstrip("/")}
        if parts.port:
            login["port"] = parts.port
        try:
            if scheme == "mysql":
                import pymysql as engine
            else:
                import psycopg2 as engine
                login["dbname"] = login.pop("database")
        except ImportError:
            package = "python3-pymysql" if scheme == "mysql" else "python3-psycopg2"
            raise RuntimeError(f"{package} is not installed (apt-get install {package}), or pass --no-locals")
        connection = engine.connect(**login)
    else:
        raise RuntimeError(f"unknown database scheme {scheme!r}")
    try:
        cursor = connection.cursor()
        cursor.execute(query)
        return [row[0] for row in cursor.fetchall() if row[0]]
    finally:
        connection.close()


def truthy(text):
    return text.strip().lower() in ("1", "true", "yes", "on")


def main():
    global pika
    try:
        import pika
    except ImportError:
        sys.exit("declare-quorum-queues: python3-pika is not installed (apt-get install python3-pika)")
    parser = argparse.ArgumentParser(description="Declares the server's queues as quorum queues.")
    parser.add_argument("--config-file", required=True, help="the server's settings file")
    parser.add_argument("--url", help="the broker's address (default: the file's rabbitmq-address)")
    parser.add_argument("--replicas", type=int, help="replicas of each queue (default: the broker's)")
    parser.add_argument("--no-locals", action="store_true",
                        help="leave out the queues of the local recipients in the configuration database")
    options = parser.parse_args()
    try:
        values = settings(options.config_file)
    except OSError as error:
        sys.exit(f"declare-quorum-queues: cannot read {options.config_file}: {error.strerror}")
    except ValueError as error:
        sys.exit(f"declare-quorum-queues: {error}")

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
    database = values.get("database-address", values.get("database", ""))
    if database and not options.no_locals:
        try:
            names += local_queues(database)
        except Exception as error:
            sys.exit(f"declare-quorum-queues: cannot read the local recipients from the configuration database: "
                     f"{error}")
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
    declared = []
    # (kind, name, the broker's words) of each declaration refused for its arguments
    differing = []
    state = {"channel": connection.channel()}

    def attempt(kind, name, action):
        # a refused declaration closes its channel: the next one gets a new channel
        try:
            action(state["channel"])
            return True
        except pika.exceptions.ChannelClosedByBroker as error:
            if error.reply_code != 406:
                raise
            differing.append((kind, name, error.reply_text))
            state["channel"] = connection.channel()
            return False

    def declare(name, arguments):
        def action(channel):
            channel.queue_declare(name, durable=True, arguments=arguments)
            if exchange:
                channel.queue_bind(name, exchange, name)
        if attempt("queue", name, action):
            declared.append(name)

    try:
        if unroutable:
            attempt("exchange", unroutable, lambda channel: channel.exchange_declare(unroutable, "direct", durable=True))
            if attempt("queue", unroutable, lambda channel: channel.queue_declare(unroutable, durable=True,
                                                                                    arguments=quorum())):
                state["channel"].queue_bind(unroutable, unroutable, unroutable)
                declared.append(unroutable)
        if exchange:
            attempt("exchange", exchange, lambda channel: channel.exchange_declare(
                exchange, "direct", durable=True, arguments={"alternate-exchange": unroutable} if unroutable else None))
        seen = set()
        for name in names:
            if not name or name in seen:
                continue
            seen.add(name)
            declare(name, quorum())
        seconds = 1
        while seconds <= 1024:
            declare(f"{outbox}+{seconds:04d}", quorum({
                "x-message-ttl": seconds * 1000,
                "x-dead-letter-exchange": exchange,
                "x-dead-letter-routing-key": outbox,
                "x-dead-letter-strategy": "at-least-once",
                "x-overflow": "reject-publish",
            }))
            seconds *= 2
    except pika.exceptions.AMQPError as error:
        sys.exit(f"declare-quorum-queues: the broker refused a declaration: {error!r}")
    connection.close()
    if declared:
        print("declared as quorum queues: " + " ".join(declared))
    if values.get("rabbitmq-temporary-type", "classic") != "quorum":
        print("declare-quorum-queues: set rabbitmq-temporary-type: quorum as well, so that parked mail is "
              "replicated too", file=sys.stderr)
    if not differing:
        return
    for kind, name, words in differing:
        print(f"declare-quorum-queues: {kind} {name} exists with other arguments, left as it is: {words}",
              file=sys.stderr)
    print("declare-quorum-queues: the broker keeps a queue's arguments (its type, its replicas) for as long as it "
          "exists. To declare one anew, stop the servers that use it, move or drain its messages, delete it "
          "(rabbitmqctl delete_queue NAME; an exchange: rabbitmqadmin delete exchange name=NAME) and run this "
          "script again; the number of replicas of a quorum queue that exists can be changed in place with "
          "rabbitmq-queues grow and shrink instead.", file=sys.stderr)
    sys.exit(1)


if __name__ == "__main__":
    main()
