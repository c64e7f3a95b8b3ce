#!/usr/bin/python3
# A client of the SMTP server tests, on loopback only.
#   smtpdialog.py raw PORT STEPS-JSON
#       STEPS: a list of {"send": text} (sent as one packet), {"hex": bytes},
#       {"replies": n} (waits for n complete replies), {"wait": seconds} (reads what
#       comes meanwhile), {"tls": true} (TLS handshake as client, certificate checked
#       against the CA file in $CAFILE when set), {"close": true}. Prints everything
#       received as a JSON string, then "closed" or "open" on a second line (whether the
#       server ended the connection), then the seconds each "replies" step waited as a
#       JSON list. SOURCE picks the client's own loopback address.
#   smtpdialog.py smtplib PORT FROM TO[,TO...] OPTIONS-JSON BODY
#       sends one message with smtplib (OPTIONS: mail options such as SMTPUTF8,
#       BODY=8BITMIME); prints {"code": the final reply code, "text": its text,
#       "features": the EHLO keywords as smtplib read them}. The
#       environment variable SOURCE picks the client's own loopback address.
#   smtpdialog.py login PORT MECHANISM USER PASSWORD FROM TO
#       STARTTLS (CA file in $CAFILE), login with LOGIN or PLAIN (initial response when
#       $INITIAL is 1), then one message; prints {"code", "text", "features" (the EHLO
#       keywords after STARTTLS), "after" (those after the login)}.
import json
import os
import smtplib
import socket
import ssl
import sys
import time


def replies(data):
    count = 0
    for line in data.split(b"\r\n"):
        if len(line) >= 4 and line[:3].isdigit() and line[3:4] == b" ":
            count += 1
    return count


def client_context():
    context = ssl.create_default_context(cafile=os.environ.get("CAFILE") or None)
    if not os.environ.get("CAFILE"):
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    return context


def raw(port, steps):
    source = (os.environ["SOURCE"], 0) if os.environ.get("SOURCE") else None
    sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=source)
    received = b""
    closed = False
    waits = []
    for step in steps:
        if ("send" in step or "hex" in step) and not closed:
            data = bytes.fromhex(step["hex"]) if "hex" in step else step["send"].encode("utf-8", "surrogateescape")
            try:
                sock.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                closed = True
        elif "tls" in step and not closed:
            sock.settimeout(30)
            try:
                sock = client_context().wrap_socket(sock, server_hostname="localhost")
            except (ssl.SSLError, OSError) as error:
                received += ("(tls failed: %s)" % error).encode()
                closed = True
        elif "replies" in step:
            started = time.time()
            deadline = started + step.get("timeout", 30)
            while replies(received) < step["replies"] and not closed and time.time() < deadline:
                sock.settimeout(max(0.01, deadline - time.time()))
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    break
                except ConnectionResetError:
                    chunk = b""
                if not chunk:
                    closed = True
                received += chunk
            waits.append(time.time() - started)
        elif "wait" in step or "eof" in step:
            deadline = time.time() + step.get("wait", step.get("eof"))
            while not closed and time.time() < deadline:
                sock.settimeout(max(0.01, deadline - time.time()))
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    break
                except ConnectionResetError:
                    chunk = b""
                if not chunk:
                    closed = True
                received += chunk
        elif "close" in step:
            break
    sock.close()
    print(json.dumps(received.decode("utf-8", "replace")))
    print("closed" if closed else "open")
    print(json.dumps(waits))


def keywords(client):
    return sorted(line.split(b" ")[0].decode().upper() if not line.startswith(b"AUTH") else line.decode()
                  for line in client.ehlo_resp.split(b"\n"))


def login(port, mechanism, user, password, sender, recipients):
    out = {}
    with smtplib.SMTP("127.0.0.1", port, timeout=120) as client:
        client.ehlo("client.example")
        client.starttls(context=client_context())
        client.ehlo("client.example")
        out["features"] = keywords(client)
        client.user, client.password = user, password
        initial = os.environ.get("INITIAL") == "1"
        try:
            method = client.auth_login if mechanism == "LOGIN" else client.auth_plain
            code, text = client.auth(mechanism, method, initial_response_ok=initial)
            client.ehlo("client.example")
            out["after"] = keywords(client)
            client.sendmail(sender, recipients.split(","), b"Subject: login\r\n\r\nx\r\n")
            out["code"], out["text"] = 250, "sent"
        except smtplib.SMTPResponseException as error:
            out["code"], out["text"] = error.smtp_code, error.smtp_error.decode("utf-8", "replace")
        except smtplib.SMTPRecipientsRefused as error:
            out["code"], out["text"] = 550, str(error.recipients)
    print(json.dumps(out))


def send(port, sender, recipients, options, body):
    source = (os.environ["SOURCE"], 0) if os.environ.get("SOURCE") else None
    with smtplib.SMTP("127.0.0.1", port, timeout=120, source_address=source) as client:
        client.ehlo("client.example")
        try:
            refused = client.sendmail(sender, recipients.split(","), body.encode("utf-8"), mail_options=options)
            code, text = 250, "sent"
            if refused:
                code, text = 550, json.dumps(refused)
        except smtplib.SMTPResponseException as error:
            code, text = error.smtp_code, error.smtp_error.decode("utf-8", "replace")
        except smtplib.SMTPRecipientsRefused as error:
            code, text = 550, str(error.recipients)
        print(json.dumps({"code": code, "text": text, "features": sorted(client.esmtp_features)}))


def main():
    action, port = sys.argv[1], int(sys.argv[2])
    if action == "raw":
        raw(port, json.loads(sys.argv[3]))
    elif action == "smtplib":
        send(port, sys.argv[3], sys.argv[4], json.loads(sys.argv[5]), sys.argv[6])
    elif action == "login":
        login(port, *sys.argv[3:8])


if __name__ == "__main__":
    main()
