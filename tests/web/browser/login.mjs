// Drives headless Chromium through logging on to the management server over HTTPS and
// prints what it saw, one fact a line, for browser_test.cpp to compare:
//   node login.mjs PORT HOSTILE_PORT CERTIFICATE
// PORT serves login.html, HOSTILE_PORT (another port of 127.0.0.1) serves hostile.html.
// The server's certificate is trusted by its public key alone. Every wait is bounded.
import { createRequire } from 'module';
import crypto from 'crypto';
import fs from 'fs';
import path from 'path';

const require = createRequire(process.env.NODE_PATH ? path.join(process.env.NODE_PATH, 'x') : import.meta.url);
const { chromium } = require('playwright-core');

const [port, hostilePort, certificate] = process.argv.slice(2);
const origin = `https://127.0.0.1:${port}`;
const key = crypto.createPublicKey(fs.readFileSync(certificate)).export({ type: 'spki', format: 'der' });
const spki = crypto.createHash('sha256').update(key).digest('base64');
const say = (line) => console.log(line);
// whether the request headers carry the stored session cookie
const sends = (headers, cookie) =>
  cookie !== undefined && (headers.cookie || '').split(/;\s*/).includes(`session=${cookie.value}`);

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', `--ignore-certificate-errors-spki-list=${spki}`],
  timeout: 60000,
});
try {
  const context = await browser.newContext();
  context.setDefaultTimeout(20000);
  const page = await context.newPage();
  // the handshake errors of the page's WebSockets
  const socketErrors = [];
  page.on('websocket', (ws) => ws.on('socketerror', (error) => socketErrors.push(error)));
  const sessionCookie = async () => (await context.cookies(origin)).find((c) => c.name === 'session');

  say(`page ${(await page.goto(`${origin}/login.html`)).status()}`);
  await page.fill('#username', 'admin');
  await page.fill('#password', 'secret');
  await page.click('#submit');
  await page.waitForFunction(() => document.getElementById('out').textContent !== 'waiting');
  say(await page.textContent('#out'));
  const cookie = await sessionCookie();
  say(cookie ? `stored httpOnly ${cookie.httpOnly} secure ${cookie.secure} sameSite ${cookie.sameSite} path ${cookie.path}`
             : 'stored nothing');
  say(`document.cookie "${await page.evaluate(() => document.cookie)}"`);
  const [asked, answer] = await Promise.all([
    page.waitForRequest(`${origin}/loggedon`),
    page.evaluate(() => loggedon()),
  ]);
  say(`loggedon ${answer}`);
  say(`sent back ${sends(await asked.allHeaders(), cookie)}`);
  // the page's own origin passes the origin check
  say(`act ${await page.evaluate(() => act())}`);
  say(`socket ${await page.evaluate(() => socket())}`);

  // the hostile page on the other port: the cookie goes along, the origin check refuses
  const hostile = await context.newPage();
  const hostileErrors = [];
  hostile.on('websocket', (ws) => ws.on('socketerror', (error) => hostileErrors.push(error)));
  await hostile.goto(`https://127.0.0.1:${hostilePort}/hostile.html?port=${port}`);
  say(`hostile socket ${await hostile.evaluate(() => socket())}`);
  say(`hostile socket error ${hostileErrors.join(' | ')}`);
  const [posted] = await Promise.all([
    hostile.waitForResponse((response) => response.url() === `${origin}/act`),
    hostile.evaluate(() => document.getElementById('post').submit()),
  ]);
  say(`hostile post ${posted.status()} sent cookie ${sends(await posted.request().allHeaders(), cookie)}`);
  say(`still loggedon ${await page.evaluate(() => loggedon())}`);

  say(`logout ${await page.evaluate(() => logout())}`);
  say(`after logout stored ${(await sessionCookie()) !== undefined}`);
  say(`loggedon ${await page.evaluate(() => loggedon())}`);
  // the old cookie brought back is no session any more: it ended on the server
  if (cookie) await context.addCookies([cookie]);
  say(`old cookie loggedon ${await page.evaluate(() => loggedon())}`);
  say(`own socket errors ${socketErrors.length}`);
} catch (error) {
  say(`error ${String(error).split('\n')[0]}`);
} finally {
  await browser.close();
}
