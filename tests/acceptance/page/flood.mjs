// Loads the operator's page of a running server in headless Chromium while outsiders
// flood the server with connections, and prints what it saw, one fact a line, for
// page_test.cpp to compare:
//   node flood.mjs PORT PASSWORD
// It logs on, then loads the page three times: each time whether the style sheet is in
// force, and how many of the tables at a glance and of the pauses and suppressions the
// page filled (a table it could not fetch says "unavailable" instead), with the
// requests that failed. Every wait is bounded.
import { createRequire } from 'module';
import path from 'path';

const require = createRequire(process.env.NODE_PATH ? path.join(process.env.NODE_PATH, 'x') : import.meta.url);
const { chromium } = require('playwright-core');

const [port, password] = process.argv.slice(2);
const origin = `http://127.0.0.1:${port}`;
const say = (line) => console.log(line);
const tables = ['mtas', 'pools', 'domains', 'cluster', 'errors', 'paused', 'suppressions'];

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu'],
  timeout: 60000,
});
let page;
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 1600 } });
  context.setDefaultTimeout(60000);
  page = await context.newPage();
  let failed = [];
  // (a reload cancels what the page before it still waited for)
  page.on('requestfailed', (request) => request.failure().errorText !== 'net::ERR_ABORTED' && failed.push(`${new URL(request.url()).pathname} ${request.failure().errorText}`));

  await page.goto(`${origin}/`);
  await page.waitForSelector('#logon', { state: 'visible' });
  await page.fill('#password', password);
  await page.click('#logon-submit');
  await page.waitForSelector('#main', { state: 'visible' });
  for (let run = 1; run <= 3; ++run) {
    if (run > 1) {
      failed = [];
      await page.goto(`${origin}/`);
      await page.waitForSelector('#main', { state: 'visible' });
    }
    // every table gets its rows (a head) or says why not
    await page.waitForFunction((ids) => ids.every((id) => document.getElementById(id).rows.length > 0), tables);
    const filled = await page.evaluate((ids) => ids.filter((id) => document.getElementById(id).tHead), tables);
    const missing = tables.filter((id) => !filled.includes(id));
    const texts = await page.evaluate((ids) => ids.map((id) => `${id}: ${document.getElementById(id).textContent}`), missing);
    // the style sheet colours the header
    const styled = await page.$eval('header', (header) => getComputedStyle(header).backgroundColor === 'rgb(31, 95, 168)');
    say(`run ${run}: styled ${styled}, tables filled ${filled.length} of ${tables.length}${texts.length ? ' (' + texts.join('; ') + ')' : ''}, ` +
        `failed requests ${failed.length}${failed.length ? ': ' + failed.join(' | ') : ''}`);
  }
} catch (error) {
  say(`error ${String(error).split('\n')[0]}`);
  if (page) say(`page text: ${(await page.textContent('body').catch(() => '')).replace(/\s+/g, ' ')}`);
} finally {
  await browser.close();
}
