// The independent counterpart of the web-push tests and benchmark in Node: http_ece and
// web-push (pinned in package-lock.json) and Node's own crypto.
//   node nodepeer.js vapid                      a key pair from web-push's generateVAPIDKeys
//   node nodepeer.js subscriber                 a subscriber key pair and secret (JSON)
//   node nodepeer.js decrypt PRIVATE AUTH FILE  the text of an aes128gcm body, base64url
//   node nodepeer.js verify AUTHORIZATION       the claims of a VAPID token checked with its k
//   node nodepeer.js bench SECONDS SUBSCRIPTION PAYLOAD   generateRequestDetails per second
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const ece = require('http_ece');
const webpush = require('web-push');

const b64 = (buffer) => Buffer.from(buffer).toString('base64url');
const unb64 = (text) => Buffer.from(text, 'base64url');
const [mode, ...args] = process.argv.slice(2);

if (mode === 'vapid') {
  console.log(JSON.stringify(webpush.generateVAPIDKeys()));
} else if (mode === 'subscriber') {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.generateKeys();
  console.log(JSON.stringify({p256dh: b64(ecdh.getPublicKey()), auth: b64(crypto.randomBytes(16)),
                              private: b64(ecdh.getPrivateKey())}));
} else if (mode === 'decrypt') {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.setPrivateKey(unb64(args[0]));
  const text = ece.decrypt(fs.readFileSync(args[2]), {version: 'aes128gcm', privateKey: ecdh, authSecret: unb64(args[1])});
  console.log(b64(text));
} else if (mode === 'verify') {
  const value = args[0];
  const match = /^vapid t=([^,\s]+),\s*k=([A-Za-z0-9_-]+)$/.exec(value);
  if (!match) throw new Error('unexpected Authorization form: ' + value);
  const [header, claims, signature] = match[1].split('.');
  const point = unb64(match[2]);
  const key = crypto.createPublicKey({key: {kty: 'EC', crv: 'P-256', x: b64(point.subarray(1, 33)),
                                            y: b64(point.subarray(33, 65))}, format: 'jwk'});
  const good = crypto.verify('sha256', Buffer.from(header + '.' + claims), {key, dsaEncoding: 'ieee-p1363'},
                             unb64(signature));
  console.log(JSON.stringify({verified: good, header: unb64(header).toString(), claims: JSON.parse(unb64(claims))}));
} else if (mode === 'bench') {
  const seconds = Number(args[0]);
  const subscription = JSON.parse(args[1]);
  const payload = args[2];
  const keys = webpush.generateVAPIDKeys();
  const options = {vapidDetails: {subject: 'mailto:ops@example.com', publicKey: keys.publicKey, privateKey: keys.privateKey},
                   TTL: 2419200};
  let count = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(seconds * 1e9));
  let now = start;
  while (now < end) {
    webpush.generateRequestDetails(subscription, payload, options);
    ++count;
    now = process.hrtime.bigint();
  }
  console.log(JSON.stringify({requests: count, seconds: Number(now - start) / 1e9}));
} else {
  throw new Error('unknown mode ' + mode);
}
