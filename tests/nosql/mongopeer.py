#!/usr/bin/python3
"""A small document-server peer on 127.0.0.1 for the smoke test of the real client
library: it answers the hello handshake with a modern wire version and the commands
the document store sends (ping, createIndexes, update with upsert, delete, find with
"$in" texts and patterns, getMore, killCursors, endSessions), keeps documents in
memory, and writes one line per command to the log file given.

    mongopeer.py LOGFILE        prints the port, serves until stdin closes (or 120 s)
"""
import datetime
import re
import select
import socket
import struct
import sys
import threading
import time

import bson

OP_REPLY, OP_QUERY, OP_GET_MORE, OP_MSG = 1, 2004, 2005, 2013
documents = {}
message_flags = [0]
cursors = {}
next_cursor = [1000]
lock = threading.Lock()
log_path = sys.argv[1]


def log(line):
    with lock, open(log_path, "a") as out:
        out.write(line + "\n")


def hello():
    return {"ismaster": True, "isWritablePrimary": True, "helloOk": True, "maxWireVersion": 17, "minWireVersion": 0,
            "maxBsonObjectSize": 16777216, "maxMessageSizeBytes": 48000000, "maxWriteBatchSize": 100000,
            "localTime": datetime.datetime.now(datetime.timezone.utc), "logicalSessionTimeoutMinutes": 30,
            "connectionId": 1, "ok": 1.0}


def matches(document, condition):
    if isinstance(condition, dict) and "$in" in condition:
        for wanted in condition["$in"]:
            if isinstance(wanted, bson.regex.Regex):
                text = document.get("_id")
                if isinstance(text, str) and re.search(wanted.pattern, text.split("\0")[0]):
                    return True
            elif document.get("_id") == wanted:
                return True
        return False
    return document.get("_id") == condition


def batch(cursor_id, namespace, documents_left, size, first):
    chunk, rest = documents_left[:size], documents_left[size:]
    if rest:
        cursors[cursor_id] = (namespace, rest)
    else:
        cursors.pop(cursor_id, None)
        cursor_id = 0
    key = "firstBatch" if first else "nextBatch"
    return {"cursor": {key: chunk, "id": bson.int64.Int64(cursor_id), "ns": namespace}, "ok": 1.0}


def command(body, sequences):
    name = next(iter(body))
    database = body.get("$db", "")
    if name in ("hello", "isMaster", "ismaster"):
        return hello()
    if name == "ping":
        log("ping")
        return {"ok": 1.0}
    if name == "createIndexes":
        for index in body["indexes"]:
            options = ",".join("%s=%s" % (k, index[k]) for k in sorted(index) if k not in ("key", "name"))
            log("createIndexes %s %s key=%s %s" % (body[name], index["name"], dict(index["key"]), options))
        return {"ok": 1.0, "numIndexesBefore": 1, "numIndexesAfter": 2}
    if name == "update":
        updates = body.get("updates") or sequences.get("updates", [])
        upserted = []
        for i, update in enumerate(updates):
            selector, replacement = update["q"], update["u"]
            log("update %s upsert=%s q=%s fields=%s" % (body[name], update.get("upsert", False), selector,
                                                        ",".join(replacement)))
            existed = selector["_id"] in documents
            documents[selector["_id"]] = replacement
            if not existed:
                upserted.append({"index": i, "_id": selector["_id"]})
        reply = {"ok": 1.0, "n": len(updates), "nModified": len(updates) - len(upserted)}
        if upserted:
            reply["upserted"] = upserted
        return reply
    if name == "delete":
        deletes = body.get("deletes") or sequences.get("deletes", [])
        removed = 0
        for delete in deletes:
            selector = delete["q"]
            log("delete %s q=%s limit=%s" % (body[name], selector, delete.get("limit")))
            field, value = next(iter(selector.items()))
            gone = [k for k, d in documents.items() if d.get(field) == value]
            if delete.get("limit") == 1:
                gone = gone[:1]
            for k in gone:
                del documents[k]
            removed += len(gone)
        return {"ok": 1.0, "n": removed}
    if name == "find":
        condition = body.get("filter", {}).get("_id")
        found = [d for d in documents.values() if matches(d, condition)]
        kinds = sorted({type(w).__name__ for w in condition.get("$in", [])}) if isinstance(condition, dict) else []
        log("find %s in=%s batchSize=%s secondaryOk=%s" % (body[name], "+".join(kinds), body.get("batchSize"),
                                                            "$readPreference" in body))
        next_cursor[0] += 1
        return batch(next_cursor[0], database + "." + body[name], found, body.get("batchSize", 101), True)
    if name == "getMore":
        cursor_id = int(body[name])
        namespace, rest = cursors.get(cursor_id, ("", []))
        log("getMore batchSize=%s exhaustAllowed=%s" % (body.get("batchSize"), bool(message_flags[0] & (1 << 16))))
        return batch(cursor_id, namespace, rest, body.get("batchSize", 101), False)
    if name == "killCursors":
        log("killCursors")
        for cursor_id in body.get("cursors", []):
            cursors.pop(int(cursor_id), None)
        return {"ok": 1.0, "cursorsKilled": body.get("cursors", [])}
    if name == "endSessions":
        log("endSessions")
        return {"ok": 1.0}
    log("unknown " + name)
    return {"ok": 0.0, "errmsg": "no such command: " + name, "code": 59}


def read_exactly(connection, size):
    data = b""
    while len(data) < size:
        more = connection.recv(size - len(data))
        if not more:
            raise EOFError()
        data += more
    return data


def cstring(data, at):
    end = data.index(b"\0", at)
    return data[at:end].decode(), end + 1


def serve(connection):
    try:
        while True:
            header = read_exactly(connection, 16)
            length, request_id, _, opcode = struct.unpack("<iiii", header)
            payload = read_exactly(connection, length - 16)
            if opcode == OP_QUERY:
                _, at = struct.unpack_from("<i", payload, 0)[0], 4
                namespace, at = cstring(payload, at)
                at += 8
                query = bson.decode(payload[at:at + struct.unpack_from("<i", payload, at)[0]])
                if "$query" in query:
                    query = query["$query"]
                reply = bson.encode(command(query, {}))
                message = struct.pack("<iqii", 0, 0, 0, 1) + reply
                connection.sendall(struct.pack("<iiii", 16 + len(message), 1, request_id, OP_REPLY) + message)
            elif opcode == OP_MSG:
                flags = struct.unpack_from("<I", payload, 0)[0]
                at, body, sequences = 4, None, {}
                end = len(payload) - (4 if flags & 1 else 0)
                while at < end:
                    kind = payload[at]
                    at += 1
                    size = struct.unpack_from("<i", payload, at)[0]
                    if kind == 0:
                        body = bson.decode(payload[at:at + size])
                    else:
                        name, inner = cstring(payload, at + 4)
                        docs = []
                        while inner < at + size:
                            doc_size = struct.unpack_from("<i", payload, inner)[0]
                            docs.append(bson.decode(payload[inner:inner + doc_size]))
                            inner += doc_size
                        sequences[name] = docs
                    at += size
                message_flags[0] = flags
                reply = command(body, sequences)
                if flags & 2:  # moreToCome from the client: no answer
                    continue
                message = struct.pack("<I", 0) + b"\0" + bson.encode(reply)
                connection.sendall(struct.pack("<iiii", 16 + len(message), 1, request_id, OP_MSG) + message)
            else:
                log("unknown opcode %d" % opcode)
                return
    except (EOFError, ConnectionError, OSError):
        pass
    finally:
        connection.close()


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    deadline = time.time() + 120
    while time.time() < deadline:
        ready, _, _ = select.select([server, sys.stdin], [], [], 1.0)
        if sys.stdin in ready and not sys.stdin.buffer.read1(1):
            break
        if server in ready:
            connection, _ = server.accept()
            threading.Thread(target=serve, args=(connection,), daemon=True).start()


main()
