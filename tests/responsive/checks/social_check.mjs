// Shows the pages of follow and share rows (social_page, versions 25 and 28) in headless
// Chromium at 800 and 375 pixels: every icon loads and is drawn as wide as its width
// attribute; the icons of a row lie side by side, rows break where the block computed;
// the centred row is centred in its block; at 375 every icon stays inside the viewport;
// screenshots are compared with the reviewed baselines.
//   node social_check.mjs PAGES_DIR BASELINE_DIR [--update]
import { createRequire } from 'module';
import path from 'path';
import { compareWithBaseline } from './screenshots.mjs';

const require = createRequire(process.env.NODE_PATH ? path.join(process.env.NODE_PATH, 'x') : import.meta.url);
const { chromium } = require('playwright-core');
const pixelmatch = require('pixelmatch').default || require('pixelmatch');
const { PNG } = require('pngjs');

const [pagesDir, baselineDir] = process.argv.slice(2);
const update = process.argv.includes('--update');
const failures = [];
const check = (ok, text) => { if (!ok) failures.push(text); };
// icons per row of each table: five at the top, six centred, four shared, ten in a
// 280-pixel column (7 per row) and three shared in the other column
const expected = [[5], [6], [4], [7, 3], [3]];

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none', '--disable-lcd-text', '--allow-file-access-from-files'],
  timeout: 60000,
});
try {
  for (const version of [25, 28]) {
    for (const width of [800, 375]) {
      const where = `version ${version} at ${width}`;
      const context = await browser.newContext({ viewport: { width, height: 600 }, deviceScaleFactor: 1 });
      const page = await context.newPage();
      await page.goto('file://' + path.resolve(pagesDir, `social-${version}.html`), { waitUntil: 'load' });
      const facts = await page.evaluate(() => ({
        mode: document.compatMode,
        viewport: document.documentElement.clientWidth,
        tables: [...document.querySelectorAll('table.socialmedia')].map((table) => {
          const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, width: r.width }; };
          const rows = [...table.rows].slice(1).map((row) => [...row.cells].map((cell) => {
            const img = cell.querySelector('img');
            return { ...box(img), attr: img.getAttribute('width'), loaded: img.complete && img.naturalWidth > 0, src: img.getAttribute('src') };
          }));
          return { align: table.getAttribute('align'), box: box(table), cell: box(table.parentElement), rows };
        }),
      }));
      check(facts.mode === 'CSS1Compat', `${where}: ${facts.mode}, not standards mode`);
      check(JSON.stringify(facts.tables.map((t) => t.rows.map((r) => r.length))) === JSON.stringify(expected),
            `${where}: icons per row ${JSON.stringify(facts.tables.map((t) => t.rows.map((r) => r.length)))}`);
      facts.tables.forEach((table, n) => {
        const what = `${where}, table ${n + 1}`;
        for (const row of table.rows) {
          row.forEach((img, i) => {
            check(img.loaded, `${what}: ${img.src} did not load`);
            check(Math.abs(img.width - Number(img.attr)) < 0.5, `${what}: ${img.src} drawn ${img.width}, attribute ${img.attr}`);
            check(img.left >= 0 && img.right <= facts.viewport + 0.5, `${what}: ${img.src} at ${img.left}..${img.right}`);
            if (i > 0) {
              check(Math.abs(img.top - row[0].top) < 0.5 && img.left >= row[i - 1].right,
                    `${what}: ${img.src} not beside the icon before it`);
            }
          });
        }
        if (width === 800) {
          check(table.box.right <= table.cell.right + 0.5, `${what}: the row is wider than its block`);
          if (table.align === 'center') {
            const centre = (b) => b.left + b.width / 2;
            check(Math.abs(centre(table.box) - centre(table.cell)) < 1.5, `${what}: not centred`);
          }
        }
      });

      const failure = compareWithBaseline({ PNG, pixelmatch, png: await page.screenshot({ fullPage: true }), pagesDir,
                                            baselineDir, name: `social-${version}-${width}.png`, update });
      check(failure === null, `${where}: ${failure}`);
      await context.close();
    }
  }
} finally {
  await browser.close();
}
if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log('follow and share rows: icons drawn in their rows, inside the viewport, screenshots as expected');
