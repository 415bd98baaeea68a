// Online source discovery in the browser preview: the built page from a loopback server, with the
// source directories configured in local storage. The code-hosting service's API is answered by
// the test inside the browser (routed requests never leave this machine). The online search keeps
// the https playlists and guides a directory publishes as reviewed providers; when every directory
// is rate-limited the inline panel says until when and offers Rescan; Stop ends it without a change.
// (The online search button is not shown in the page yet; the test presses it from script.)
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, outputDir, serveDist, storedRecords } from './support.mjs';

const API = 'https://api.codehost.test';
const WEB = 'https://codehost.test';
const SHA = 'c'.repeat(40);
const README = [
  '# Public lists',
  '- [News](https://streams.test/lists/news.m3u)',
  '- Old: http://streams.test/lists/plain.m3u',
  '- Signed: https://streams.test/lists/signed.m3u?token=1',
  '- Guide: <https://guides.test/all.xml.gz>.',
].join('\n');
// A reset far enough ahead that the panel names its time.
const RESET = String(Math.floor(Date.now() / 1000) + 3 * 3600);

const json = (body, status = 200, headers = {}) => ({
  status, contentType: 'application/json', body: JSON.stringify(body),
  headers: { 'access-control-allow-origin': '*', 'access-control-expose-headers': 'x-ratelimit-remaining, x-ratelimit-reset', ...headers },
});
const contents = (name, text) => json({
  type: 'file', name, path: name, encoding: 'base64', sha: SHA, size: Buffer.byteLength(text),
  content: Buffer.from(text).toString('base64').replace(/(.{60})/g, '$1\n'),
  url: `${API}/repos/lists/tv/contents/${name}?ref=main`,
});

// The service's answers: directory 11 is a public repository with a README, 12 is rate-limited.
function answer(url) {
  switch (url) {
    case `${API}/repositories/11`:
      return json({ id: 11, owner: { login: 'lists' }, name: 'tv', full_name: 'lists/tv', default_branch: 'main',
        html_url: `${WEB}/lists/tv`, private: false });
    case `${API}/repos/lists/tv/contents/README.md?ref=main`:
      return contents('README.md', README);
    case `${API}/repositories/12`:
      return json({ message: 'API rate limit exceeded' }, 403, { 'x-ratelimit-remaining': '0', 'x-ratelimit-reset': RESET });
    default:
      return json({ message: 'Not Found' }, 404);
  }
}

async function noProvidersSaved(page) {
  const preferences = (await storedRecords(page)).preferences;
  assert.equal(preferences === undefined || !preferences.includes('reviewedChannelProviders'), true, preferences);
}

describe('online source discovery in the browser preview', () => {
  let server;
  let browser;
  before(async () => {
    server = await serveDist();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    server?.close();
  });

  async function configuredPage(directories, viewport = { width: 1280, height: 800 }) {
    const page = await (await browser.newContext({ viewport })).newPage();
    const asked = [];
    let hold;
    const held = new Promise((resolve) => (hold = resolve));
    await page.route(`${API}/**`, async (route) => {
      const url = route.request().url();
      asked.push(url);
      // The README waits until the test saw the running discovery.
      if (url.includes('/README.md')) await held;
      await route.fulfill(answer(url));
    });
    await page.addInitScript(([api, web, list]) => {
      localStorage.setItem('zorvex.sourceDirectoryApiOrigin', api);
      localStorage.setItem('zorvex.sourceDirectoryWebOrigin', web);
      localStorage.setItem('zorvex.sourceDirectoryRawOrigin', 'https://raw.codehost.test');
      localStorage.setItem('zorvex.sourceDirectories', list);
    }, [API, WEB, directories]);
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    return { page, asked, release: () => hold() };
  }

  const searchOnline = (page, text) => page.evaluate((query) => {
    document.getElementById('search').value = query;
    document.getElementById('search-programs').click();
  }, text);

  it('keeps the published https playlists and guides as reviewed providers', async () => {
    const { page, asked, release } = await configuredPage('11,12');
    await searchOnline(page, '  news  ');
    await page.waitForSelector('#inline-source-scan:not([hidden])');
    assert.equal(await page.textContent('#inline-scan-status'), 'Finding “news” online…');
    assert.equal(await page.isVisible('#inline-scan-stop'), true);
    await page.screenshot({ path: join(outputDir, 'directory-running-1280x800.png') });
    release();
    let stored;
    for (const deadline = Date.now() + 30_000; ; await page.waitForTimeout(250)) {
      stored = (await storedRecords(page)).preferences;
      if (typeof stored === 'string' && stored.includes('reviewedChannelProviders')) break;
      assert.ok(Date.now() < deadline, `no providers saved: ${await page.textContent('#inline-scan-status')} ${JSON.stringify(stored)}`);
    }
    const preferences = JSON.parse(stored);
    assert.deepEqual(preferences.reviewedChannelProviders.map(({ name, location, provenance, allowHttp }) => ({ name, location, provenance, allowHttp })), [
      { name: 'news.m3u', location: 'https://streams.test/lists/news.m3u', provenance: `${WEB}/lists/tv/blob/main/README.md`, allowHttp: true },
    ]);
    assert.deepEqual(preferences.reviewedGuideProviders.map(({ name, location }) => ({ name, location })), [
      { name: 'all.xml.gz', location: 'https://guides.test/all.xml.gz' },
    ]);
    assert.deepEqual(asked, [
      `${API}/repositories/11`,
      `${API}/repos/lists/tv/contents/README.md?ref=main`,
      `${API}/repos/lists/tv/contents/epglist.txt?ref=main`,
      `${API}/repositories/12`,
    ]);
    await page.context().close();
  });

  it('stops with Stop and keeps the settings as they were', async () => {
    const { page, release } = await configuredPage('11');
    await searchOnline(page, '');
    await page.waitForSelector('#inline-scan-stop:not([hidden])');
    assert.equal(await page.textContent('#inline-scan-status'), 'Finding public channel sources online…');
    await page.click('#inline-scan-stop');
    await page.waitForFunction(() => document.getElementById('inline-scan-status').textContent ===
      'Online discovery stopped. Your saved channels are retained.', null, { timeout: 30_000 });
    assert.equal(await page.isVisible('#inline-scan-rescan'), true);
    release();
    await page.waitForTimeout(500);
    await noProvidersSaved(page);
    await page.context().close();
  });

  for (const viewport of [{ width: 1280, height: 800 }, { width: 360, height: 480 }]) {
    it(`says until when the lists are rate-limited at ${viewport.width}x${viewport.height}`, async () => {
      const { page } = await configuredPage('12', viewport);
      await searchOnline(page, '');
      await page.waitForFunction(() => document.getElementById('inline-scan-status').textContent.startsWith('Public source lists'),
        null, { timeout: 30_000 });
      assert.match(await page.textContent('#inline-scan-status'),
        /^Public source lists are temporarily rate-limited until \d{1,2}:\d{2}\. Your saved channels are retained\. Try Rescan after that time\.$/);
      assert.equal(await page.isVisible('#inline-scan-rescan'), true);
      assert.equal(await page.isVisible('#inline-scan-stop'), false);
      await page.screenshot({ path: join(outputDir, `directory-rate-limited-${viewport.width}x${viewport.height}.png`) });
      await noProvidersSaved(page);
      await page.context().close();
    });
  }
});
