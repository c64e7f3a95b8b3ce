// Drives headless Chromium through a live view of the management server over HTTPS and
// prints what it saw, one fact a line, for browser_test.cpp to compare:
//   node live.mjs PORT HOSTILE_PORT CERTIFICATE
// PORT serves live.html, HOSTILE_PORT (another port of 127.0.0.1) serves livehostile.html.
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

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', `--ignore-certificate-errors-spki-list=${spki}`],
  timeout: 60000,
});
try {
  const context = await browser.newContext();
  context.setDefaultTimeout(20000);
  const page = await context.newPage();
  say(`page ${(await page.goto(`${origin}/live.html`)).status()}`);
  await page.fill('#username', 'admin');
  await page.fill('#password', 'secret');
  await page.click('#submit');
  await page.waitForFunction(() => document.getElementById('out').textContent !== 'waiting');
  say(await page.textContent('#out'));
  say(await page.evaluate(() => watch(3)));
  say(`listed ${(await page.$$('#events li')).length >= 3 + 60}`);

  const hostile = await context.newPage();
  const errors = [];
  hostile.on('websocket', (ws) => ws.on('socketerror', (error) => errors.push(error)));
  await hostile.goto(`https://127.0.0.1:${hostilePort}/livehostile.html?port=${port}`);
  say(`hostile ${await hostile.evaluate(() => watch())}`);
  say(`hostile error ${errors.join(' | ')}`);
} catch (error) {
  say(`error ${String(error).split('\n')[0]}`);
} finally {
  await browser.close();
}
