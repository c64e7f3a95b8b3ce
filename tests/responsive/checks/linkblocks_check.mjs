// Shows the pages of buttons, link blocks and headings (linkblocks_page) in headless
// Chromium at 800 and 375 pixels: every button keeps its inner spacing and stays inside
// the viewport, anchors carry their addresses, headings are headings; screenshots are
// compared with the reviewed baselines.
//   node linkblocks_check.mjs PAGES_DIR BASELINE_DIR [--update]
import { createRequire } from 'module';
import fs from 'fs';
import path from 'path';

const require = createRequire(process.env.NODE_PATH ? path.join(process.env.NODE_PATH, 'x') : import.meta.url);
const { chromium } = require('playwright-core');
const pixelmatch = require('pixelmatch').default || require('pixelmatch');
const { PNG } = require('pngjs');

const [pagesDir, baselineDir] = process.argv.slice(2);
const update = process.argv.includes('--update');
const failures = [];
const check = (ok, text) => { if (!ok) failures.push(text); };

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none', '--disable-lcd-text'],
  timeout: 60000,
});
try {
  for (const version of [15, 18, 21]) {
    for (const width of [800, 375]) {
      const where = `version ${version} at ${width}`;
      const context = await browser.newContext({ viewport: { width, height: 600 }, deviceScaleFactor: 1 });
      const page = await context.newPage();
      await page.goto('file://' + path.resolve(pagesDir, `linkblocks-${version}.html`));
      const facts = await page.evaluate(() => {
        const box = (element) => {
          const r = element.getBoundingClientRect();
          return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
        };
        const buttons = [...document.querySelectorAll('table[class*="button"] > tbody > tr > td, table[class*="button"] > tr > td')].map((cell) => {
          const style = getComputedStyle(cell);
          const label = cell.querySelector('a') || cell;
          return {
            box: box(cell), label: box(label), text: cell.textContent,
            padding: ['paddingTop', 'paddingBottom'].map((side) => parseFloat(style[side])),
            href: cell.querySelector('a') ? cell.querySelector('a').getAttribute('href') : null,
          };
        });
        const anchors = [...document.querySelectorAll('a')].map((a) => ({ href: a.getAttribute('href'), box: box(a) }));
        const headings = [...document.querySelectorAll('h1, h2, h3, h4, h5, h6')].map((h) => h.tagName + ':' + h.textContent);
        return { mode: document.compatMode, buttons, anchors, headings, viewport: document.documentElement.clientWidth };
      });
      check(facts.mode === 'CSS1Compat', `${where}: ${facts.mode}, not standards mode`);
      check(facts.buttons.length === 3, `${where}: ${facts.buttons.length} buttons`);
      for (const button of facts.buttons) {
        check(button.padding.every((p) => p > 0), `${where}: button "${button.text}" padding ${button.padding}`);
        check(button.box.left >= 0 && button.box.right <= facts.viewport,
              `${where}: button "${button.text}" at ${button.box.left}..${button.box.right}`);
        check(button.label.width > 0 && button.box.height > button.label.height - 1,
              `${where}: button "${button.text}" label outside its cell`);
      }
      check(facts.buttons.filter((b) => b.href).length === 2, `${where}: linked buttons ${facts.buttons.map((b) => b.href)}`);
      check(JSON.stringify(facts.headings) === '["H1:Spring offers","H3:Linked heading"]', `${where}: headings ${facts.headings}`);
      const hrefs = facts.anchors.map((a) => a.href);
      for (const href of ['http://example.com/h', 'http://example.com/story', 'http://example.com/u', 'http://example.com/w']) {
        check(hrefs.includes(href), `${where}: no anchor to ${href}`);
      }
      for (const anchor of facts.anchors) {
        check(anchor.box.left >= 0 && anchor.box.right <= facts.viewport, `${where}: anchor ${anchor.href} outside the viewport`);
      }

      const shot = PNG.sync.read(await page.screenshot({ fullPage: true }));
      const name = `linkblocks-${version}-${width}.png`;
      fs.writeFileSync(path.join(pagesDir, name), PNG.sync.write(shot));
      const baselinePath = path.join(baselineDir, name);
      if (update) {
        fs.copyFileSync(path.join(pagesDir, name), baselinePath);
      } else {
        const baseline = PNG.sync.read(fs.readFileSync(baselinePath));
        if (baseline.width !== shot.width || baseline.height !== shot.height) {
          failures.push(`${where}: screenshot ${shot.width}x${shot.height}, baseline ${baseline.width}x${baseline.height}`);
        } else {
          const diff = new PNG({ width: shot.width, height: shot.height });
          const different = pixelmatch(baseline.data, shot.data, diff.data, shot.width, shot.height, { threshold: 0.2 });
          fs.writeFileSync(path.join(pagesDir, `diff-${name}`), PNG.sync.write(diff));
          // small tolerance for anti-aliasing
          check(different <= shot.width * shot.height * 0.005, `${where}: ${different} pixels differ from the baseline`);
        }
      }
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
console.log('link blocks: buttons padded and inside the viewport, anchors and headings in place, screenshots as expected');
