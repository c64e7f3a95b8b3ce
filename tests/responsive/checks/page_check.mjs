// Shows the fixture pages (short, long, mixed visibility) in headless Chromium at 800 and
// 375 pixels wide: standards mode, the container 580 px wide on the wide screen and
// inside the viewport on the narrow one, the rows each screen shows, and screenshots
// against the reviewed baselines (small tolerance for anti-aliasing).
//   node page_check.mjs FOLDER BASELINE_DIR [--update]
import { createRequire } from 'module';
import fs from 'fs';
import path from 'path';

const require = createRequire(process.env.NODE_PATH ? path.join(process.env.NODE_PATH, 'x') : import.meta.url);
const { chromium } = require('playwright-core');
const pixelmatch = require('pixelmatch').default || require('pixelmatch');
const { PNG } = require('pngjs');

const [folder, baselineDir] = process.argv.slice(2);
const update = process.argv.includes('--update');
const failures = [];
const check = (ok, text) => { if (!ok) failures.push(text); };

// the texts of the rows each screen shows
const shown = {
  short: { 800: ['Hello, a short page.'], 375: ['Hello, a short page.'] },
  mixed: { 800: ['Always shown', 'Shown to adults', 'Large screens only'],
           375: ['Always shown', 'Shown to adults', 'Small screens only'] },
};

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none', '--disable-lcd-text'],
  timeout: 60000,
});
try {
  for (const name of ['short', 'long', 'mixed']) {
    for (const width of [800, 375]) {
      const context = await browser.newContext({ viewport: { width, height: 600 }, deviceScaleFactor: 1 });
      const page = await context.newPage();
      await page.goto('file://' + path.resolve(folder, name + '.html'));
      const facts = await page.evaluate(() => {
        const r = document.querySelector('table.container').getBoundingClientRect();
        const rows = [...document.querySelectorAll('table.row')]
          .filter((row) => {
            const table = row.querySelector('table.twelve');
            return getComputedStyle(table).display !== 'none' && table.getBoundingClientRect().height > 0;
          })
          .map((row) => row.querySelector('table.twelve td').textContent.trim());
        const widest = Math.max(...[...document.querySelectorAll('table.row')].map((row) => row.getBoundingClientRect().right));
        return { mode: document.compatMode, left: r.left, right: r.right, width: r.width, rows, widest,
                 viewport: document.documentElement.clientWidth };
      });
      const where = `${name} at ${width}`;
      check(facts.mode === 'CSS1Compat', `${where}: ${facts.mode}, not standards mode`);
      if (width === 800) {
        check(facts.width === 580, `${where}: container ${facts.width} px wide, not 580`);
      } else {
        check(facts.left >= 0 && facts.right <= facts.viewport,
              `${where}: container ${facts.left}..${facts.right} outside the viewport`);
        check(facts.widest <= facts.viewport, `${where}: a row reaches ${facts.widest}, beyond the viewport`);
      }
      if (shown[name]) {
        check(JSON.stringify(facts.rows) === JSON.stringify(shown[name][width]),
              `${where}: rows ${JSON.stringify(facts.rows)}`);
      }
      check(!facts.rows.some((text) => text.startsWith('HIDDEN')), `${where}: a hidden block has a row`);

      const shot = PNG.sync.read(await page.screenshot({ fullPage: true }));
      const file = `page-${name}-${width}.png`;
      fs.writeFileSync(path.join(folder, file), PNG.sync.write(shot));
      const baselinePath = path.join(baselineDir, file);
      if (update) {
        fs.copyFileSync(path.join(folder, file), baselinePath);
      } else {
        const baseline = PNG.sync.read(fs.readFileSync(baselinePath));
        if (baseline.width !== shot.width || baseline.height !== shot.height) {
          failures.push(`${where}: screenshot ${shot.width}x${shot.height}, baseline ${baseline.width}x${baseline.height}`);
        } else {
          const diff = new PNG({ width: shot.width, height: shot.height });
          const different = pixelmatch(baseline.data, shot.data, diff.data, shot.width, shot.height, { threshold: 0.2 });
          fs.writeFileSync(path.join(folder, `diff-${name}-${width}.png`), PNG.sync.write(diff));
          check(different <= shot.width * shot.height * 0.005, `${where}: ${different} pixels differ from the baseline`);
        }
      }
      await context.close();
    }
  }
  // pages of older versions and other flags open in standards mode as well
  for (const file of fs.readdirSync(folder).filter((f) => f.startsWith('mode-') && f.endsWith('.html'))) {
    const page = await browser.newPage();
    await page.goto('file://' + path.resolve(folder, file));
    const mode = await page.evaluate(() => document.compatMode);
    check(mode === 'CSS1Compat', `${file}: ${mode}, not standards mode`);
    await page.close();
  }
} finally {
  await browser.close();
}
if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log('page: standards mode, geometry, rows and screenshots as expected');
