#!/usr/bin/python3
"""Independent checks of the responsive HTML and CSS code on tests/fixtures/css.

  check.py BUILD_DIR [--juice NODE_MODULES] [--chromium]

tree     element nesting of the HTML5 tree against html5lib (parseFragment in a div)
match    selector matching and specificity against cssselect2 + tinycss2
inline   inlined styles against juice (when --juice names its node_modules folder)
chromium the DOM of a fixture and of its write-back with one added attribute, both as
         headless Chromium builds them, differ only in that attribute (--chromium)

Fixtures named diff-*.html show the intended differences: their elements marked
data-expect-diff must differ from the reference tool (and say why), all others agree:
  ids lower-cased; "*" never inlined; "[x]" fails on an empty value; "~" read as the
  descendant combinator; only six structural pseudo-classes; first/last/only-child count
  text siblings; a weaker partial padding/margin is dropped under a shorthand and an
  element.s own padding/margin removes the partials; class names compared without regard
  to case; styles written without blanks.
Exit status 0 when everything agrees outside those differences.
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

import cssselect2
import html5lib
import tinycss2

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
FIXTURES = sorted(glob.glob(os.path.join(ROOT, 'tests/fixtures/css/*.html')))
failures = []
intended = []


def run(tool, *args):
    return subprocess.run([tool, *args], check=True, capture_output=True, timeout=60).stdout.decode('utf-8', 'replace')


def local(tag):
    return tag.split('}', 1)[-1].lower() if isinstance(tag, str) else None


def walk(element, depth=0):
    for child in element:
        name = local(child.tag)
        if name is None:
            continue
        yield depth, name, child
        yield from walk(child, depth + 1)


def check_tree(tool, path):
    text = open(path, 'rb').read().decode('utf-8', 'replace')
    ours = [tuple(line.split(' ', 1)) for line in run(tool, 'tree', path).splitlines()]
    ours = [(int(d), n) for d, n in ours]
    fragment = html5lib.parseFragment(text, container='div', treebuilder='etree', namespaceHTMLElements=False)
    theirs = [(d, n) for d, n, _ in walk(fragment)]
    if ours != theirs:
        failures.append('tree %s: ours %s / html5lib %s' % (os.path.basename(path), ours[:60], theirs[:60]))


def document(path):
    text = open(path, 'rb').read().decode('utf-8')
    root = html5lib.parse(text, treebuilder='etree', namespaceHTMLElements=False)
    keyed = {e.get('data-k'): e for _, _, e in walk(root) if e.get('data-k')}
    css = ''.join(e.text or '' for _, n, e in walk(root) if n == 'style')
    return root, keyed, css


def expected_diff(keyed, keys):
    return all(keyed[k].get('data-expect-diff') for k in keys if k in keyed)


def check_match(tool, path, differing):
    name = os.path.basename(path)
    root, keyed, css = document(path)
    wrapper = cssselect2.ElementWrapper.from_html_root(root)
    elements = [w for w in wrapper.iter_subtree() if w.etree_element.get('data-k')]
    rules = [r for r in tinycss2.parse_stylesheet(css, skip_comments=True, skip_whitespace=True) if r.type == 'qualified-rule']
    ours = {}
    for line in run(tool, 'match', path).splitlines():
        index, selector, specificity, keys = line.split('\t')
        ours.setdefault(int(index), []).append((selector, int(specificity), set(filter(None, keys.split(',')))))
    for index, rule in enumerate(rules):
        try:
            compiled = cssselect2.compile_selector_list(rule.prelude)
        except cssselect2.SelectorError as error:
            intended.append('match %s rule %d: cssselect2 cannot compile it (%s)' % (name, index, error))
            continue
        mine = ours.get(index, [])
        if len(mine) != len(compiled):
            failures.append('match %s rule %d: %d selectors / cssselect2 %d' % (name, index, len(mine), len(compiled)))
            continue
        for (selector, specificity, keys), theirs in zip(mine, compiled):
            a, b, c = theirs.specificity
            their_keys = {w.etree_element.get('data-k') for w in elements if theirs.test(w)}
            weight = a * 65536 + b * 256 + c
            if weight != specificity:
                failures.append('specificity %s %r: %d / cssselect2 %d' % (name, selector, specificity, weight))
            diff = keys ^ their_keys
            if diff:
                differing.update(diff)
                if expected_diff(keyed, diff):
                    intended.append('match %s %r on %s: %s' % (name, selector, sorted(diff), keyed[sorted(diff)[0]].get('data-expect-diff')))
                else:
                    failures.append('match %s %r: ours %s / cssselect2 %s' % (name, selector, sorted(keys), sorted(their_keys)))


def styles(text):
    result = {}
    for part in (text or '').split(';'):
        if ':' not in part:
            continue
        key, value = part.split(':', 1)
        value = re.sub(r'\s+', ' ', value.strip())
        value = re.sub(r'\s*!\s*important$', '!important', value)
        result[key.strip().lower()] = value
    return result


def check_inline(tool, path, juice, differing):
    name = os.path.basename(path)
    _, keyed, _ = document(path)
    ours = {}
    for line in run(tool, 'inline', path).splitlines():
        key, style = (line.split('\t', 1) + [''])[:2]
        ours[key] = styles(style)
    env = dict(os.environ, NODE_PATH=juice)
    out = subprocess.run(['node', os.path.join(ROOT, 'tests/responsive/checks/juice.js'), path], check=True,
                         capture_output=True, env=env, timeout=60).stdout.decode('utf-8')
    root = html5lib.parse(out, treebuilder='etree', namespaceHTMLElements=False)
    theirs = {e.get('data-k'): styles(e.get('style')) for _, _, e in walk(root) if e.get('data-k')}
    for key in sorted(set(ours) | set(theirs)):
        if ours.get(key) != theirs.get(key):
            differing.add(key)
            if expected_diff(keyed, [key]):
                intended.append('inline %s %s: %s (ours %s / juice %s)' % (name, key, keyed[key].get('data-expect-diff'), ours.get(key), theirs.get(key)))
            else:
                failures.append('inline %s %s: ours %s / juice %s' % (name, key, ours.get(key), theirs.get(key)))


def chromium_dom(path, profile):
    command = ['chromium', '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
               '--disable-background-networking', '--disable-component-update', '--disable-sync',
               '--user-data-dir=' + profile, '--host-resolver-rules=MAP * ~NOTFOUND',
               '--dump-dom', 'file://' + path]
    return subprocess.run(command, check=True, capture_output=True, timeout=90).stdout.decode('utf-8', 'replace')


def check_chromium(tool, path):
    name = os.path.basename(path)
    with tempfile.TemporaryDirectory() as scratch:
        changed = os.path.join(scratch, 'changed.html')
        original = os.path.join(scratch, 'original.html')
        tag = run(tool, 'mark', path, changed).strip()
        with open(path, 'rb') as src, open(original, 'wb') as dst:
            dst.write(src.read())
        before = chromium_dom(original, os.path.join(scratch, 'profile1'))
        after = chromium_dom(changed, os.path.join(scratch, 'profile2'))
        if after.count(' data-pv="1"') != 1:
            failures.append('chromium %s: the added attribute on <%s> is not in the DOM once' % (name, tag))
        elif after.replace(' data-pv="1"', '') != before:
            failures.append('chromium %s: DOMs differ beyond the change' % name)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = sys.argv[1]
    tool = os.path.join(build, 'tests/responsive/responsive_check')
    juice = sys.argv[sys.argv.index('--juice') + 1] if '--juice' in sys.argv else None
    for path in FIXTURES:
        differing = set()
        check_tree(tool, path)
        check_match(tool, path, differing)
        if juice:
            check_inline(tool, path, juice, differing)
        if '--chromium' in sys.argv:
            check_chromium(tool, path)
        if not juice:
            continue  # some differences only show in the inlined styles
        _, keyed, _ = document(path)
        for key, element in keyed.items():
            if element.get('data-expect-diff') and key not in differing:
                failures.append('%s %s: expected a difference (%s), found none' % (os.path.basename(path), key, element.get('data-expect-diff')))
    print('fixtures: %d' % len(FIXTURES))
    for line in intended:
        print('intended  ' + line)
    for line in failures:
        print('DIFF      ' + line)
    print('%d intended differences, %d unexpected' % (len(intended), len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
