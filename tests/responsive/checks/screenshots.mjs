// A screenshot against its reviewed baseline: written into the pages folder, copied over
// the baseline with --update, else compared (pixelmatch, threshold 0.2, at most 0.5 % of
// the pixels may differ; the difference picture is written beside it). Gives the failure
// text, or null.
import fs from 'fs';
import path from 'path';

export function compareWithBaseline({ PNG, pixelmatch, png, pagesDir, baselineDir, name, update }) {
  const shot = PNG.sync.read(png);
  fs.writeFileSync(path.join(pagesDir, name), PNG.sync.write(shot));
  const baselinePath = path.join(baselineDir, name);
  if (update) {
    fs.copyFileSync(path.join(pagesDir, name), baselinePath);
    return null;
  }
  const baseline = PNG.sync.read(fs.readFileSync(baselinePath));
  if (baseline.width !== shot.width || baseline.height !== shot.height) {
    return `screenshot ${shot.width}x${shot.height}, baseline ${baseline.width}x${baseline.height}`;
  }
  const diff = new PNG({ width: shot.width, height: shot.height });
  const different = pixelmatch(baseline.data, shot.data, diff.data, shot.width, shot.height, { threshold: 0.2 });
  fs.writeFileSync(path.join(pagesDir, `diff-${name}`), PNG.sync.write(diff));
  return different <= shot.width * shot.height * 0.005 ? null : `${different} pixels differ from the baseline`;
}
