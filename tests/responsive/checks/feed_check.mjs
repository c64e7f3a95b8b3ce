// Shows the page of a feed (CDATA descriptions, "&" in the item links), fetched HTML and an
// imported list in headless Chromium: every item heading links to the landing page with
// its whole query, descriptions are HTML, and the fetched HTML's link works as well.
//   node feed_check.mjs PAGE BASE
import { createRequire } from 'module';
import path from 'path';

const require = createRequire(process.env.NODE_PATH ? path.join(process.env.NODE_PATH, 'x') : import.meta.url);
const { chromium } = require('playwright-core');

const [file, base] = process.argv.slice(2);
const failures = [];
const check = (ok, text) => { if (!ok) failures.push(text); };

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu'],
  timeout: 60000,
});
try {
  const page = await browser.newPage();
  await page.goto('file://' + path.resolve(file));
  const facts = await page.evaluate(() => ({
    headings: [...document.querySelectorAll('a > h2')].map((h) => ({ text: h.textContent, href: h.parentElement.href })),
    bodies: [...document.querySelectorAll('p')].filter((p) => p.querySelector('b')).map((p) => p.textContent),
    more: [...document.querySelectorAll('a')].filter((a) => a.textContent === 'more').map((a) => a.href),
    imported: [...document.querySelectorAll('p')].map((p) => p.textContent).filter((t) => t.startsWith('first')),
    pictures: [...document.querySelectorAll('img')].filter((i) => i.complete && i.naturalWidth > 0).length,
  }));
  check(facts.headings.length === 3, `3 item headings expected, got ${JSON.stringify(facts.headings)}`);
  facts.headings.forEach((h, i) => {
    check(h.text === `Story ${i + 1} & more`, `heading ${i + 1}: ${h.text}`);
  });
  check(JSON.stringify(facts.bodies) === JSON.stringify(['Body 1 & friends', 'Body 2 & friends', 'Body 3 & friends']),
    `descriptions: ${JSON.stringify(facts.bodies)}`);
  check(JSON.stringify(facts.imported) === JSON.stringify(['first Ann']), `imported: ${JSON.stringify(facts.imported)}`);
  // three item pictures and the two of the fetched HTML, all loaded
  check(facts.pictures === 5, `5 loaded pictures expected, got ${facts.pictures}`);

  // following each link reaches the landing page with the whole query
  const targets = facts.headings.map((h, i) => [h.href, `story=${i + 1}&from=feed`]);
  if (facts.more.length === 1) targets.push([facts.more[0], 'x=1&y=2']);
  else failures.push(`one "more" link expected, got ${facts.more.length}`);
  for (const [href, query] of targets) {
    check(href.startsWith(base + '/landing?'), `link ${href} does not go to the landing page`);
    await page.goto(href);
    const shown = await page.textContent('#query');
    check(shown === query, `${href}: the landing page saw "${shown}", expected "${query}"`);
  }
} finally {
  await browser.close();
}
if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log('feed page: links, descriptions and pictures as expected');
