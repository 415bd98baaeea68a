// The game finder end to end, on the served page over a real core: a followed high-school team's
// pages on the streaming network (its school page, its sport's tournament page and the event
// pages) are read through the core's public listing inspection from a loopback HTTPS site, and
// My Teams lists the games, with a watch button only where the event page confirms its live
// video. Screenshots at a desktop and a phone size go to the output.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chooseCategory, freshHome, outputDir, startCatalogBridge, startHtmlSite, useBrowser } from './support.mjs';

const NETWORK = 'nfhs-network.example';
const DAY = 86_400_000;
const source = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url' };
const channels = [{ id: 'c-0', sourceId: 's', name: 'Bravo Sports', category: 'Sports', urls: ['https://example.test/0.m3u8'] }];
const team = {
  id: 'pekin-high-school-boys-basketball', name: 'Pekin Dragons', sport: 'Boys Basketball', location: 'Pekin, IL',
  level: 'High school', league: 'Mid-Illini Conference',
};
const preferences = {
  schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 360, muted: true, sources: [source], favoriteTeams: [team],
};
const shots = join(outputDir, 'gamefinder');

// Whole minutes a few days ahead, so that every game lies in the finder's window.
const at = (days) => new Date(Math.floor((Date.now() + days * DAY) / 60_000) * 60_000).toISOString().replace('.000Z', 'Z');
const starts = { confirmed: at(2), unconfirmed: at(3), tournament: at(4) };

const card = (label, sport, start, href) =>
  `<a class="event-card" href="${href}" aria-label="${label}"><span>${sport}</span><time datetime="${start}">soon</time></a>`;

function eventPage(path, away, home, start, watchable) {
  const address = `https://${NETWORK}${path}`;
  const graph = [{ '@type': 'SportsEvent', awayTeam: { name: away }, homeTeam: { name: home }, startDate: start, url: address }];
  if (watchable) {
    graph.push({
      '@type': 'VideoObject', publication: { '@type': 'BroadcastEvent', isLiveBroadcast: true, startDate: start },
      potentialAction: { '@type': 'WatchAction', target: { '@type': 'EntryPoint', urlTemplate: address } },
    });
  }
  return `<!doctype html><title>${away} at ${home}</title><script type="application/ld+json" id="ld-event-detail">${JSON.stringify({ '@graph': graph })}</script>`;
}

const PAGES = {
  '/schools/pekin-community-high-school-pekin-il': '<!doctype html><meta property="og:title" content="Pekin Community High School"><title>Pekin</title>' +
    card('Dunlap at Pekin Community', 'Boys Varsity Basketball', starts.confirmed, '/events/gam1') +
    card('Pekin Community vs Morton', 'Girls Varsity Basketball', starts.confirmed, '/events/gam9') +
    card('Pekin Community vs Metamora', 'Boys Varsity Basketball', starts.unconfirmed, '/events/gam2'),
  '/events/gam1': eventPage('/events/gam1', 'Dunlap', 'Pekin Community', starts.confirmed, true),
  '/events/gam2': eventPage('/events/gam2', 'Metamora', 'Pekin Community', starts.unconfirmed, false),
  '/tournaments/ihsa/boys-basketball': '<!doctype html><title>IHSA</title><a href="/events/gam3">Pekin Community vs Washington</a>' +
    '<a href="/events/gam5">Morton vs Canton</a>',
  '/events/gam3': eventPage('/events/gam3', 'Washington', 'Pekin Community', starts.tournament, true),
};

const startNetworkSite = () => startHtmlSite(NETWORK, PAGES);

describe('the game finder on the streaming network', () => {
  const shared = useBrowser();
  const running = {};
  before(async () => {
    mkdirSync(shots, { recursive: true });
    running.site = await startNetworkSite();
    const session = freshHome();
    Object.assign(session.env, { VYT_TEST_PUBLIC_LISTING_PORT: running.site.port, VYT_TEST_PUBLIC_LISTING_CA: running.site.ca });
    running.bridge = await startCatalogBridge(shared.browser, {
      catalog: { schemaVersion: 1, sources: [source], channels }, preferences, requestId: 'gamefinder-seed', session,
    });
  });
  after(async () => {
    await running.bridge?.stop();
    running.site?.close();
  });

  it('lists a followed school\'s games in My Teams, watchable where the event page confirms it', async () => {
      const page = await (await shared.browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
      await page.goto(running.bridge.address);
      await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
      await page.waitForFunction(() => document.getElementById('channel-list')?.dataset.catalogState === 'ready', null, { timeout: 60_000 });
      await chooseCategory(page, 'sports');
      await page.waitForSelector('#teams-open:not([hidden])');
      await page.click('#teams-open');
      await page.waitForFunction(() => /^3 games found\./.test(document.querySelector('#my-teams-results > .game-search-status')?.textContent ?? ''),
        null, { timeout: 30_000 });
      const cards = await page.locator('#my-teams-results .teams-game').evaluateAll((games) => games.map((game) => ({
        title: game.querySelector('p')?.textContent,
        sources: [...game.querySelectorAll('p.teams-row-detail')].slice(1).map((line) => line.textContent),
        watch: game.querySelector('button')?.textContent ?? null,
      })));
      assert.deepEqual(cards, [
        { title: 'Dunlap at Pekin Community', sources: ['NFHS Network'], watch: 'Open game in Web Viewer' },
        { title: 'Pekin Community vs Metamora', sources: ['NFHS Network'], watch: null },
        { title: 'Washington at Pekin Community', sources: ['NFHS Network'], watch: 'Open game in Web Viewer' },
      ]);
      for (const path of ['/events/gam1', '/events/gam2', '/events/gam3']) assert.ok(running.site.asked.includes(`${NETWORK}${path}`), path);
      assert.ok(!running.site.asked.includes(`${NETWORK}/events/gam5`));
      assert.ok(!running.site.asked.includes(`${NETWORK}/events/gam9`));
      await page.screenshot({ path: join(shots, 'my-teams-1280x800.png') });
      // The same results in a phone-sized window.
      await page.setViewportSize({ width: 360, height: 480 });
      await page.locator('#my-teams-results').scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shots, 'my-teams-360x480.png') });
      await page.context().close();
  });
});
