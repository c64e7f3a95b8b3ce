#!/usr/bin/python3
# An HTTP login server for the tests, on loopback: plain on one port, TLS with a given
# certificate and key on each further port. The path picks the answer: /204, /401,
# /301, /lost (a 200 header, then the connection closes), /slow (204 after a second).
# Every request header block is appended to the log file as received.
#   loginpeer.py LOG PORT [TLSPORT CERT KEY]...
import socket
import ssl
import sys
import threading
import time

log_path, plain = sys.argv[1], int(sys.argv[2])
lock = threading.Lock()


def serve(connection):
    with connection:
        data = b""
        while b"\r\n\r\n" not in data:
            piece = connection.recv(4096)
            if not piece:
                return
            data += piece
        head = data.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"
        with lock, open(log_path, "ab") as log:
            log.write(head)
        path = head.split(b" ", 2)[1]
        if path == b"/lost":
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial")
            return
        if path == b"/slow":
            time.sleep(1)
        status = {b"/204": b"204 No Content", b"/slow": b"204 No Content", b"/401": b"401 Unauthorized",
                  b"/301": b"301 Moved Permanently\r\nLocation: /204"}.get(path, b"404 Not Found")
        connection.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def listen(port, context):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(16)
    while True:
        connection, _ = server.accept()
        if context:
            try:
                connection = context.wrap_socket(connection, server_side=True)
            except (ssl.SSLError, OSError):
                connection.close()
                continue
        threading.Thread(target=serve, args=(connection,), daemon=True).start()


threads = [threading.Thread(target=listen, args=(plain, None), daemon=True)]
rest = sys.argv[3:]
for i in range(0, len(rest), 3):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(rest[i + 1], rest[i + 2])
    threads.append(threading.Thread(target=listen, args=(int(rest[i]), context), daemon=True))
for thread in threads:
    thread.start()
while True:
    time.sleep(60)
