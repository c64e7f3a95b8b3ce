#!/usr/bin/python3
"""A proxy on 127.0.0.1 that fails every handshake in one chosen way.

usage: badproxy.py MODE PORT
  socks-method-255   refuses every authentication method
  socks-code-N       answers the connect request completely with reply code N
  socks-truncated    sends half a connect reply and closes
  http-407           answers CONNECT with "407 Proxy Authentication Required"
  http-short         answers with a status line shorter than 16 characters
Serves until killed; each connection gets the same treatment.
"""
import socket
import sys
import threading


def recv_exactly(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


def socks(conn, mode):
    greeting = recv_exactly(conn, 2)
    if len(greeting) < 2:
        return
    recv_exactly(conn, greeting[1])
    if mode == "socks-method-255":
        conn.sendall(b"\x05\xff")
        conn.recv(1024)
        return
    conn.sendall(b"\x05\x00")
    head = recv_exactly(conn, 4)
    if len(head) < 4:
        return
    recv_exactly(conn, {1: 4, 4: 16}.get(head[3], 0) + 2)
    if mode == "socks-truncated":
        conn.sendall(b"\x05\x00\x00\x01\x7f")
        return
    code = int(mode.rsplit("-", 1)[1])
    conn.sendall(bytes([5, code, 0, 1, 127, 0, 0, 1, 0, 25]))
    conn.recv(1024)


def http(conn, mode):
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(1024)
        if not chunk:
            return
        request += chunk
    if mode == "http-407":
        conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")
    else:
        conn.sendall(b"HTTP/1.1 20\r\n\r\n")
    conn.recv(1024)


def serve(conn, mode):
    conn.settimeout(10)
    try:
        (socks if mode.startswith("socks") else http)(conn, mode)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


if __name__ == "__main__":
    main()
