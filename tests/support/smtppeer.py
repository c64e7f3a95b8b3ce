#!/usr/bin/python3
"""An SMTP server on 127.0.0.1 for the outgoing client's tests.

    smtppeer.py PORT RECORD [CERT KEY]

Offers STARTTLS when a certificate is given, AUTH LOGIN and PLAIN for user/secret
(also without TLS when POSTVANE_PEER_CLEAR_AUTH is set), SMTPUTF8, and adds
PIPELINING, DSN and CHUNKING to its EHLO reply. Every message is appended to RECORD
as one JSON line (sender, options, recipients, their options, the DSN parameters,
content in Base64).
Prints "ready" once it listens; stops when its standard input closes, or after two
minutes at the latest.
"""
import asyncio
import base64
import json
import os
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

port, record = int(sys.argv[1]), sys.argv[2]
context = None
if len(sys.argv) > 4:
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(sys.argv[3], sys.argv[4])


class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        last = responses.pop()
        responses += ["250-PIPELINING", "250-DSN", "250-CHUNKING", last]
        return responses

    async def handle_MAIL(self, server, session, envelope, address, options):
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        entry = {
            "from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "to": envelope.rcpt_tos,
            "rcpt_options": envelope.rcpt_options,
            "content": base64.b64encode(envelope.original_content or b"").decode(),
            "tls": session.ssl is not None,
            "login": session.authenticated,
            "dsn": getattr(server, "dsn", []),
        }
        with open(record, "a") as out:
            out.write(json.dumps(entry) + "\n")
        return "250 2.0.0 accepted"


DSN = {"MAIL": ("RET=", "ENVID="), "RCPT": ("NOTIFY=", "ORCPT=")}


class DsnSMTP(SMTP):
    """Takes the DSN parameters off MAIL and RCPT (the base server refuses them) and
    keeps them for the record."""

    def _strip(self, command, arg):
        words, kept = (arg or "").split(" "), []
        for word in words:
            if word.upper().startswith(DSN[command]):
                self.dsn.append(word)
            else:
                kept.append(word)
        return " ".join(kept)

    async def smtp_MAIL(self, arg):
        self.dsn = []
        return await super().smtp_MAIL(self._strip("MAIL", arg))

    async def smtp_RCPT(self, arg):
        return await super().smtp_RCPT(self._strip("RCPT", arg))


class DsnController(Controller):
    def factory(self):
        return DsnSMTP(self.handler, **self.SMTP_kwargs)


def authenticator(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and data.login == b"user" and data.password == b"secret"
    return AuthResult(success=ok)


controller = DsnController(Handler(), hostname="127.0.0.1", port=port, tls_context=context,
                        authenticator=authenticator, auth_require_tls=not os.environ.get("POSTVANE_PEER_CLEAR_AUTH"),
                        enable_SMTPUTF8=True, decode_data=False)
controller.start()
print("ready", flush=True)
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
done.wait(120)
controller.stop()
