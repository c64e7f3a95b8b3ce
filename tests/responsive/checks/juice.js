// Inlines the style elements of one HTML file with juice and prints the result.
//   node juice.js FILE   (NODE_PATH names the node_modules folder that holds juice)
const fs = require('fs');
const juice = require('juice');
const html = fs.readFileSync(process.argv[2], 'utf8');
process.stdout.write(juice(html, {
  applyWidthAttributes: false,
  applyHeightAttributes: false,
  applyAttributesTableElements: false,
  preserveImportant: true,
  preserveMediaQueries: true,
  removeStyleTags: false,
  insertPreservedExtraCss: false,
  inlinePseudoElements: false,
}));
