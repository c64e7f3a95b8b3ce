// Shows the page of rows of columns (columns_page) in headless Chromium: at 800 pixels
// the columns of a row stand side by side with their grid widths, at 375 pixels they
// stack, each as wide as its row; separators and spacers keep inside the viewport.
// Screenshots are compared with the reviewed baselines.
//   node columns_check.mjs PAGE.html BASELINE_DIR OUTPUT_DIR [--update]
import { createRequire } from 'module';
import fs from 'fs';
import path from 'path';

const require = createRequire(process.env.NODE_PATH ? path.join(process.env.NODE_PATH, 'x') : import.meta.url);
const { chromium } = require('playwright-core');
const pixelmatch = require('pixelmatch').default || require('pixelmatch');
const { PNG } = require('pngjs');

const [page_, baselineDir, outputDir] = process.argv.slice(2);
const update = process.argv.includes('--update');
const failures = [];
const check = (ok, text) => { if (!ok) failures.push(text); };

// the grid width of every column by the number of columns in its row
const widths = { 1: 580, 2: 280, 3: 180, 4: 130, 12: 30 };

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none', '--disable-lcd-text'],
  timeout: 60000,
});
try {
  for (const width of [800, 375]) {
    const context = await browser.newContext({ viewport: { width, height: 600 }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    await page.goto('file://' + path.resolve(page_));
    const facts = await page.evaluate(() => {
      const box = (element) => {
        const r = element.getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
      };
      const rows = [];
      for (const row of document.querySelectorAll('table.row')) {
        const cells = [...row.querySelectorAll(':scope > tbody > tr > td.wrapper, :scope > tr > td.wrapper')];
        if (!cells.length) continue;
        rows.push({ row: box(row), columns: cells.map((cell) => box(cell.querySelector(':scope > table.columns, :scope > table.column'))) });
      }
      const others = [...document.querySelectorAll('table.fluid-separator, table.spacer')].map(box);
      return { mode: document.compatMode, rows, others, viewport: document.documentElement.clientWidth };
    });
    check(facts.mode === 'CSS1Compat', `${width}: ${facts.mode}, not standards mode`);
    check(JSON.stringify(facts.rows.map((r) => r.columns.length)) === '[1,2,3,4,12]',
          `${width}: rows of ${JSON.stringify(facts.rows.map((r) => r.columns.length))} columns`);
    check(facts.others.length === 4, `${width}: ${facts.others.length} separators and spacers`);
    for (const { row, columns } of facts.rows) {
      const where = `${width}: row of ${columns.length}`;
      if (width === 800) {
        const expected = widths[columns.length];
        check(columns.every((c) => c.width === expected), `${where}: widths ${columns.map((c) => c.width)}, not ${expected}`);
        check(columns.every((c) => c.top === columns[0].top), `${where}: columns not side by side`);
        check(columns.every((c, i) => i === 0 || c.left >= columns[i - 1].right), `${where}: columns overlap`);
      } else {
        check(columns.every((c) => Math.abs(c.width - row.width) <= 1), `${where}: widths ${columns.map((c) => c.width)}, row ${row.width}`);
        check(columns.every((c, i) => i === 0 || c.top >= columns[i - 1].bottom), `${where}: columns do not stack`);
        check(row.left >= 0 && row.right <= facts.viewport, `${where}: ${row.left}..${row.right} outside the viewport`);
      }
    }
    for (const other of facts.others) {
      check(other.left >= 0 && other.right <= facts.viewport, `${width}: a separator or spacer at ${other.left}..${other.right}`);
    }

    const shot = PNG.sync.read(await page.screenshot({ fullPage: true }));
    const name = `columns-${width}.png`;
    fs.mkdirSync(outputDir, { recursive: true });
    fs.writeFileSync(path.join(outputDir, name), PNG.sync.write(shot));
    const baselinePath = path.join(baselineDir, name);
    if (update) {
      fs.copyFileSync(path.join(outputDir, name), baselinePath);
    } else {
      const baseline = PNG.sync.read(fs.readFileSync(baselinePath));
      if (baseline.width !== shot.width || baseline.height !== shot.height) {
        failures.push(`${width}: screenshot ${shot.width}x${shot.height}, baseline ${baseline.width}x${baseline.height}`);
      } else {
        const diff = new PNG({ width: shot.width, height: shot.height });
        const different = pixelmatch(baseline.data, shot.data, diff.data, shot.width, shot.height, { threshold: 0.2 });
        fs.writeFileSync(path.join(outputDir, `diff-columns-${width}.png`), PNG.sync.write(diff));
        // small tolerance for anti-aliasing
        check(different <= shot.width * shot.height * 0.005, `${width}: ${different} pixels differ from the baseline`);
      }
    }
    await context.close();
  }
} finally {
  await browser.close();
}
if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log('columns: side by side at 800, stacked at 375, screenshots as expected');
