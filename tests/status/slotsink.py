#!/usr/bin/python3
"""A scripted SMTP sink on port 25 of one loopback address for the connection-slot tests.

    slotsink.py ADDRESS LOG [--rcpt REPLY] [--mail REPLY] [--data REPLY] [--drop-mail] [--pipelining]
                [--wait-data SECONDS] [--tls CERT KEY] [--auth] [--log-data]

Writes one JSON line per event to LOG: {"event": "connect", "peer": address} for each
connection, {"event": "command", "peer": address, "line": command} for each command,
{"event": "auth", "login": name} after a login; with --log-data {"event": "data", ...}
with the envelope, the greeting name and the content of each accepted message. --rcpt and --mail answer RCPT TO or
MAIL FROM with the given reply, --data the content; --drop-mail ends the connection
without an answer to MAIL FROM; --pipelining offers PIPELINING and no SIZE (each
received content is then noted as the command "CONTENT"); --wait-data holds the answer
to DATA back that long; --tls offers STARTTLS; --auth offers AUTH PLAIN and LOGIN (user/secret)
without TLS. Prints "ready" once it listens; stops when its standard input closes, or
after two minutes at the latest.
"""
import asyncio
import json
import time
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

address, log = sys.argv[1], sys.argv[2]
options = sys.argv[3:]


def option(name):
    if name not in options:
        return None
    return options[options.index(name) + 1]


lock = threading.Lock()


def note(entry):
    entry["time"] = time.time()
    with lock, open(log, "a") as out:
        out.write(json.dumps(entry) + "\n")


class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if "--pipelining" in options:
            responses = [r for r in responses if not r[4:].startswith("SIZE")]
            responses.insert(len(responses) - 1, "250-PIPELINING")
        return responses

    async def handle_MAIL(self, server, session, envelope, address, options):
        reply = option("--mail")
        if reply:
            return reply
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        reply = option("--rcpt")
        if reply:
            return reply
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if "--pipelining" in options:
            note({"event": "command", "peer": session.peer[0], "line": "CONTENT"})
        reply = option("--data")
        if reply:
            return reply
        if "--log-data" in options:
            note({"event": "data", "peer": session.peer[0], "helo": session.host_name,
                  "from": envelope.mail_from, "to": envelope.rcpt_tos,
                  "content": envelope.content.decode("utf-8", "replace")})
        return "250 2.0.0 accepted"


class LoggingSMTP(SMTP):
    def connection_made(self, transport):
        if self.transport is None:
            self.peer_address = transport.get_extra_info("peername")[0]
            note({"event": "connect", "peer": self.peer_address})
        super().connection_made(transport)

    async def smtp_EHLO(self, arg):
        self._log("EHLO " + (arg or ""))
        return await super().smtp_EHLO(arg)

    async def smtp_MAIL(self, arg):
        self._log("MAIL " + (arg or ""))
        if "--drop-mail" in options:
            self.transport.close()
            return
        return await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        self._log("RCPT " + (arg or ""))
        return await super().smtp_RCPT(arg)

    async def smtp_DATA(self, arg):
        self._log("DATA")
        wait = option("--wait-data")
        if wait:
            await asyncio.sleep(float(wait))
        return await super().smtp_DATA(arg)

    async def smtp_RSET(self, arg):
        self._log("RSET")
        return await super().smtp_RSET(arg)

    async def smtp_QUIT(self, arg):
        self._log("QUIT")
        return await super().smtp_QUIT(arg)

    async def smtp_STARTTLS(self, arg):
        self._log("STARTTLS")
        return await super().smtp_STARTTLS(arg)

    def _log(self, line):
        note({"event": "command", "peer": getattr(self, "peer_address", None), "line": line})


class LoggingController(Controller):
    def factory(self):
        return LoggingSMTP(self.handler, **self.SMTP_kwargs)


def authenticator(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and data.login == b"user" and data.password == b"secret"
    if ok:
        note({"event": "auth", "login": data.login.decode()})
    return AuthResult(success=ok)


context = None
if "--tls" in options:
    at = options.index("--tls")
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(options[at + 1], options[at + 2])

kwargs = {}
if "--auth" in options:
    kwargs = {"authenticator": authenticator, "auth_require_tls": False}
controller = LoggingController(Handler(), hostname=address, port=25, tls_context=context,
                               decode_data=False, **kwargs)
controller.start()
print("ready", flush=True)
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
done.wait(120)
controller.stop()
