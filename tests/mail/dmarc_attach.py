"""Wraps a DMARC aggregate report (XML on standard input) as an attachment of a mail
message, packed at test time with Python's gzip and zipfile modules.

  dmarc_attach.py PACK NAME TYPE [options]
    PACK   xml | gz | zip (one entry per --entry) | gz-cut:N (the gzip stream cut
           after N bytes) | gz-bomb | zip-bomb (1 GB of zeros, the XML ignored)
    NAME   the attachment's file name ("" for none)
    TYPE   its content type
  options: --disposition=VALUE (default attachment; "none" for no field),
           --name-in-type (the name as the content type's name parameter),
           --entry=NAME (a zip entry holding the XML; repeatable),
           --whole (the message itself is the attachment)
"""
import gzip
import io
import sys
import zipfile
import zlib
from email.message import Message
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email import encoders


def zeros_gzip(size):
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode='wb', compresslevel=9) as f:
        block = bytes(1 << 20)
        for _ in range(size >> 20):
            f.write(block)
    return out.getvalue()


def zeros_zip(size, name):
    out = io.BytesIO()
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        with z.open(name, 'w', force_zip64=True) as f:
            block = bytes(1 << 20)
            for _ in range(size >> 20):
                f.write(block)
    return out.getvalue()


def main():
    pack, name, ctype = sys.argv[1], sys.argv[2], sys.argv[3]
    options = sys.argv[4:]
    disposition = 'attachment'
    entries = []
    name_in_type = whole = False
    for option in options:
        if option.startswith('--disposition='):
            disposition = option.split('=', 1)[1]
        elif option == '--name-in-type':
            name_in_type = True
        elif option.startswith('--entry='):
            entries.append(option.split('=', 1)[1])
        elif option == '--whole':
            whole = True
    xml = sys.stdin.buffer.read()
    if pack == 'xml':
        data = xml
    elif pack == 'gz':
        data = gzip.compress(xml)
    elif pack.startswith('gz-cut:'):
        data = gzip.compress(xml)[:int(pack.split(':')[1])]
    elif pack == 'gz-bomb':
        data = zeros_gzip(1 << 30)
    elif pack == 'zip-bomb':
        data = zeros_zip(1 << 30, entries[0] if entries else 'a!b.example!1!2.xml')
    elif pack == 'zip':
        out = io.BytesIO()
        with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
            for entry in entries:
                z.writestr(entry, xml)
        data = out.getvalue()
    else:
        raise SystemExit('unknown pack ' + pack)

    part = Message()
    content_type = ctype + ('; name="%s"' % name if name_in_type and name else '')
    part['Content-Type'] = content_type
    if disposition != 'none':
        part['Content-Disposition'] = disposition + ('; filename="%s"' % name if name and not name_in_type else '')
    part.set_payload(data)
    encoders.encode_base64(part)

    if whole:
        part['From'] = 'noreply-dmarc@receiver.example'
        part['Subject'] = 'Report domain: example.org'
        message = part
    else:
        message = MIMEMultipart('mixed', boundary='=_dmarc')
        message['From'] = 'noreply-dmarc@receiver.example'
        message['To'] = 'dmarc@example.org'
        message['Subject'] = 'Report domain: example.org'
        message.attach(MIMEText('This is an aggregate report.\n'))
        message.attach(part)
    sys.stdout.write(message.as_string())


main()
