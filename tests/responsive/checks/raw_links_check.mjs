// Shows each NAME.before.html and NAME.after.html of a folder in headless Chromium and
// checks that the two DOMs differ only in the hrefs of their links (also those inside
// comments), and that every http(s) link got the tracking parameters while
// every other href stayed as it was.
//   node raw_links_check.mjs FOLDER NAME...
import { createRequire } from 'module';
import path from 'path';

const require = createRequire(process.env.NODE_PATH ? path.join(process.env.NODE_PATH, 'x') : import.meta.url);
const { chromium } = require('playwright-core');

const [folder, ...names] = process.argv.slice(2);
const failures = [];
const check = (ok, text) => { if (!ok) failures.push(text); };

// the DOM as text with every href replaced by a marker, and the hrefs in document order
// (attribute order aside), with the HTML inside comments
function facts() {
  const hrefs = [];
  const mark = (value) => { hrefs.push(value); return 'HREF'; };
  const walk = (node) => {
    if (node.nodeType === Node.COMMENT_NODE) {
      // the HTML inside a comment (conditional comments hold markup) parsed as well
      const inner = document.createElement('template');
      inner.innerHTML = node.data;
      return '<!--' + [...inner.content.childNodes].map(walk).join('') + '-->';
    }
    if (node.nodeType === Node.TEXT_NODE) return node.data;
    if (node.nodeType !== Node.ELEMENT_NODE) return '';
    // a rewritten href moves to the end of its start tag: attributes compare by name
    const attributes = [...node.attributes].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))
      .map((a) => a.name + '=' + JSON.stringify(a.name === 'href' ? mark(a.value) : a.value)).join(' ');
    return '<' + node.localName + ' ' + attributes + '>' + [...node.childNodes].map(walk).join('') + '</>';
  };
  const dom = [...document.childNodes].map(walk).join('');
  return { dom, hrefs, mode: document.compatMode };
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu'],
  timeout: 60000,
});
try {
  const page = await browser.newPage();
  for (const name of names) {
    await page.goto('file://' + path.resolve(folder, name + '.before.html'));
    const before = await page.evaluate(facts);
    await page.goto('file://' + path.resolve(folder, name + '.after.html'));
    const after = await page.evaluate(facts);
    if (before.dom !== after.dom) {
      let i = 0;
      while (before.dom[i] === after.dom[i]) i++;
      failures.push(`${name}: the documents differ beyond their hrefs at\n  ${before.dom.slice(i - 60, i + 60)}\n  ${after.dom.slice(i - 60, i + 60)}`);
    }
    check(before.mode === after.mode, `${name}: ${before.mode} became ${after.mode}`);
    check(before.hrefs.length === after.hrefs.length, `${name}: ${before.hrefs.length} hrefs became ${after.hrefs.length}`);
    before.hrefs.forEach((href, i) => {
      const now = after.hrefs[i];
      // a comment without the closing marker of a condition keeps its text
      if (/^https?:/i.test(href) && !href.endsWith('/no')) {
        let url;
        try { url = new URL(now); } catch { url = null; }
        check(url && url.searchParams.get('utm_source') === 'mail' && url.searchParams.get('rid') === 'r 7',
              `${name}: ${href} became ${now}`);
      } else {
        check(now === href, `${name}: ${href} changed to ${now}`);
      }
    });
    if (name === 'raw_links') check(before.hrefs.some((h) => h.endsWith('/outlook')), 'raw_links: the link in the condition was not found');
  }
} finally {
  await browser.close();
}
if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`${names.length} documents: only the hrefs differ`);
