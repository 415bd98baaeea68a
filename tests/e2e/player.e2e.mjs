// The player end to end: the real zorvex --serve page in headless Chromium plays loopback
// streams made by ffmpeg, with every HLS request going through the core's media sessions.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { bins, launchBrowser, shellInvoke, startBridge } from './support.mjs';
import { deadAddress, makeMedia, openPlayerPage, startMediaServer } from './player_media.mjs';

const shots = process.env.ZORVEX_PLAYER_SHOTS;

describe('the player through the browser bridge', () => {
  let browser;
  let bridge;
  let media;
  let server;
  let page;
  let token = 0;
  const fresh = (path) => server.stream(`t${(token += 1)}`, path);

  before(async () => {
    media = await makeMedia();
    server = await startMediaServer(media);
    browser = await launchBrowser();
    bridge = await startBridge(bins.zorvex);
    page = await openPlayerPage(browser, bridge);
    // A user's click lets the page start sound, as the channel list's click does in the program.
    await page.click('#watch-title');
  });
  after(async () => {
    await browser?.close();
    await bridge?.stop();
    server?.close();
    media?.remove();
  });

  const play = (url, name = 'Test channel') =>
    page.evaluate(
      ([address, title]) => window.__ZORV_PLAYER_TEST__.play({ id: `test-${title}`, name: title, url: address }, { allowHttp: true }),
      [url, name],
    );
  const player = () => page.evaluate(() => JSON.parse(JSON.stringify(window.__ZORV_PLAYER__)));
  const waitFor = (predicate, arg, timeout = 30_000) => page.waitForFunction(predicate, arg, { timeout, polling: 100 });
  const waitPlaying = () => waitFor(() => window.__ZORV_PLAYER__.state === 'playing');
  const advances = async () => {
    const first = (await player()).currentTime;
    await waitFor((t) => document.getElementById('video').currentTime > t + 1.5, first, 10_000);
  };
  const overlay = () =>
    page.evaluate(() => ({
      title: document.getElementById('overlay-title').textContent,
      message: document.getElementById('overlay-message').textContent,
      status: document.getElementById('playback-status').textContent,
      retry: !document.getElementById('retry-button').hidden,
    }));
  const shoot = async (name) => {
    if (!shots) return;
    mkdirSync(shots, { recursive: true });
    // A narrow window shows one panel at a time: the watch panel, as after choosing a channel.
    const watch = page.getByRole('button', { name: 'Watch', exact: true });
    if (await watch.isVisible().catch(() => false)) await watch.click();
    await page.screenshot({ path: `${shots}/${name}.png` });
  };

  it('plays fMP4 HLS with two audio tracks and subtitles listed', async () => {
    await play(fresh('fmp4/master.m3u8'), 'fMP4 channel');
    await waitPlaying();
    await advances();
    await waitFor(() => (window.__ZORV_PLAYER__.audioTracks?.tracks.length ?? 0) === 2);
    await waitFor(() => window.__ZORV_PLAYER__.subtitles.length >= 1);
    const snapshot = await player();
    assert.deepEqual(
      snapshot.audioTracks.tracks.map((track) => [track.name, track.language, track.selected]),
      [
        ['English', 'en', true],
        ['Deutsch', 'de', false],
      ],
    );
    assert.equal(snapshot.subtitles[0].language, 'en');
    const [timing] = (await page.evaluate(() => window.__ZORV_START_TIMING__)).slice(-1);
    for (const stage of ['engine-start', 'source-known', 'manifest-loaded', 'first-segment-loaded', 'playback-start']) {
      assert.ok(Number.isInteger(timing.stages[stage]), `no ${stage} in ${JSON.stringify(timing)}`);
    }
    const quality = await page.evaluate(() => window.__ZORV_VIDEO_QUALITY__);
    assert.deepEqual(quality.availableLevels.map((level) => [level.height, level.bitrate]), [[240, 400000], [360, 900000]]);
    assert.equal(await page.isVisible('#audio-tracks'), true);
    assert.equal(await page.isEnabled('#captions-button'), true);
    await shoot('playing-1280x800');
    // The second audio track can be chosen from the dock's menu.
    await page.click('#audio-tracks-button');
    await page.click('#audio-tracks-menu [role="menuitemradio"]:nth-child(2)');
    await waitFor(() => window.__ZORV_PLAYER__.audioTracks.tracks[1].selected === true);
    await advances();
    await page.setViewportSize({ width: 360, height: 480 });
    await shoot('playing-360x480');
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it('switches to a chosen rendition from the quality menu and back to Auto', async () => {
    await play(fresh('fmp4/master.m3u8'), 'Quality channel');
    await waitPlaying();
    // The start level is the largest rendition.
    await waitFor(() => document.getElementById('video').videoHeight === 360);
    assert.equal(await page.textContent('#video-quality-button'), 'Auto · 360p ▴');
    await page.click('#video-quality-button');
    const items = await page.$$eval('#video-quality-menu [role="menuitemradio"]', (buttons) => buttons.map((button) => button.textContent));
    assert.deepEqual(items, ['Auto', '240p · 0.4 Mbps', '360p · 0.9 Mbps']);
    await page.click('#video-quality-menu [data-quality="0"]');
    await waitFor(() => document.getElementById('video').videoHeight === 240, undefined, 20_000);
    await advances();
    assert.deepEqual(
      await page.evaluate(() => [window.__ZORV_VIDEO_QUALITY__.auto, window.__ZORV_VIDEO_QUALITY__.currentLevel]),
      [false, 0],
    );
    assert.equal(await page.textContent('#video-quality-button'), 'Quality · 240p ▴');
    await page.click('#video-quality-button');
    await page.click('#video-quality-menu [data-quality="auto"]');
    await waitFor(() => window.__ZORV_VIDEO_QUALITY__.auto === true);
    assert.equal(await page.getAttribute('#video-quality-menu [data-quality="auto"]', 'aria-checked'), 'true');
  });

  it('lets go of the stream in the background and reconnects on Resume', async () => {
    await play(fresh('ts/index.m3u8'), 'Background channel');
    await waitPlaying();
    await page.evaluate(() =>
      window.dispatchEvent(new CustomEvent('native-app-background', { detail: { schemaVersion: 1, sequence: 1, foreground: false } })),
    );
    await waitFor(() => window.__ZORV_PLAYER__.state === 'paused' && window.__ZORV_PLAYER__.pauseReason === 'background');
    // The engine, its library and the core's media session are gone while in the background.
    await waitFor(() => {
      const { counts } = window.__ZORV_PLAYBACK_OWNERS__;
      return counts.browserEngines + counts.hlsInstances + counts.nativeLoaders + counts.controllerEngines === 0;
    });
    assert.deepEqual(await overlay(), {
      title: 'Playback paused',
      message: 'Playback paused in the background. Resume reconnects to this channel.',
      status: 'Paused',
      retry: false,
    });
    await shoot('background-1280x800');
    await page.evaluate(() =>
      window.dispatchEvent(new CustomEvent('native-app-foreground', { detail: { schemaVersion: 1, sequence: 2, foreground: true } })),
    );
    assert.equal(await page.textContent('#pause-button'), 'Resume');
    await page.click('#pause-button');
    await waitPlaying();
    await advances();
    assert.equal((await player()).selection.name, 'Background channel');
  });

  it('plays HLS with MPEG-TS segments, pauses and resumes from the dock', async () => {
    await play(fresh('ts/index.m3u8'), 'TS segments');
    await waitPlaying();
    await advances();
    assert.equal((await player()).selection.mediaKind, 'hls');
    await page.click('#pause-button');
    await waitFor(() => window.__ZORV_PLAYER__.state === 'paused');
    assert.equal(await page.textContent('#pause-button'), 'Resume');
    assert.equal(await page.textContent('#playback-status'), 'Paused');
    // The picture says the same as the status line, not that the channel is still opening.
    assert.equal(await page.textContent('#overlay-title'), 'Playback paused');
    assert.equal(await page.textContent('#overlay-message'), 'Select Resume to keep watching this channel.');
    await page.click('#picture-resume');
    await waitPlaying();
    await advances();
  });

  it('plays a raw MPEG-TS stream', async () => {
    await play(fresh('raw.ts'), 'Raw transport stream');
    await waitPlaying();
    await advances();
    const { selection } = await player();
    assert.deepEqual([selection.mediaKind, selection.mediaMime], ['media', 'video/mp2t']);
  });

  // IPTV servers and network tuners send raw TS without CORS headers and often under a wrong
  // type: the core reads the stream, so neither matters.
  for (const [path, type] of [['nocors.ts', 'video/mp2t'], ['bare.ts', 'text/plain'], ['bare-octet.ts', 'application/octet-stream']]) {
    it(`plays a raw MPEG-TS stream sent without CORS headers as ${type}`, async () => {
      await play(fresh(path), `Bare ${type}`);
      await waitPlaying();
      await advances();
      const { selection, failure } = await player();
      assert.deepEqual([selection.mediaKind, selection.mediaMime, failure], ['media', 'video/mp2t', undefined]);
      // Stopping the player ends the core's read of the stream.
      await page.evaluate(() => window.__ZORV_PLAYER_TEST__.stop());
      await waitFor(() => window.__ZORV_PLAYBACK_OWNERS__.counts.nativeLoaders === 0);
      for (let waited = 0; server.liveStreams() > 0 && waited < 5000; waited += 100) await page.waitForTimeout(100);
      assert.equal(server.liveStreams(), 0, 'the upstream connection is still open');
    });
  }

  it('replays the last seconds of a live channel slowly and returns to live', async () => {
    await play(fresh('fmp4/master.m3u8'), 'Replay channel');
    await waitPlaying();
    await waitFor(() => !document.getElementById('replay-button').disabled, undefined, 20_000);
    const before = (await player()).currentTime;
    await page.click('#replay-button');
    await waitFor(() => !document.getElementById('replay-transport').hidden);
    await waitFor((t) => document.getElementById('video').currentTime < t - 1, before, 10_000);
    assert.equal(await page.evaluate(() => document.getElementById('video').playbackRate), 0.25);
    assert.equal(await page.getAttribute('#replay-button', 'aria-pressed'), 'true');
    await shoot('replay-1280x800');
    await page.click('#replay-speed');
    assert.equal(await page.textContent('#replay-speed'), '½×');
    await page.click('#replay-live');
    await waitFor(() => document.getElementById('replay-transport').hidden);
    assert.equal(await page.evaluate(() => document.getElementById('video').playbackRate), 1);
    assert.equal(await page.isVisible('#playback-status'), true);
    await waitPlaying();
    // Back (the remote's key or the system's gesture) returns a running replay to live as well.
    await waitFor(() => !document.getElementById('replay-button').disabled, undefined, 20_000);
    await page.click('#replay-button');
    await waitFor(() => !document.getElementById('replay-transport').hidden);
    assert.deepEqual(await page.$$eval('#replay-transport button', (buttons) => buttons.map((b) => b.getAttribute('aria-label'))), [
      'Back ten more seconds', 'One picture back', 'Pause the replay', 'One picture forward', 'Replay speed: a quarter', 'Back to live',
    ]);
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('native-back-requested', { detail: { requestId: 'back-1' } })));
    await waitFor(() => document.getElementById('replay-transport').hidden);
    assert.equal(await page.evaluate(() => document.getElementById('video').playbackRate), 1);
    await waitPlaying();
    await advances();
  });

  it('reports the live buffer of an HLS channel and takes a manual target', async () => {
    await play(fresh('ts/index.m3u8'), 'Buffer channel');
    await waitPlaying();
    await waitFor(() => window.__ZORV_PLAYER__.liveBuffer?.capability === 'controlled');
    assert.equal((await player()).liveBuffer.mode, 'auto');
    await page.click('.stream-buffer-controls [data-buffer-action="more"]');
    await waitFor(() => window.__ZORV_PLAYER__.liveBuffer?.mode === 'manual');
    const target = (await player()).liveBuffer.targetSeconds;
    assert.ok(target >= 2 && target <= 20);
    assert.equal(await page.textContent('#player-notice'), `Buffer target saved for this stream: ${target} seconds.`);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('zorv.stream-buffer-preferences.v1')));
    assert.deepEqual(stored.entries.map((entry) => entry.targetSeconds), [target]);
    await page.click('.stream-buffer-controls [data-buffer-action="auto"]');
    await waitFor(() => window.__ZORV_PLAYER__.liveBuffer?.mode === 'auto');
    assert.equal(await page.textContent('#player-notice'), 'Automatic buffering restored for this stream.');
  });

  it('recovers a live segment that went missing once', async () => {
    const address = fresh('blip/index.m3u8');
    await play(address, 'Blip channel');
    await waitPlaying();
    await advances();
    assert.equal(server.blipped(`t${token}`), true);
    assert.equal((await player()).failure, undefined);
  });

  const failures = [
    ['a dead address', deadAddress, 'The stream connection failed', 'The connection to the source failed. Check your connection, retry, or choose another channel.', 'The source could not be connected. Check your connection or try another stream.'],
    ['a 404 segment', () => fresh('gone/index.m3u8'), 'The stream was not found', 'The source could not find the requested stream. Refresh saved sources or choose another channel.', 'A media segment for this live stream was unavailable. Retry or choose another channel.'],
    ['a stalled upstream', () => fresh('stall/index.m3u8'), 'The stream took too long', 'The stream did not produce advancing video within the allowed time. Retry or choose another channel.', 'Playback did not start in time. Retry or choose another channel.'],
    ['a page that is not media', () => `${server.base}/page.html`, 'The stream format could not be used', 'This player could not use the stream’s format or playback data. Another stream may use a supported format.', 'This format is not supported by this player. Choose another stream for this channel.'],
  ];
  for (const [name, address, title, explanation, error] of failures) {
    it(`tells ${name} by its own sentence`, async () => {
      await play(await address(), name);
      await waitFor(() => window.__ZORV_PLAYER__.state === 'failed', undefined, 40_000);
      assert.equal((await player()).error, error);
      assert.deepEqual(await overlay(), { title, message: explanation, status: 'Unable to play', retry: true });
      const slug = name.replaceAll(' ', '-');
      await shoot(`failed-${slug}-1280x800`);
      if (shots) {
        await page.setViewportSize({ width: 360, height: 480 });
        await shoot(`failed-${slug}-360x480`);
        await page.setViewportSize({ width: 1280, height: 800 });
      }
    });
  }

  it('retries a failed channel from the overlay', async () => {
    await play(`${server.base}/page.html`, 'Retry me');
    await waitFor(() => window.__ZORV_PLAYER__.state === 'failed');
    const tries = await page.evaluate(() => window.__ZORV_PLAYBACK_OWNERS__.acquired.controllerEngines);
    await page.click('#retry-button');
    await waitFor((before) => window.__ZORV_PLAYBACK_OWNERS__.acquired.controllerEngines > before, tries);
    await waitFor(() => window.__ZORV_PLAYER__.state === 'failed');
    assert.equal((await player()).selection.name, 'Retry me');
  });

  it('leaks no media session over 50 channel switches', async () => {
    await page.evaluate(() => window.__ZORV_PLAYER_TEST__.stop());
    // The watch card's own subscriptions stay for the page's life; everything else returns to it.
    const baseline = await page.evaluate(() => window.__ZORV_PLAYBACK_OWNERS__.counts);
    assert.deepEqual(
      Object.keys(baseline).filter((domain) => baseline[domain] !== 0),
      ['controllerListeners'],
    );
    const addresses = [fresh('fmp4/master.m3u8'), fresh('ts/index.m3u8'), fresh('bare.ts')];
    for (let i = 0; i < 50; i += 1) {
      await play(addresses[i % 3], `Switch ${i}`);
      await page.waitForTimeout(i % 10 === 9 ? 1500 : 60 + (i % 5) * 40);
    }
    await waitPlaying();
    await page.evaluate(() => window.__ZORV_PLAYER_TEST__.stop());
    const owners = await page.evaluate(() => window.__ZORV_PLAYBACK_OWNERS__);
    assert.deepEqual(owners.counts, baseline);
    assert.ok(owners.acquired.nativeLoads >= 50, `only ${owners.acquired.nativeLoads} transport operations ran`);
    for (let waited = 0; server.liveStreams() > 0 && waited < 5000; waited += 100) await page.waitForTimeout(100);
    assert.equal(server.liveStreams(), 0, 'a raw stream is still being read');
    // The core keeps at most 8 media sessions: 8 fresh ones open only when none leaked.
    const ids = Array.from({ length: 9 }, (_, i) => `leak-probe-${i}`);
    const opened = [];
    for (const sessionId of ids) opened.push(await shellInvoke(page, 'open_media_session', { sessionId }));
    assert.deepEqual(opened.slice(0, 8).map((reply) => reply.ok), Array(8).fill(true));
    assert.deepEqual(opened[8], { ok: false, error: 'media-session-limit' });
    for (const sessionId of ids) await shellInvoke(page, 'close_media_session', { sessionId });
  });
});
