#!/usr/bin/python3
"""A name server that fails: SERVFAIL to every question, or no answer at all.

    badnameserver.py ADDRESS MODE     (MODE: servfail or silent)

Listens on ADDRESS:53 (UDP), prints "ready"; stops when terminated, or after two
minutes at the latest.
"""
import socket
import sys
import time

from dnslib import DNSRecord, RCODE

address, mode = sys.argv[1], sys.argv[2]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((address, 53))
sock.settimeout(0.5)
print("ready", flush=True)

deadline = time.time() + 120
while time.time() < deadline:
    try:
        data, peer = sock.recvfrom(4096)
    except socket.timeout:
        continue
    if mode == "silent":
        continue
    try:
        reply = DNSRecord.parse(data).reply()
    except Exception:
        continue
    reply.header.rcode = RCODE.SERVFAIL
    sock.sendto(reply.pack(), peer)
