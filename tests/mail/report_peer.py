"""Report fixtures built with Python's email package, and Python's own reading of them.

  report_peer.py make KIND ENCODING   prints a multipart/report message; KIND is dsn,
                                      feedback or mdn, ENCODING 7bit, base64 or
                                      quoted-printable (the report part and the
                                      returned message are sent in it)
  report_peer.py read                 reads a message on standard input and prints the
                                      fields of its report parts, one per line:
                                      "<block>|<name>|<value>" with folds unfolded
"""
import sys
import email
import email.generator
from email import encoders
from email.message import Message
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.mime.message import MIMEMessage


class Generator(email.generator.Generator):
    # message/* parts whose payload was encoded are written as plain text
    def _dispatch(self, msg):
        if msg.get_content_maintype() == 'message' and isinstance(msg.get_payload(), str):
            return self._handle_text(msg)
        return super()._dispatch(msg)


def block(fields):
    m = Message()
    for name, value in fields:
        m[name] = value
    return m


DSN_MESSAGE = [('Reporting-MTA', 'dns; mx.example.org'),
               ('Original-Envelope-Id', 'env-4711'),
               ('Arrival-Date', 'Thu, 1 Jan 2026 10:00:00 +0000')]
DSN_RECIPIENTS = [
    [('Original-Recipient', 'rfc822;first@example.net'),
     ('Final-Recipient', 'rfc822; first@example.net'),
     ('Action', 'failed'),
     ('Status', '5.1.1'),
     ('Remote-MTA', 'dns; mx.example.net'),
     ('Diagnostic-Code', 'smtp; 550 5.1.1 <first@example.net>: Recipient address rejected:\n User unknown in virtual mailbox table')],
    [('Final-Recipient', 'rfc822; second@example.net'),
     ('Action', 'delayed'),
     ('Status', '4.4.1'),
     ('Will-Retry-Until', 'Fri, 2 Jan 2026 10:00:00 +0000')],
    [('Final-Recipient', 'rfc822; third@example.net'),
     ('Action', 'failed'),
     ('Status', '5.2.2'),
     ('Last-Attempt-Date', 'Thu, 1 Jan 2026 10:05:00 +0000'),
     ('Final-Log-ID', 'queue-123')],
]
FEEDBACK = [('Feedback-Type', 'abuse'),
            ('User-Agent', 'SomeGenerator/1.0'),
            ('Version', '1'),
            ('Original-Mail-From', '<bounces@example.org>'),
            ('Original-Rcpt-To', '<one@example.net>'),
            ('Original-Rcpt-To', '<two@example.net>'),
            ('Arrival-Date', 'Thu, 1 Jan 2026 10:00:00 +0000'),
            ('Reporting-MTA', 'dns; fbl.example.net'),
            ('Source-IP', '192.0.2.1'),
            ('Incidents', '3'),
            ('Authentication-Results', 'mx.example.net; spf=pass smtp.mailfrom=example.org'),
            ('Authentication-Results', 'mx.example.net; dkim=pass header.d=example.org'),
            ('Reported-Domain', 'example.org'),
            ('Reported-Uri', 'http://example.org/offer'),
            ('Removal-Recipient', 'one@example.net')]
MDN = [('Reporting-UA', 'reader.example.net; Mailer 1.0'),
       ('Original-Recipient', 'rfc822;one@example.net'),
       ('Final-Recipient', 'rfc822;one@example.net'),
       ('Original-Message-ID', '<orig-1@example.org>'),
       ('Disposition', 'manual-action/MDN-sent-manually; displayed')]


def encode(part, encoding):
    if encoding == '7bit':
        return part
    # the report part as text, then encoded as a whole
    text = part.get_payload()
    if isinstance(text, list):
        if part.get_content_type() == 'message/delivery-status':
            text = '\n'.join(b.as_string() for b in text)
        else:
            text = text[0].as_string()
    encoded = Message()
    encoded['Content-Type'] = part['Content-Type']
    encoded.set_payload(text)
    if encoding == 'base64':
        encoders.encode_base64(encoded)
    else:
        encoders.encode_quopri(encoded)
    return encoded


def make(kind, encoding):
    report_type = {'dsn': 'delivery-status', 'feedback': 'feedback-report',
                   'mdn': 'disposition-notification'}[kind]
    outer = MIMEMultipart('report', report_type=report_type, boundary='=_report')
    outer['From'] = 'Mail Delivery System <MAILER-DAEMON@mx.example.org>'
    outer['To'] = 'bounces@example.org'
    outer['Subject'] = 'Report'
    outer['Date'] = 'Thu, 1 Jan 2026 10:06:00 +0000'
    outer['Message-ID'] = '<report-1@mx.example.org>'
    outer.attach(MIMEText('This is the human readable explanation.\n', 'plain'))
    if kind == 'dsn':
        part = Message()
        part['Content-Type'] = 'message/delivery-status'
        part.set_payload([block(DSN_MESSAGE)] + [block(r) for r in DSN_RECIPIENTS])
    else:
        part = MIMEMessage(block(FEEDBACK if kind == 'feedback' else MDN), report_type)
    outer.attach(encode(part, encoding))
    original = email.message_from_string(
        'From: Sender <bounces@example.org>\nTo: first@example.net\nSubject: Hello there\n'
        'Message-ID: <orig-1@example.org>\n\nThe original body.\n')
    returned = MIMEMessage(original)
    outer.attach(encode(returned, encoding) if encoding != '7bit' else returned)
    out = sys.stdout
    Generator(out, mangle_from_=False).flatten(outer)


def show(name, value, tag):
    value = ' '.join(str(value).split())
    print('%s|%s|%s' % (tag, name.lower(), value))


def read():
    msg = email.message_from_binary_file(sys.stdin.buffer)
    for part in msg.walk():
        ctype = part.get_content_type()
        if ctype == 'message/delivery-status':
            blocks = part.get_payload()
            for index, b in enumerate(blocks):
                tag = 'message' if index == 0 else 'recipient%d' % (index - 1)
                for name, value in b.items():
                    show(name, value, tag)
        elif ctype in ('message/feedback-report', 'message/disposition-notification'):
            inner = part.get_payload()
            inner = inner[0] if isinstance(inner, list) else inner
            for name, value in inner.items():
                show(name, value, 'report')


if __name__ == '__main__':
    if sys.argv[1] == 'make':
        make(sys.argv[2], sys.argv[3])
    else:
        read()
