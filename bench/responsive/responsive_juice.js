// Times juice on one HTML file: prints the mean nanoseconds per inlining of ITERATIONS runs.
//   node responsive_juice.js FILE ITERATIONS   (NODE_PATH names the folder that holds juice)
const fs = require('fs');
const juice = require('juice');
const html = fs.readFileSync(process.argv[2], 'utf8');
const iterations = parseInt(process.argv[3] || '50', 10);
const options = {applyWidthAttributes: false, applyHeightAttributes: false, applyAttributesTableElements: false,
                 preserveImportant: true, removeStyleTags: false};
for (let i = 0; i < 5; i++) juice(html, options);
const start = process.hrtime.bigint();
for (let i = 0; i < iterations; i++) juice(html, options);
const elapsed = process.hrtime.bigint() - start;
process.stdout.write(String(Number(elapsed) / iterations) + '\n');
