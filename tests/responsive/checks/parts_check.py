#!/usr/bin/python3
"""Reads a message file with Python's email package and prints, as JSON, what the tests
compare about its attachments and embedded parts: the tree of content types, every
leaf part (type, disposition, file name decoded from its parameters, Content-ID,
transfer encoding, the decoded bytes as Base64, its header field names), the "cid:"
references of the HTML part, the message's own header field names and the defects."""
import base64
import email
import email.policy
import json
import re
import sys

raw = open(sys.argv[1], "rb").read()
message = email.message_from_bytes(raw, policy=email.policy.compat32)


def tree(part):
    if part.is_multipart():
        return {part.get_content_type(): [tree(p) for p in part.get_payload()]}
    return part.get_content_type()


def param(part, header, name):
    value = part.get_param(name, header=header)
    if value is None:
        return None
    return email.utils.collapse_rfc2231_value(value)


leaves = []
html = None
for part in message.walk():
    if part.is_multipart():
        continue
    body = part.get_payload(decode=True) or b""
    if part.get_content_type() == "text/html" and html is None:
        html = body.decode("utf-8", "replace")
    leaves.append({
        "type": part.get_content_type(),
        "disposition": part.get_content_disposition(),
        "filename": part.get_filename(),
        "name": param(part, "content-type", "name"),
        "cid": part.get("Content-ID"),
        "encoding": part.get("Content-Transfer-Encoding"),
        "data": base64.b64encode(body).decode(),
        "fields": [name for name, _ in part.items()],
    })

print(json.dumps({
    "tree": tree(message),
    "parts": leaves,
    "html": html,
    "references": re.findall(r'cid:([^"\'\s>]*)', html or ""),
    "fields": [name for name, _ in message.items()],
    "defects": sum(len(p.defects) for p in message.walk()),
    "longest": max(len(line) for line in raw.split(b"\r\n")),
}))
