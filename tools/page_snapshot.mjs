// Captures what the page shows after start-up, so that two builds of the front end can be told
// apart when they should not differ: the DOM (whitespace runs and asset hashes normalised) and
// every element's computed style and box, at a desktop and a phone window size. The page is
// served by a real `zorvex --serve` over a small fixed catalog; its document and assets are
// taken from the dist/ folder given, so one program serves either build.
//
//   ZORVEX_BIN=build/src/lib/zorvex node tools/page_snapshot.mjs capture DIST OUT.json [SHOTS_DIR]
//   node tools/page_snapshot.mjs compare A.json B.json
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { extname, join, normalize, resolve } from 'node:path';

const VIEWPORTS = [{ width: 1280, height: 800 }, { width: 360, height: 480 }];
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

const source = { id: 's', name: 'Fixture', location: 'https://example.test/list.m3u', kind: 'url' };
const NAMES = [
  ['Alpha News', 'News', 'US'], ['Bravo Kids', 'Kids', 'UK'], ['Charlie Sports', 'Sports', 'FR'], ['Delta Music', 'Music', 'BR'],
  ['Echo Movies', 'Movies', 'US'], ['Foxtrot Food', 'Food', 'FR'], ['Golf Nature', 'Nature', 'CA'], ['Hotel Weather', 'News'],
];
const catalog = {
  schemaVersion: 1,
  sources: [source],
  channels: NAMES.map(([name, category, country], i) => ({
    id: `c-${i}`, sourceId: 's', name, category, urls: [`https://example.test/${i}.m3u8`], ...(country ? { geography: { country } } : {}),
  })),
};
const preferences = {
  schemaVersion: 1, favorites: ['c-3'], removedChannels: [], volume: 0.5, panelWidth: 360, muted: false, sources: [source],
};

// Shown one at a time over the started page, so their contents have boxes to compare too.
const DIALOGS = [
  'settings-dialog', 'event-history-dialog', 'playback-diagnostics-dialog', 'about-dialog', 'scan-dialog',
  'website-discovery-dialog', 'transfer-dialog', 'close-dialog',
];

/**
 * In the page: the normalised DOM and, per element in document order, its computed style and box;
 * with `id`, of that element only, a dialog shown as a modal for the while unless already `shown`.
 */
function snapshot({ id, shown = false } = {}) {
  const serialize = (node) => {
    if (node.nodeType === Node.TEXT_NODE) return node.textContent.replace(/\s+/g, ' ');
    if (node.nodeType === Node.COMMENT_NODE) return '';
    if (node.nodeType !== Node.ELEMENT_NODE) return '';
    const attributes = [...node.attributes].map((a) => ` ${a.name}="${a.value.replace(/-[A-Za-z0-9_-]{8}\.(js|css)$/, '.$1')}"`).join('');
    // The shell's template is the source the page was built from, not what it shows: the views
    // move its parts to files of their own, so only what was built from it is compared.
    if (node.id === 'shell-template') return '<template id="shell-template"></template>';
    const children = node.localName === 'template' ? node.content.childNodes : node.childNodes;
    return `<${node.localName}${attributes}>${[...children].map(serialize).join('')}</${node.localName}>`;
  };
  const path = (element) => {
    const steps = [];
    for (let at = element; at && at !== document.documentElement; at = at.parentElement) {
      steps.unshift(at.id ? `#${at.id}` : `${at.localName}:${[...at.parentElement.children].indexOf(at)}`);
      if (at.id) break;
    }
    return steps.join('>');
  };
  const styleOf = (element, pseudo) => {
    const style = getComputedStyle(element, pseudo);
    const values = {};
    for (let i = 0; i < style.length; i += 1) values[style[i]] = style.getPropertyValue(style[i]);
    return values;
  };
  const dialog = id ? document.getElementById(id) : null;
  if (dialog && !shown) dialog.showModal();
  const elements = {};
  for (const element of dialog ? [dialog, ...dialog.querySelectorAll('*')] : document.querySelectorAll('*')) {
    const box = element.getBoundingClientRect();
    const entry = { style: styleOf(element), box: [box.x, box.y, box.width, box.height].map((n) => Math.round(n * 100) / 100) };
    for (const pseudo of ['::before', '::after']) {
      if (getComputedStyle(element, pseudo).content !== 'none') entry[pseudo] = styleOf(element, pseudo);
    }
    let key = path(element);
    while (key in elements) key += '+';
    elements[key] = entry;
  }
  const dom = serialize(dialog ?? document.documentElement);
  if (dialog && !shown) dialog.close();
  return { dom, elements };
}

async function capture(dist, out, shots) {
  const { launchBrowser, startCatalogBridge } = await import('../tests/e2e/support.mjs');
  const root = resolve(dist);
  // A document the tool hands over counts as a public one, which may not open the program's
  // loopback socket unless the check is off.
  const browser = await launchBrowser(['--disable-features=LocalNetworkAccessChecks']);
  const bridge = await startCatalogBridge(browser, { catalog, preferences });
  const result = {};
  try {
    for (const viewport of VIEWPORTS) {
      const context = await browser.newContext({ viewport });
      const page = await context.newPage();
      await page.route('**/*', async (route) => {
        const url = new URL(route.request().url());
        if (url.origin !== bridge.origin) return route.continue();
        const local = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
        const file = normalize(join(root, local));
        if (url.pathname !== '/' && !url.pathname.startsWith('/assets/')) return route.continue();
        // The program's own reply keeps its headers (the content-security policy among them).
        const reply = url.pathname === '/' ? await route.fetch() : undefined;
        const headers = reply ? reply.headers() : {};
        for (const stale of ['content-length', 'content-encoding', 'etag']) delete headers[stale];
        let body = readFileSync(file);
        // As the program serves its own page: its shell script before the page's first script.
        if (reply) body = body.toString('utf8').replace('<script', '<script src="/__zorvex/shell.js"></script>\n    <script');
        return route.fulfill({
          status: 200, headers: { ...headers, 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }, body,
        });
      });
      page.on('pageerror', (error) => console.error('page error:', error.message));
      await page.goto(bridge.address);
      await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
      await page.waitForFunction(() => document.getElementById('channel-list')?.dataset.catalogState === 'ready', null, { timeout: 60_000 });
      await page.waitForFunction(() => document.querySelectorAll('#channel-rows > .channel-row').length > 0, null, { timeout: 60_000 });
      await page.evaluate(() => document.fonts.ready);
      await page.waitForTimeout(1500);
      const name = `${viewport.width}x${viewport.height}`;
      result[name] = await page.evaluate(snapshot);
      for (const id of DIALOGS) result[`${name} #${id}`] = await page.evaluate(snapshot, { id });
      // The location and sort panel, and on the phone the filters dialog it opens in.
      const phone = await page.isVisible('#phone-filter-button');
      if (phone) await page.click('#phone-filter-button');
      await page.click('#location-sort-button');
      await page.waitForSelector('.geography-panel:not([hidden])');
      await page.waitForTimeout(500);
      const around = phone ? 'phone-filter-dialog' : 'browser';
      result[`${name} #${around} with the location panel`] = await page.evaluate(snapshot, { id: around, shown: true });
      if (shots) {
        mkdirSync(shots, { recursive: true });
        await page.screenshot({ path: join(shots, `${name}.png`) });
      }
      await context.close();
    }
  } finally {
    await bridge.stop();
    await browser.close();
  }
  writeFileSync(out, JSON.stringify(result));
  console.log(`captured ${Object.keys(result).length} states, ${Object.values(result).reduce((n, v) => n + Object.keys(v.elements).length, 0)} elements, into ${out}`);
}

function compare(a, b) {
  const left = JSON.parse(readFileSync(a, 'utf8'));
  const right = JSON.parse(readFileSync(b, 'utf8'));
  let differences = 0;
  const say = (text) => {
    differences += 1;
    if (differences <= 40) console.log(text);
  };
  for (const size of new Set([...Object.keys(left), ...Object.keys(right)])) {
    const [x, y] = [left[size], right[size]];
    if (!x || !y) { say(`${size}: captured on one side only`); continue; }
    if (x.dom !== y.dom) {
      let at = 0;
      while (x.dom[at] === y.dom[at]) at += 1;
      say(`${size}: DOM differs at ${at}:\n  ${x.dom.slice(at - 80, at + 120)}\n  ${y.dom.slice(at - 80, at + 120)}`);
    }
    for (const key of new Set([...Object.keys(x.elements), ...Object.keys(y.elements)])) {
      const [p, q] = [x.elements[key], y.elements[key]];
      if (!p || !q) { say(`${size} ${key}: on one side only`); continue; }
      if (p.box.join() !== q.box.join()) say(`${size} ${key}: box ${p.box} / ${q.box}`);
      for (const part of ['style', '::before', '::after']) {
        const [s, t] = [p[part] ?? {}, q[part] ?? {}];
        for (const property of new Set([...Object.keys(s), ...Object.keys(t)])) {
          if (s[property] !== t[property]) say(`${size} ${key} ${part} ${property}: ${s[property]} / ${t[property]}`);
        }
      }
    }
  }
  const elements = Object.values(left).reduce((n, v) => n + Object.keys(v.elements).length, 0);
  console.log(differences === 0
    ? `identical: DOM, styles and boxes in ${Object.keys(left).length} states, ${elements} elements`
    : `${differences} differences`);
  process.exitCode = differences === 0 ? 0 : 1;
}

const [command, ...rest] = process.argv.slice(2);
if (command === 'capture' && rest.length >= 2) await capture(rest[0], rest[1], rest[2]);
else if (command === 'compare' && rest.length === 2) compare(rest[0], rest[1]);
else {
  console.error('usage: page_snapshot.mjs capture DIST OUT.json [SHOTS_DIR] | compare A.json B.json');
  process.exitCode = 2;
}
