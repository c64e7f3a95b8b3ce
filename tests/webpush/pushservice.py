#!/usr/bin/env python3
"""A push service on loopback for the web-push tests, written from the RFCs alone.

It makes a subscriber key pair and authentication secret, prints them with its port as
one JSON line, and then answers POST requests over HTTPS (or plain HTTP with --plain).
Every request is recorded as one JSON line in the record file: the header lines in
order, the body length, the text decrypted as RFC 8291 says (aes128gcm of RFC 8188), and
whether the VAPID token of the Authorization header verifies with its "k" key (ES256 of
RFC 7518, claims of RFC 8292). The path says what to answer: /push/<status>/<body>,
"-" for an empty body, "big" for one of 1 MiB. It stops by itself after --lifetime
seconds.
"""
import argparse, base64, hashlib, hmac, json, os, socket, ssl, sys, threading, time
from cryptography.hazmat.primitives.asymmetric import ec, utils
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.exceptions import InvalidSignature


def b64d(text):
    text = text.replace('+', '-').replace('/', '_').rstrip('=')
    return base64.urlsafe_b64decode(text + '=' * (-len(text) % 4))


def b64e(data):
    return base64.urlsafe_b64encode(data).rstrip(b'=').decode()


def point(key):
    return key.public_key().public_bytes(serialization.Encoding.X962,
                                         serialization.PublicFormat.UncompressedPoint)


def hmac256(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def decrypt(body, receiver, auth):
    salt, rs, idlen = body[:16], int.from_bytes(body[16:20], 'big'), body[20]
    keyid = body[21:21 + idlen]
    record = body[21 + idlen:]
    sender = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), keyid)
    secret = receiver.exchange(ec.ECDH(), sender)
    prk_key = hmac256(auth, secret)
    ikm = hmac256(prk_key, b'WebPush: info\x00' + point(receiver) + keyid + b'\x01')
    prk = hmac256(salt, ikm)
    cek = hmac256(prk, b'Content-Encoding: aes128gcm\x00\x01')[:16]
    nonce = hmac256(prk, b'Content-Encoding: nonce\x00\x01')[:12]
    plain = AESGCM(cek).decrypt(nonce, record, None)
    if not plain.endswith(b'\x02'):
        raise ValueError('no last-record delimiter')
    return rs, idlen, plain[:-1]


def verify(authorization):
    """The claims of a valid token, or an error text."""
    if not authorization.startswith('vapid '):
        return None, 'scheme'
    params = {}
    for part in authorization[6:].split(','):
        name, _, value = part.strip().partition('=')
        params[name] = value
    token, k = params.get('t', ''), params.get('k', '')
    pieces = token.split('.')
    if len(pieces) != 3:
        return None, 'token form'
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b64d(k))
    signature = b64d(pieces[2])
    if len(signature) != 64:
        return None, 'signature length %d' % len(signature)
    der = utils.encode_dss_signature(int.from_bytes(signature[:32], 'big'), int.from_bytes(signature[32:], 'big'))
    try:
        key.verify(der, (pieces[0] + '.' + pieces[1]).encode(), ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        return None, 'bad signature'
    return {'header': b64d(pieces[0]).decode(), 'claims': json.loads(b64d(pieces[1])), 'k': k}, None


def serve(conn, receiver, auth, records, lock):
    conn.settimeout(20)
    data = b''
    while b'\r\n\r\n' not in data:
        piece = conn.recv(65536)
        if not piece:
            return
        data += piece
    head, _, rest = data.partition(b'\r\n\r\n')
    lines = head.decode('latin-1').split('\r\n')
    fields = [line.partition(': ') for line in lines[1:]]
    length = next((int(v) for n, _, v in fields if n.lower() == 'content-length'), 0)
    body = rest
    while len(body) < min(length, 8192):
        piece = conn.recv(65536)
        if not piece:
            break
        body += piece
    record = {'request': lines[0], 'headers': [[n, v] for n, _, v in fields], 'length': len(body)}
    try:
        rs, idlen, text = decrypt(body, receiver, auth)
        record.update(rs=rs, idlen=idlen, text=b64e(text))
    except Exception as error:  # recorded for the test to see
        record['decrypt_error'] = repr(error)
    authorization = next((v for n, _, v in fields if n == 'Authorization'), '')
    token, problem = verify(authorization)
    record['token'] = token
    record['token_error'] = problem
    with lock:
        records.write(json.dumps(record) + '\n')
        records.flush()
    parts = lines[0].split(' ')[1].split('/')
    status = int(parts[2]) if len(parts) > 2 else 201
    answer = b'' if len(parts) < 4 or parts[3] == '-' else parts[3].encode()
    if answer == b'big':
        answer = b'x' * (1 << 20)
    conn.sendall(b'HTTP/1.1 %d Status\r\nContent-Length: %d\r\nConnection: close\r\n\r\n' % (status, len(answer)))
    try:
        conn.sendall(answer)
    except OSError:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--cert')
    parser.add_argument('--key')
    parser.add_argument('--records')
    parser.add_argument('--vapid', action='store_true', help='print a new VAPID key pair and stop')
    parser.add_argument('--lifetime', type=float, default=120)
    args = parser.parse_args()
    if args.vapid:
        # as browsers' push libraries hand them out: base64url of the point and the scalar
        key = ec.generate_private_key(ec.SECP256R1())
        print(json.dumps({'public': b64e(point(key)),
                          'private': b64e(key.private_numbers().private_value.to_bytes(32, 'big'))}))
        return
    receiver = ec.generate_private_key(ec.SECP256R1())
    auth = os.urandom(16)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', 0))
    listener.listen(64)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    records = open(args.records, 'a')
    lock = threading.Lock()
    print(json.dumps({'port': listener.getsockname()[1], 'p256dh': b64e(point(receiver)), 'auth': b64e(auth)}),
          flush=True)
    deadline = time.time() + args.lifetime
    listener.settimeout(0.5)
    while time.time() < deadline:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        def run(conn=conn):
            try:
                if context:
                    conn.settimeout(20)
                    conn = context.wrap_socket(conn, server_side=True)
                serve(conn, receiver, auth, records, lock)
            except Exception as error:
                with lock:
                    records.write(json.dumps({'connection_error': repr(error)}) + '\n')
                    records.flush()
            finally:
                conn.close()
        threading.Thread(target=run, daemon=True).start()


if __name__ == '__main__':
    main()
