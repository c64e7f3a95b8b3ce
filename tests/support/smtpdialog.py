#!/usr/bin/python3
# A client of the SMTP server tests, on loopback only.
#   smtpdialog.py raw PORT STEPS-JSON
#       STEPS: a list of {"send": text} (sent as one packet), {"hex": bytes},
#       {"replies": n} (waits for n complete replies), {"wait": seconds} (reads what
#       comes meanwhile), {"close": true}. Prints everything received as a JSON string,
#       then "closed" or "open" on a second line (whether the server ended the connection).
#   smtpdialog.py smtplib PORT FROM TO[,TO...] OPTIONS-JSON BODY
#       sends one message with smtplib (OPTIONS: mail options such as SMTPUTF8,
#       BODY=8BITMIME); prints {"code": the final reply code, "text": its text}. The
#       environment variable SOURCE picks the client's own loopback address.
import json
import os
import smtplib
import socket
import sys
import time


def replies(data):
    count = 0
    for line in data.split(b"\r\n"):
        if len(line) >= 4 and line[:3].isdigit() and line[3:4] == b" ":
            count += 1
    return count


def raw(port, steps):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    received = b""
    closed = False
    for step in steps:
        if ("send" in step or "hex" in step) and not closed:
            data = bytes.fromhex(step["hex"]) if "hex" in step else step["send"].encode("utf-8", "surrogateescape")
            try:
                sock.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                closed = True
        elif "replies" in step:
            deadline = time.time() + step.get("timeout", 30)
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
        print(json.dumps({"code": code, "text": text}))


def main():
    action, port = sys.argv[1], int(sys.argv[2])
    if action == "raw":
        raw(port, json.loads(sys.argv[3]))
    elif action == "smtplib":
        send(port, sys.argv[3], sys.argv[4], json.loads(sys.argv[5]), sys.argv[6])


if __name__ == "__main__":
    main()
