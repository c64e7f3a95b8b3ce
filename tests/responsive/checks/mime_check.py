#!/usr/bin/python3
"""Reads a message file with Python's email package and prints what the tests compare
as JSON: the header fields in order, the tree of content types, the decoded text and
HTML parts, the longest line and whether every byte is 7-bit."""
import email
import email.policy
import json
import sys

raw = open(sys.argv[1], "rb").read()
message = email.message_from_bytes(raw, policy=email.policy.compat32)


def tree(part):
    if part.is_multipart():
        return {part.get_content_type(): [tree(p) for p in part.get_payload()]}
    return part.get_content_type()


parts = {}
for part in message.walk():
    kind = part.get_content_type()
    if kind in ("text/plain", "text/html") and kind not in parts:
        parts[kind] = part.get_payload(decode=True).decode("utf-8")

lines = raw.split(b"\r\n")
print(json.dumps({
    "headers": [[name, str(value)] for name, value in message.items()],
    "tree": tree(message),
    "text": parts.get("text/plain"),
    "html": parts.get("text/html"),
    "longest": max(len(line) for line in lines),
    "sevenbit": all(b < 128 for b in raw),
    "bare": raw.replace(b"\r\n", b"").count(b"\n"),
    "defects": sum(len(p.defects) for p in message.walk()),
}))
