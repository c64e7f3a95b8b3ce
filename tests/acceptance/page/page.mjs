// Drives headless Chromium through the operator's page of a running server and prints
// what it saw, one fact a line, for page_test.cpp to compare:
//   node page.mjs PORT PASSWORD READY-FILE MARKUP SCREENSHOT
// Once the page follows the send log it creates READY-FILE, and the test publishes a
// message; MARKUP is the name of a pool the test stored, which the page must show as
// text. The screenshot of the page is written to SCREENSHOT. Every wait is bounded.
import { createRequire } from 'module';
import fs from 'fs';
import path from 'path';

const require = createRequire(process.env.NODE_PATH ? path.join(process.env.NODE_PATH, 'x') : import.meta.url);
const { chromium } = require('playwright-core');
const { PNG } = require('pngjs');

const [port, password, readyFile, markup, screenshot] = process.argv.slice(2);
const origin = `http://127.0.0.1:${port}`;
const say = (line) => console.log(line);

// the texts of the cells of a table's body rows, one array a row
const rowsOf = (page, id) =>
  page.$$eval(`#${id} tbody tr`, (rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
// waits until a row of the table holds the text in some cell (or, with gone, none does)
const waitRow = (page, id, wanted, gone = false) =>
  page.waitForFunction(([id, wanted, gone]) => {
    const rows = [...document.querySelectorAll(`#${id} tbody tr`)];
    const found = rows.some((row) => [...row.cells].some((cell) => cell.textContent === wanted));
    return gone ? !found && rows.length > 0 : found;
  }, [id, wanted, gone]);

let page;
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu'],
  timeout: 60000,
});
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 1600 } });
  context.setDefaultTimeout(30000);
  page = await context.newPage();
  const problems = [];
  let dialogs = 0;
  // the one refusal the script provokes (the wrong password) is not a fault of the page
  const refusal = (message) => message.location().url === `${origin}/login` && message.text().includes('401');
  page.on('console', (message) => {
    if (message.type() === 'error' && !refusal(message)) problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('dialog', (dialog) => { ++dialogs; dialog.dismiss(); });
  // the page fetches nothing from elsewhere (its sockets go to its own host too)
  const outside = [];
  page.on('request', (sent) => {
    if (!sent.url().startsWith(`${origin}/`) && !sent.url().startsWith('data:')) outside.push(sent.url());
  });
  page.on('websocket', (socket) => {
    if (!socket.url().startsWith(`ws://127.0.0.1:${port}/`)) outside.push(socket.url());
  });

  say(`page ${(await page.goto(`${origin}/`)).status()} ${await page.title()}`);
  await page.waitForSelector('#logon', { state: 'visible' });
  say(`logon form ${await page.isVisible('#logon-form')} main ${await page.isVisible('#main')}`);
  // a wrong password is refused and said so
  await page.fill('#password', 'wrong');
  await page.click('#logon-submit');
  await page.waitForFunction(() => document.getElementById('logon-message').textContent !== 'checking');
  say(`wrong password: ${await page.textContent('#logon-message')}`);

  await page.fill('#password', password);
  await page.click('#logon-submit');
  await page.waitForSelector('#main', { state: 'visible' });
  say(`logged on: ${await page.textContent('#user')}`);
  await page.waitForFunction(() => document.getElementById('log-state').textContent === 'open');
  await page.waitForFunction(() => document.getElementById('monitor-state').textContent === 'watching');
  say(`monitor ${await page.textContent('#monitor-state')}, send log ${await page.textContent('#log-state')}`);

  // a delivered message appears in the send log's live stream
  fs.writeFileSync(readyFile, 'ready\n');
  await page.waitForFunction(() => document.querySelector('#log tbody tr'), null, { timeout: 90000 });
  await waitRow(page, 'log', 'page@a1.test');
  const attempt = (await rowsOf(page, 'log')).find((cells) => cells.includes('page@a1.test'));
  say(`send log: result ${attempt[1]}, envelope ${attempt[3]}, recipient ${attempt[4]}, code ${attempt[7]}`);
  say(`send log state ${await page.textContent('#log-state')}`);
  // the figures move with the delivery: the last minute's count holds it
  const figure = (id, name) => page.$$eval(`#${id} th`, (cells, name) => {
    const found = cells.find((cell) => cell.textContent === name);
    return found ? found.nextElementSibling.textContent : 'missing';
  }, name);
  await page.waitForFunction(() => [...document.querySelectorAll('#minute-figures th')]
    .some((cell) => cell.textContent === 'deliveries' && cell.nextElementSibling.textContent !== '0'), null,
    { timeout: 15000 }).catch(() => {});
  say(`last minute: deliveries ${await figure('minute-figures', 'deliveries')}, ` +
      `attempts ${await figure('minute-figures', 'attempts')}`);
  // this server heads the cluster table, though the server lists only the others
  say(`cluster: ${JSON.stringify(await rowsOf(page, 'cluster'))}`);

  // the pool named and described with markup: text in the table, no element made of it
  await waitRow(page, 'pools', markup);
  const pools = await rowsOf(page, 'pools');
  say(`pool as text ${pools.some((cells) => cells[1] === markup)}, ` +
      `description as text ${pools.some((cells) => cells[2] === 'a <b>bold</b> description')}, ` +
      `bold elements ${(await page.$$('#pools b')).length}`);
  say(`images ${(await page.$$('img')).length}, dialogs ${dialogs}`);

  // a pause added through the form, listed, then lifted
  await page.fill('#pause-to', 'a2.test');
  await page.fill('#pause-tag', 'page');
  await page.click('#pause-submit');
  await waitRow(page, 'paused', 'a2.test');
  say(`paused: ${JSON.stringify((await rowsOf(page, 'paused')).find((cells) => cells.includes('a2.test')))}`);
  say(`message: ${await page.textContent('#message')}`);
  // the monitor tells the pause in words (and no JSON)
  const told = (words) => page.waitForFunction((words) =>
    [...document.querySelectorAll('#events li')].some((line) => line.textContent.includes(words)), words)
    .then(() => page.$$eval('#events li', (lines, words) =>
      lines.find((line) => line.textContent.includes(words)).textContent, words))
    .catch(() => `nothing that says "${words}"`);
  say(`event: ${await told('is paused')}`);
  await page.click('#paused tbody tr:has(td:text-is("a2.test")) button:text("Lift")');
  await waitRow(page, 'paused', 'a2.test', true);
  say(`after lifting: ${JSON.stringify(await rowsOf(page, 'paused'))}`);
  say(`event: ${await told('goes on')}`);
  say(`events with braces ${(await page.$$eval('#events li', (lines) => lines.filter((line) => /[{}]/.test(line.textContent)).length))}`);

  // a suppression added and removed
  await page.fill('#suppression-value', 'blocked@a3.test');
  await page.fill('#suppression-description', 'asked to be left out');
  await page.click('#suppression-submit');
  await waitRow(page, 'suppressions', 'blocked@a3.test');
  say(`suppressed: ${JSON.stringify((await rowsOf(page, 'suppressions'))[0])}`);
  await page.click('#suppressions tbody tr:has(td:text-is("blocked@a3.test")) button:text("Remove")');
  await waitRow(page, 'suppressions', 'blocked@a3.test', true);
  say(`after removing: ${JSON.stringify(await rowsOf(page, 'suppressions'))}`);

  // the page as the operator sees it: not blank
  await page.screenshot({ path: screenshot, fullPage: true });
  const image = PNG.sync.read(fs.readFileSync(screenshot));
  const colours = new Set();
  let inked = 0;
  for (let at = 0; at < image.data.length; at += 4) {
    const [r, g, b] = image.data.subarray(at, at + 3);
    colours.add((r << 16) | (g << 8) | b);
    if (r + g + b < 600) ++inked;
  }
  say(`screenshot colours ${colours.size > 20 ? 'many' : colours.size}, inked ${inked > image.width * image.height / 100}`);

  await page.click('#logout');
  await page.waitForSelector('#logon', { state: 'visible' });
  say(`logged off: ${await page.textContent('#logon-message')}, main ${await page.isVisible('#main')}`);
  say(`loggedon ${await page.evaluate(async () => (await fetch('/loggedon')).text())}`);
  say(`images ${(await page.$$('img')).length}, dialogs ${dialogs}`);
  say(`outside requests ${outside.length}${outside.length ? ': ' + outside.join(' ') : ''}`);
  say(`console errors ${problems.length}${problems.length ? ': ' + problems.join(' | ') : ''}`);
} catch (error) {
  say(`error ${String(error).split('\n')[0]}`);
  // what the page showed, for the failure message
  if (page) say(`page text: ${(await page.textContent('body').catch(() => '')).replace(/\s+/g, ' ')}`);
} finally {
  await browser.close();
}
