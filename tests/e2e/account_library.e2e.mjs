// The personal side of a Paid TV library, as a user reaches it: an account of the loopback test
// provider is added through Settings; once its guide is downloaded the channel rows tell what
// airs now, a rerun says when it aired before and a replayed NFL game the day it was played (from
// a loopback stand-in of the league's game pages); the location panel counts the
// account's channels by country; a channel gets a category of the user's own, is removed and
// restored from Settings; a watched channel is in the account's History and the dock's star
// marks it a favourite; a retested channel plays itself; playback let go in the background plays
// again on Resume, through a new account session; Settings' "Update program guides
// automatically" box saves its value; and on a phone a channel or a film started brings the
// player forward.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { addAccountInSettings, pictureMoves, startPaidPage, stopPaidPage } from './account_support.mjs';
import { chooseCategory, outputDir, startHtmlSite, useBrowser } from './support.mjs';

const USER = 'library-user-K4';
const PASSWORD = 'library-pass-W9';
const STREAMS = 12;
// The fourth channel's programmes replay a game; the league's page of it says when it was played.
const REPLAY = 'NFL Replay: Week 5 2023 Green Bay Packers at Las Vegas Raiders';
const GAME_SITE = 'www.nfl.example';
const GAME_PATH = '/games/packers-at-raiders-2023-reg-5';
const PLAYED = 'Game played · Oct 9, 2023 (NFL schedule)';
const GAME_PAGE = `<!doctype html><html><head><title>Packers vs. Raiders 2023 REG 5 - Game Center</title>
<link rel="canonical" href="https://${GAME_SITE}${GAME_PATH}">
<script>
window.siteAnalytics = {"page":{"subsection":"gamecenter","game":{"gameState":"FINAL"}}};
</script></head><body><div class="matchup-banner"><time datetime="2023-10-10T00:15:00Z">Mon 10/09 8:15 PM</time></div></body></html>`;

/** The league's game pages over HTTPS on loopback: the one game above, "not found" for any other. */
const startGameSite = () => startHtmlSite(GAME_SITE, { [GAME_PATH]: GAME_PAGE });

describe('a Paid TV library\'s guide lines, countries, edits, history and background resume', () => {
  const shared = useBrowser();
  const running = {};
  // The account playback commands the page sends, in order.
  const commands = [];

  before(async () => {
    // The bridge's requests and frames name the command they carry.
    const note = (text) => {
      for (const name of ['start_iptv_playback', 'stop_iptv_playback']) if (text.includes(name)) commands.push(name);
    };
    running.games = await startGameSite();
    await startPaidPage(shared.browser, running, {
      user: USER, password: PASSWORD, streams: STREAMS, replayTitle: REPLAY,
      env: { VYT_TEST_PUBLIC_LISTING_PORT: running.games.port, VYT_TEST_PUBLIC_LISTING_CA: running.games.ca },
      watch: (page) => {
        page.on('request', (request) => note(`${request.url()} ${request.postData() ?? ''}`));
        page.on('websocket', (socket) => socket.on('framesent', ({ payload }) => note(typeof payload === 'string' ? payload : payload.toString('latin1'))));
      },
    });
    await running.page.evaluate((origin) => localStorage.setItem('zorvex.nflGameCenterOrigin', origin), `https://${GAME_SITE}`);
    mkdirSync(outputDir, { recursive: true });
  });
  after(async () => {
    await stopPaidPage(running);
    running.games?.close();
  });

  const shoot = (name) => running.page.screenshot({ path: join(outputDir, `account-library-${name}.png`) });
  const notice = (page, text) => page.waitForFunction((wanted) => document.getElementById('notice')?.textContent?.includes(wanted), text,
    { timeout: 30_000 });
  const count = (page, n) => page.waitForFunction((wanted) => document.querySelector('#channel-count')?.textContent === wanted,
    `${n} channel${n === 1 ? '' : 's'}`, { timeout: 60_000 });
  const row = (page, name) => page.locator(`#channel-rows .channel-row:has(button.channel[title^="${name} ·"])`);
  const sentSince = (mark, name) => commands.slice(mark).filter((command) => command === name).length;

  it('adds a panel account and shows its channels under Paid TV', async () => {
    const { page } = running;
    await page.click('#settings-button');
    await addAccountInSettings(page, { name: 'Panel TV', kind: 'xtream', address: running.provider.serverUrl, user: USER, password: PASSWORD });
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('paid-tv-button').hidden, null, { timeout: 30_000 });
    await page.click('#paid-tv-button');
    await count(page, STREAMS);
  });

  it('tells on each visible row what airs now once the account\'s guide is downloaded', async () => {
    const { page } = running;
    await page.click('#guide-button');
    await page.waitForFunction(() => /^Guide from /.test(document.querySelector('.paid-guide-status')?.textContent ?? ''), null, { timeout: 90_000 });
    // The second channel's shows are reruns: their details say when they aired before.
    const rerun = page.locator('.paid-guide .zv-timeline-cell.zv-timeline-current', { hasText: 'Show 2.2' });
    await rerun.waitFor({ timeout: 30_000 });
    await rerun.click();
    const line = page.locator('.paid-guide .zv-timeline-detail-replay');
    await line.waitFor({ timeout: 30_000 });
    assert.equal(await line.textContent(), 'Previously aired · Jan 5, 2020');
    await shoot('replay-line-1280x800');
    await page.keyboard.press('Escape');
    await line.waitFor({ state: 'detached', timeout: 10_000 }).catch(() => undefined);
    // Another programme of a channel that shows no rerun has no such line.
    const plain = page.locator('.paid-guide .zv-timeline-cell.zv-timeline-current', { hasText: 'Show 3.2' });
    await plain.click();
    await page.locator('.paid-guide .zv-timeline-detail-title', { hasText: 'Show 3.2' }).waitFor({ timeout: 30_000 });
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.paid-guide .zv-timeline-detail-replay:not([hidden])').count(), 0);
    await page.keyboard.press('Escape');
    await page.click('.paid-guide-close');
    await page.waitForSelector('section.paid-guide', { state: 'hidden' });
    // The provider's guide has hourly shows "Show <channel>.<hour>"; the third hour airs now. The
    // fourth channel's replay is dated once the league's page of its game was read (the list reads
    // the rows in view only, so its row is brought into view).
    await row(page, 'Channel 4').scrollIntoViewIfNeeded();
    await page.waitForFunction((played) => {
      const copy = [...document.querySelectorAll('#channel-rows .channel-row .channel-copy[data-now-playing]')];
      return copy.length >= 4 && copy.some((part) => part.querySelector('.media-result-subtitle')?.textContent?.endsWith(played));
    }, PLAYED, { timeout: 60_000 });
    assert.deepEqual(running.games.asked, [`${GAME_SITE}${GAME_PATH}`], 'one page asked, of the replay\'s game, through the core');
    // Each row's line is its own channel's programme with its replay note; every fifth channel has
    // no guide id and keeps its category line. Rows the scroll brought into view are read in the
    // feed's next round: wait for it (a time-out leaves the mismatch to the checks below).
    await page.waitForFunction(({ replay, played }) => {
      const list = document.getElementById('channel-list').getBoundingClientRect();
      const visible = [...document.querySelectorAll('#channel-rows .channel-row')].filter((line) => {
        const box = line.getBoundingClientRect();
        return box.top >= list.top && box.bottom <= list.bottom;
      });
      // While the list redraws no row may be in view, and an empty set must not end the wait.
      return visible.length >= 5 && visible.every((line) => {
        const number = Number(/^Channel ([0-9]+)$/.exec(line.querySelector('.media-result-title')?.textContent ?? '')?.[1]);
        if (number % 5 === 0) return true;
        const shown = { 2: 'Show 2.2 · Previously aired · Jan 5, 2020', 4: `${replay} · ${played}` }[number] ?? `Show ${number}.2`;
        return line.querySelector('.media-result-subtitle')?.textContent === shown;
      });
    }, { replay: REPLAY, played: PLAYED }, { timeout: 30_000 }).catch(() => undefined);
    const lines = await page.$$eval('#channel-rows .channel-row', (rows) => {
      // The rows drawn beyond the list's visible part are not read.
      const list = document.getElementById('channel-list').getBoundingClientRect();
      return rows.filter((line) => {
        const box = line.getBoundingClientRect();
        return box.top >= list.top && box.bottom <= list.bottom;
      }).map((line) => [
        line.querySelector('.media-result-title')?.textContent, line.querySelector('.media-result-subtitle')?.textContent,
        line.querySelector('.channel-copy')?.dataset.nowPlaying ?? null,
      ]);
    });
    assert.ok(lines.length >= 5);
    for (const [name, line, nowPlaying] of lines) {
      const number = Number(/^Channel ([0-9]+)$/.exec(name)?.[1]);
      const shown = { 2: 'Show 2.2 · Previously aired · Jan 5, 2020', 4: `${REPLAY} · ${PLAYED}` }[number] ?? `Show ${number}.2`;
      if (number % 5 === 0) assert.equal(nowPlaying, null, `${name} has no guide id`);
      else assert.equal(line, shown, `${name} shows its own programme`);
    }
    await shoot('now-playing-1280x800');
  });

  it('counts the account\'s channels by country in the location panel', async () => {
    const { page } = running;
    await page.click('#location-sort-button');
    await page.waitForFunction((total) => document.querySelector('#geography-panel .geography-country[data-code=""]')?.textContent === `All countries (${total})`,
      STREAMS, { timeout: 30_000 });
    const choices = await page.$$eval('#geography-panel .geography-country', (buttons) => buttons.map((button) => button.textContent));
    // The test provider names no country: every channel is counted as unknown, and no region or state is offered.
    assert.deepEqual(choices, [`All countries (${STREAMS})`, `Unknown (${STREAMS})`]);
    assert.equal(await page.locator('#geography-region').count(), 0);
    await shoot('countries-1280x800');
    await page.click('#location-sort-button');
  });

  it('gives a channel a category of the user\'s own, removes one and restores it from Settings', async () => {
    const { page } = running;
    await row(page, 'Channel 3').locator('[data-channel-action="manage"]').click();
    const dialog = page.locator('#channel-actions-dialog');
    await dialog.waitFor({ state: 'visible' });
    assert.equal(await dialog.locator('h2').textContent(), 'Channel 3');
    assert.equal(await dialog.locator('.channel-actions-prompt').textContent(), 'Choose a category or retest this stream.');
    await shoot('manage-1280x800');
    await dialog.locator('button', { hasText: 'Kids' }).click();
    await dialog.waitFor({ state: 'hidden' });
    await chooseCategory(page, 'all');
    await row(page, 'Channel 3').locator('[data-channel-action="manage"]').click();
    await dialog.waitFor({ state: 'visible' });
    assert.equal(await dialog.locator('button[aria-pressed="true"]').textContent(), 'Kids', 'the saved category is the pressed one');
    await dialog.locator('button', { hasText: 'Remove channel' }).click();
    await dialog.waitFor({ state: 'hidden' });
    await notice(page, 'Channel removed. You can restore it in Settings.');
    await count(page, STREAMS - 1);
    assert.equal(await row(page, 'Channel 3').count(), 0);

    await page.click('#settings-button');
    const restore = page.locator('#restore-channels-button');
    await page.waitForFunction(() => !document.getElementById('restore-channels-button').disabled, null, { timeout: 30_000 });
    await restore.click();
    await notice(page, 'Removed account channels restored.');
    await page.keyboard.press('Escape');
    await count(page, STREAMS);
  });

  it('keeps a watched channel in the account\'s History and takes it out again', async () => {
    const { page } = running;
    await page.locator('#channel-rows button.channel[title^="Channel 5 ·"]').click();
    await pictureMoves(page);
    // The dock's star and removal act on the playing account channel as its row's do.
    assert.equal(await page.isEnabled('#remove-channel'), true);
    await page.click('#favorite-button');
    await page.waitForFunction(() => document.querySelector('#channel-rows [aria-label="Favorite Channel 5"]')?.getAttribute('aria-pressed') === 'true' &&
      document.getElementById('favorite-button').getAttribute('aria-pressed') === 'true' && !document.getElementById('favorite-button').hasAttribute('aria-busy'),
    null, { timeout: 30_000 });
    await chooseCategory(page, 'watched');
    await count(page, 1);
    assert.equal(await page.locator('#channel-rows .media-result-title').first().textContent(), 'Channel 5');
    await page.locator('#channel-rows [data-channel-action="history-remove"]').first().click();
    await count(page, 0);
    await chooseCategory(page, 'all');
    await count(page, STREAMS);
  });

  it('lets the account session go in the background and plays again on Resume', async () => {
    const { page } = running;
    // "Retest this stream" plays the channel itself, not an equivalent feed.
    await row(page, 'Channel 6').locator('[data-channel-action="manage"]').click();
    await page.locator('#channel-actions-dialog button', { hasText: 'Retest this stream' }).click();
    await page.locator('#channel-actions-dialog').waitFor({ state: 'hidden' });
    await pictureMoves(page);
    assert.equal((await page.evaluate(() => window.__ZORV_PLAYER__)).selection.name, 'Channel 6');
    const mark = commands.length;
    await page.evaluate(() =>
      window.dispatchEvent(new CustomEvent('native-app-background', { detail: { schemaVersion: 1, sequence: 1, foreground: false } })));
    await page.waitForFunction(() => window.__ZORV_PLAYER__.state === 'paused' && window.__ZORV_PLAYER__.pauseReason === 'background',
      null, { timeout: 30_000 });
    await page.waitForFunction((from) => window.__ZORV_PLAYBACK_OWNERS__.counts.browserEngines === 0, mark, { timeout: 30_000 });
    await page.waitForTimeout(500);
    assert.ok(sentSince(mark, 'stop_iptv_playback') >= 1, `the account session was stopped (${commands.slice(mark).join(', ')})`);
    assert.equal(await page.textContent('#overlay-message'), 'Playback paused in the background. Resume reconnects to this channel.');
    await shoot('background-1280x800');
    await page.evaluate(() =>
      window.dispatchEvent(new CustomEvent('native-app-foreground', { detail: { schemaVersion: 1, sequence: 2, foreground: true } })));
    assert.equal(await page.textContent('#pause-button'), 'Resume');
    const resumed = commands.length;
    await page.click('#pause-button');
    await pictureMoves(page);
    assert.equal(sentSince(resumed, 'start_iptv_playback'), 1, 'Resume opened one new account session');
    assert.equal((await page.evaluate(() => window.__ZORV_PLAYER__)).selection.name, 'Channel 6');
  });

  it('saves the "Update program guides automatically" box', async () => {
    const { page } = running;
    await page.click('#settings-button');
    await page.click('#settings-section');
    await page.click('[data-settings-section="advanced"]');
    const box = page.locator('#automatic-guide-updates');
    assert.equal(await box.isChecked(), true);
    const size = await box.boundingBox();
    assert.ok(size.width >= 44 && size.height >= 44, `the box is a 44 px target (${size.width}x${size.height})`);
    await box.uncheck();
    await page.waitForFunction(() => document.getElementById('automatic-guide-updates-status').textContent === 'Program guide preference saved.',
      null, { timeout: 30_000 });
    await shoot('guide-updates-1280x800');
    await box.check();
    await page.waitForFunction(() => document.getElementById('automatic-guide-updates-status').textContent === 'Program guide preference saved.' &&
      document.getElementById('automatic-guide-updates').checked && !document.getElementById('automatic-guide-updates').disabled, null, { timeout: 30_000 });
    await page.keyboard.press('Escape');
  });

  it('looks right at a phone size', async () => {
    const { page } = running;
    await page.setViewportSize({ width: 360, height: 480 });
    const browse = page.locator('#phone-browse-button');
    if (await browse.isVisible()) await browse.click();
    const compact = page.locator('#compact-view');
    if (await compact.isVisible()) await compact.selectOption('channels');
    await row(page, 'Channel 4').scrollIntoViewIfNeeded();
    await page.waitForFunction((played) => [...document.querySelectorAll('#channel-rows .media-result-subtitle')]
      .some((line) => line.textContent.endsWith(played)), PLAYED, { timeout: 30_000 });
    await shoot('now-playing-360x480');
    await page.click('#location-sort-button');
    await page.waitForSelector('#geography-panel .geography-country');
    await shoot('countries-360x480');
    await page.click('#location-sort-button');
    await page.locator('#channel-rows [data-channel-action="manage"]').first().click();
    await page.locator('#channel-actions-dialog').waitFor({ state: 'visible' });
    await shoot('manage-360x480');
    await page.locator('#channel-actions-dialog button', { hasText: 'Cancel' }).click();
    // A film started on the phone brings the player forward too.
    await page.click('#vod-button');
    // The test provider serves the odd-numbered films.
    const film = page.locator('.vod-row .vod-title').filter({ has: page.locator('.vod-name', { hasText: /^Film [0-9]*[13579]$/ }) }).first();
    await film.waitFor({ timeout: 30_000 });
    assert.equal(await page.evaluate(() => document.getElementById('app').dataset.phoneView), 'browse');
    await film.click();
    await page.waitForFunction(() => document.getElementById('app').dataset.phoneView === 'watch', null, { timeout: 30_000 });
    await pictureMoves(page);
    await shoot('film-360x480');
    await page.click('#phone-browse-button');
    await page.click('#vod-button');
    await page.waitForFunction(() => document.getElementById('app').dataset.vod === undefined, null, { timeout: 30_000 });
    // Choosing a channel on the phone brings the player forward.
    await page.locator('#channel-rows button.channel').first().click();
    await page.waitForFunction(() => document.getElementById('app').dataset.phoneView === 'watch', null, { timeout: 30_000 });
    await pictureMoves(page);
    await shoot('playing-360x480');
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});
