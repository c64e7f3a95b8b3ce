// Shows the page of block rows (rows_page) in headless Chromium at 800 and 375 pixels
// wide, compares screenshots with the reviewed baselines and checks the geometry.
//   node rows_check.mjs PAGE.html BASELINE_DIR OUTPUT_DIR [--update]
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
    const geometry = await page.evaluate(() => {
      const box = (element) => {
        const r = element.getBoundingClientRect();
        return { left: r.left, right: r.right, width: r.width, height: r.height,
                 shown: getComputedStyle(element).display !== 'none' && r.height > 0 };
      };
      const rows = {};
      for (const row of document.querySelectorAll('table.row[data-type]')) {
        rows[row.getAttribute('data-type')] = box(row.querySelector('table.twelve'));
      }
      return { container: box(document.querySelector('table.container')), rows,
               viewport: document.documentElement.clientWidth };
    });
    if (width === 800) {
      check(geometry.container.width === 580, `${width}: container ${geometry.container.width} px wide, not 580`);
      check(geometry.rows.desktop.shown, `${width}: the desktop row is hidden`);
      check(!geometry.rows.mobile.shown, `${width}: the mobile row is shown`);
      check(geometry.rows.margins.width === 530, `${width}: the row with margins is ${geometry.rows.margins.width} px, not 530`);
    } else {
      check(geometry.container.right <= geometry.viewport && geometry.container.left >= 0,
            `${width}: container ${geometry.container.left}..${geometry.container.right} outside the viewport`);
      check(!geometry.rows.desktop.shown, `${width}: the desktop row is shown`);
      check(geometry.rows.mobile.shown, `${width}: the mobile row is hidden`);
      check(geometry.rows.plain.right <= geometry.viewport, `${width}: a row reaches beyond the viewport`);
    }
    const shot = PNG.sync.read(await page.screenshot({ fullPage: true }));
    const name = `rows-${width}.png`;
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
        fs.writeFileSync(path.join(outputDir, `diff-${width}.png`), PNG.sync.write(diff));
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
console.log('rows: screenshots and geometry as expected');
