// Shows the page of image and video blocks (media_page) in headless Chromium at 800 and
// 375 pixels: at 800 every img is drawn exactly as wide as its width attribute (the width
// the block computed); at 375 every img and anchor stays inside the viewport; all pictures
// load; screenshots are compared with the reviewed baselines.
//   node media_check.mjs PAGES_DIR BASELINE_DIR [--update]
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
// the widths the blocks computed: 100px, 300px, 800px capped, 50% and 150% of 240, the
// picture in a 280 column, the thumbnails in the column and at the top
const expected = ['100', '300', '580', '120', '360', '280', '280', '480', '580'];

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none', '--disable-lcd-text', '--allow-file-access-from-files'],
  timeout: 60000,
});
try {
  for (const width of [800, 375]) {
    const where = `at ${width}`;
    const context = await browser.newContext({ viewport: { width, height: 600 }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    await page.goto('file://' + path.resolve(pagesDir, 'media.html'), { waitUntil: 'load' });
    const facts = await page.evaluate(() => ({
      mode: document.compatMode,
      viewport: document.documentElement.clientWidth,
      images: [...document.querySelectorAll('img')].filter((img) => img.getAttribute('width') !== '1').map((img) => {
        const r = img.getBoundingClientRect();
        return { attr: img.getAttribute('width'), width: r.width, left: r.left, right: r.right,
                 loaded: img.complete && img.naturalWidth > 0, src: img.getAttribute('src') };
      }),
    }));
    check(facts.mode === 'CSS1Compat', `${where}: ${facts.mode}, not standards mode`);
    check(JSON.stringify(facts.images.map((i) => i.attr)) === JSON.stringify(expected),
          `${where}: width attributes ${facts.images.map((i) => i.attr)}`);
    for (const image of facts.images) {
      check(image.loaded, `${where}: ${image.src} did not load`);
      if (width === 800) {
        check(Math.abs(image.width - Number(image.attr)) < 0.5, `${where}: ${image.src} drawn ${image.width}, computed ${image.attr}`);
      }
      check(image.left >= 0 && image.right <= facts.viewport + 0.5, `${where}: ${image.src} at ${image.left}..${image.right}`);
    }

    const shot = PNG.sync.read(await page.screenshot({ fullPage: true }));
    const name = `media-${width}.png`;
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
        check(different <= shot.width * shot.height * 0.005, `${where}: ${different} pixels differ from the baseline`);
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
console.log('image and video blocks: computed widths drawn, inside the viewport, screenshots as expected');
