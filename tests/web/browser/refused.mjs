// Drives headless Chromium through the operator's page (www/) of a server whose user's
// waiting places are all taken, and prints what the log-on form says:
//   node refused.mjs PORT
// Every wait is bounded.
import { createRequire } from 'module';
import path from 'path';

const require = createRequire(process.env.NODE_PATH ? path.join(process.env.NODE_PATH, 'x') : import.meta.url);
const { chromium } = require('playwright-core');

const [port] = process.argv.slice(2);
const say = (line) => console.log(line);

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu'],
  timeout: 60000,
});
try {
  const page = await (await browser.newContext()).newPage();
  page.setDefaultTimeout(20000);
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForSelector('#logon', { state: 'visible' });
  await page.fill('#username', 'admin');
  await page.fill('#password', 'secret');
  await page.click('#logon-submit');
  await page.waitForFunction(() => document.getElementById('logon-message').textContent !== 'checking');
  say(`message: ${await page.textContent('#logon-message')}`);
} catch (error) {
  say(`error ${String(error).split('\n')[0]}`);
} finally {
  await browser.close();
}
