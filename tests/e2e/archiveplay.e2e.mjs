// Archive titles in Chromium through the real core and its archive proxy, against a loopback
// HTTPS stand-in of the archive and the public providers (reached through the archive reroute
// hook). The titles come in as a user finds them, by the library's online search. A streamed
// title and its downloaded copy (played with the stand-in offline) play and seek in a video
// element of the page, then in the app's player from the downloads section and from a title's
// details; the picture moves after each seek, which asks the proxy for a new range. Positions
// saved while playing are read back after the core restarts on the same home; the download is
// removed; a public provider title is favoured and removed. Screenshots of a title's details and
// of playing titles at a desktop and a phone size go to the output directory.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { videoFrame } from './account_support.mjs';
import { findOnline, itemDocument, libraryCalls, makeArchiveScratch, onReplies, reachSite, startArchiveSite } from './archive_support.mjs';
import { bins, freshHome, invokeValue, launchBrowser, outputDir, startBridge, zorvexCall } from './support.mjs';

const SEEK_TO = 25;
const SIZES = [{ width: 1280, height: 800 }, { width: 360, height: 480 }];
const shots = join(outputDir, 'archiveplay');

/** A position as the resume choice shows it. */
const clock = (ms) => `${Math.floor(ms / 60_000)}:${String(Math.floor(ms / 1000) % 60).padStart(2, '0')}`;

describe('archive titles streamed and downloaded, played through the core in Chromium', () => {
  const running = { ids: 0 };
  const requestId = (name) => `e2e-${name}-${(running.ids += 1)}`;

  /** Starts the core on the test's home and opens its page; the page listens for download progress. */
  const startCore = async () => {
    running.bridge = await startBridge(bins.zorvex, [], running.session);
    running.page = await (await running.browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    // The bookmark saves the page's own player sends, with their answers.
    running.saves = [];
    onReplies(running.page, 'save_archive_bookmark', (request, reply) => running.saves.push({ ...request, ok: reply.ok }));
    await running.page.goto(running.bridge.address);
    await running.page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    await running.page.evaluate(async () => {
      const shell = window.__ZORVEX_SHELL__;
      window.__E2E_PROGRESS__ = [];
      const handler = shell.transformCallback((message) => window.__E2E_PROGRESS__.push(message.payload));
      await shell.invoke('plugin:event|listen', { event: 'archive-download-progress', target: { kind: 'Any' }, handler });
    });
  };

  /** Closes the core through the close protocol (the page acknowledges) and keeps the home. */
  const stopCore = async () => {
    const { bridge, page } = running;
    const asked = await zorvexCall(bridge.address, 'request_exit');
    assert.equal(asked.code, 0, asked.stderr);
    const ended = bridge.child.exitCode !== null ? [bridge.child.exitCode] : await once(bridge.child, 'exit');
    assert.equal(ended[0], 0, bridge.stderr());
    await page.context().close();
  };

  const call = (command, request) => invokeValue(running.page, command, { requestId: requestId(command), request });
  const { catalogCall, queryLibrary } = libraryCalls(() => running.page, 'e2e-library');

  /** The one file of the title found first, through the catalog commands. */
  const libraryFile = async () => {
    const page = await queryLibrary();
    const title = page.items.find((item) => item.title === 'Harbor Lights');
    assert.ok(title, `the title found is in the library: ${JSON.stringify(page.items.map((item) => item.title))}`);
    const files = await catalogCall('archive_title_files', { titleRef: title.titleRef, expectedRevision: page.revision, offset: 0, pageSize: 50 });
    assert.equal(files.files.length, 1);
    return { revision: page.revision, titleRef: title.titleRef, file: files.files[0] };
  };

  /** A started session's reply: a loopback media address of this session. */
  const checkStarted = (started) => {
    assert.equal(started.kind, 'started');
    assert.match(started.mediaUrl, /^http:\/\/127\.0\.0\.1:[0-9]+\/archive\/[0-9a-f]{64}\/[0-9a-f]{64}\.mp4$/);
    assert.equal(started.mimeType, 'video/mp4');
    return started;
  };

  /**
   * Seeks the playing video element `id` (playing `url`) to SEEK_TO and checks that the picture
   * moves after the seek: the player asked the proxy for a range far into the file, the time
   * passes the seek point and two frames a second apart differ. Answers the position (ms).
   */
  const seekMoves = async (id, url) => {
    const { page } = running;
    const ranges = [];
    const onResponse = async (response) => {
      if (response.url() !== url) return;
      ranges.push({ range: (await response.request().allHeaders()).range, status: response.status() });
    };
    page.on('response', onResponse);
    try {
      await page.waitForFunction((element) => document.getElementById(element).currentTime > 0.5, id, { timeout: 30_000, polling: 100 });
      assert.ok(await page.evaluate((element) => document.getElementById(element).duration, id) > 39, 'the whole file is announced');
      await page.evaluate(([element, at]) => { document.getElementById(element).currentTime = at; }, [id, SEEK_TO]);
      await page.waitForFunction(([element, at]) => document.getElementById(element).currentTime > at + 1, [id, SEEK_TO], { timeout: 30_000, polling: 100 });
      const a = await videoFrame(page, id);
      await page.waitForTimeout(1000);
      const b = await videoFrame(page, id);
      assert.ok(a.sum > 0, 'the frame has a picture');
      assert.notDeepEqual(a.pixels, b.pixels, 'the picture moves after the seek');
    } finally {
      page.off('response', onResponse);
    }
    // The seek went past what the player had read ahead, so it came from a new range.
    assert.ok(ranges.some(({ range, status }) => status === 206 && Number(/^bytes=([0-9]+)-/.exec(range ?? '')?.[1]) > running.media.length / 2),
      JSON.stringify(ranges));
    return page.evaluate((element) => Math.floor(document.getElementById(element).currentTime * 1000), id);
  };

  /** Plays `url` in a video element of the test's own in the page, seeks it, then pauses it; answers the position (ms). */
  const playAndSeek = async (url) => {
    await running.page.evaluate((src) => {
      document.getElementById('archive-e2e-video')?.remove();
      const video = document.createElement('video');
      video.id = 'archive-e2e-video';
      video.crossOrigin = 'anonymous';  // the proxy admits the page's origin, so frames can be read
      video.muted = true;
      video.width = 320;
      video.src = src;
      document.body.append(video);
      void video.play();
    }, url);
    await seekMoves('archive-e2e-video', url);
    const at = await running.page.evaluate(() => {
      const video = document.getElementById('archive-e2e-video');
      video.pause();
      const position = Math.floor(video.currentTime * 1000);
      video.remove();
      return position;
    });
    assert.ok(at > SEEK_TO * 1000, `${at} ms`);
    return at;
  };

  /** The Zorvtra library with its downloads section open, showing `count` saved copies. */
  const openDownloads = async (count) => {
    const { page } = running;
    const library = (name) => page.waitForFunction((wanted) => document.getElementById('app').dataset.contentLibrary === wanted, name);
    const shows = (timeout) => page.waitForFunction((n) => document.getElementById('zorvtra-downloads-summary').textContent === `Saved on this device · ${n}`,
      count, { timeout });
    if ((await page.getAttribute('#app', 'data-content-library')) !== 'zorvtra') await page.click('#zorvtra-button');
    if ((await page.getAttribute('#zorvtra-downloads', 'open')) === null) await page.click('#zorvtra-downloads summary');
    // A download made by a command elsewhere shows once the library is opened again, which reads the downloads.
    await shows(3000).catch(async () => {
      await page.click('#live-tv-button');
      await library('live');
      await page.click('#zorvtra-button');
      await library('zorvtra');
      await shows(30_000);
    });
    assert.equal(await page.locator('.zv-archive-saved-row').count(), count);
  };

  /** The app's player took a saved copy through the core's proxy; answers its media address. */
  const playingInPlayer = async () => {
    const { page } = running;
    await page.waitForFunction(() => window.__ZORV_PLAYER__?.state === 'playing', null, { timeout: 30_000, polling: 100 });
    const selection = await page.evaluate(() => window.__ZORV_PLAYER__.selection);
    assert.match(selection.url, /^http:\/\/127\.0\.0\.1:[0-9]+\/archive\/[0-9a-f]{64}\/[0-9a-f]{64}\.mp4$/);
    assert.equal(selection.playMode, 'on-demand');
    return selection.url;
  };

  /** Screenshots at the desktop and the phone size (the phone on its watch view). */
  const shoot = async (name) => {
    const { page } = running;
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.waitForTimeout(300);
      if (await page.isVisible('#phone-watch-button')) {
        await page.click('#phone-watch-button');
      }
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(shots, `${name}-${size.width}x${size.height}.png`) });
    }
    await page.setViewportSize(SIZES[0]);
  };

  /** Saves `positionMs` for the playing session and answers the saved revision. */
  const savePosition = async (generation, positionMs) => {
    const read = await call('read_archive_bookmark', { schemaVersion: 1, sessionGeneration: generation });
    assert.equal(read.supported, true, 'the playing file\'s identity is proven');
    const saved = await call('save_archive_bookmark', {
      schemaVersion: 1, sessionGeneration: generation, expectedRevision: read.revision, positionMs, durationMs: 40_000, completed: false,
    });
    assert.deepEqual([saved.committed, saved.changed], [true, true]);
    return saved.revision;
  };

  const stopPlayback = async (generation) => {
    const stopped = await call('stop_archive_playback', { schemaVersion: 1, sessionGeneration: generation });
    assert.equal(stopped.stopped, true);
  };

  before(async () => {
    mkdirSync(shots, { recursive: true });
    running.scratch = await makeArchiveScratch();
    running.media = readFileSync(join(running.scratch, 'media.mp4'));
    running.document = itemDocument({
      id: 'harbor_lights_1957', title: 'Harbor Lights', year: 1957, fileName: 'harbor_lights.mp4', fileTitle: 'Harbor Lights, reel one', media: running.media,
    });
    const found = itemDocument({
      id: 'night_ferry_1962', title: 'Night Ferry', year: 1962, fileName: 'night_ferry.mp4', fileTitle: 'Night Ferry', media: running.media,
    });
    running.site = await startArchiveSite(running.scratch, {
      items: [{ document: running.document, media: running.media }, { document: found, media: running.media }], nasa: [{ id: 'moon-walk-1', title: 'Moon walk rehearsal' }], media: running.media,
    });
    running.browser = await launchBrowser();
    running.session = freshHome();
    running.data = join(running.session.home, 'data');
    running.session.env.VYT_DATA_DIR = running.data;
    reachSite(running.session, running.site);
    await startCore();
    await findOnline(running.page, 'harbor', 'Harbor Lights');
  });
  after(async () => {
    await running.page?.context().close().catch(() => undefined);
    if (running.bridge && running.bridge.child.exitCode === null) await running.bridge.stop();
    await running.browser?.close();
    running.site?.close();
    rmSync(running.session.home, { recursive: true, force: true });
    rmSync(running.scratch, { recursive: true, force: true });
  });

  it('streams the title through the proxy: it plays and seeks, and its position is saved', async () => {
    const { revision, file } = await libraryFile();
    running.fileRef = file.fileRef;
    const started = checkStarted(await call('start_archive_playback', { schemaVersion: 1, fileRef: file.fileRef, expectedRevision: revision }));
    const fetched = running.site.seen.length;
    const at = await playAndSeek(started.mediaUrl);
    assert.ok(running.site.seen.slice(fetched).every((path) => path === 'archive.org/download/harbor_lights_1957/harbor_lights.mp4'),
      `the proxy fetched only the file: ${running.site.seen.slice(fetched).join(' ')}`);
    const renewed = await call('renew_archive_playback', { schemaVersion: 1, sessionGeneration: started.sessionGeneration });
    assert.equal(renewed.renewed, true);
    running.streamedAt = at;
    await savePosition(started.sessionGeneration, at);
    await stopPlayback(started.sessionGeneration);
  });

  it('downloads the title with progress, and plays and seeks the saved copy with the archive offline', async () => {
    const { revision, file } = await libraryFile();
    const saved = await call('start_archive_download', { schemaVersion: 1, fileRef: file.fileRef, expectedRevision: revision });
    assert.equal(saved.committed, true);
    assert.equal(saved.entry.fileRef, file.fileRef);
    assert.equal(saved.entry.sizeBytes, String(running.media.length));
    assert.equal(saved.entry.integrity, 'sha1-verified');
    // The job's progress went through its phases in order, its bytes never fell, and it ended with all of them.
    const progress = (await running.page.evaluate(() => window.__E2E_PROGRESS__)).filter((event) => event.jobId === saved.entry.downloadRef);
    const phases = progress.map((event) => event.phase).filter((phase, i, all) => phase !== all[i - 1]);
    assert.deepEqual(phases, ['preparing', 'downloading', 'verifying', 'saving'], JSON.stringify(progress));
    const received = progress.map((event) => Number(event.receivedBytes));
    assert.deepEqual(received, [...received].sort((x, y) => x - y));
    assert.deepEqual([progress.at(-1).receivedBytes, progress.at(-1).totalBytes], [String(running.media.length), String(running.media.length)]);
    const listed = await invokeValue(running.page, 'list_archive_downloads', { requestId: requestId('list') });
    assert.deepEqual(listed.entries.map((entry) => entry.downloadRef), [saved.entry.downloadRef]);
    running.download = { ref: saved.entry.downloadRef, revision: listed.revision };

    running.site.offline = true;
    try {
      const asked = running.site.seen.length;
      const started = checkStarted(await call('start_archive_download_playback', {
        schemaVersion: 1, downloadRef: saved.entry.downloadRef, expectedRevision: listed.revision,
      }));
      const at = await playAndSeek(started.mediaUrl);
      assert.deepEqual(running.site.seen.slice(asked), [], 'the saved copy plays without the archive');
      running.downloadedAt = at;
      await savePosition(started.sessionGeneration, at);
      await stopPlayback(started.sessionGeneration);
    } finally {
      running.site.offline = false;
    }
  });

  it('plays the saved copy from the downloads section in the app\'s player, saves where it was paused, and seeks', async () => {
    const { page } = running;
    await openDownloads(1);
    const row = page.locator('.zv-archive-saved-row');
    assert.equal(await row.locator('span').first().textContent(), 'Harbor Lights, reel one');
    await row.locator('button[data-action="play-saved"]').click();
    // The position saved before is offered; starting over plays from the beginning.
    const dialog = page.locator('dialog.archive-resume-dialog');
    await dialog.waitFor({ timeout: 30_000 });
    assert.equal(await dialog.locator('[data-resume-choice="resume"]').textContent(), `Resume from ${clock(running.downloadedAt)}`);
    await dialog.locator('[data-resume-choice="restart"]').click();
    const url = await playingInPlayer();
    await page.waitForFunction(() => document.getElementById('video').currentTime > 5, null, { timeout: 30_000, polling: 100 });
    const saves = running.saves.length;
    await page.click('#pause-button');
    await page.waitForFunction(() => document.getElementById('video').paused, null, { timeout: 10_000 });
    const paused = await page.evaluate(() => document.getElementById('video').currentTime * 1000);
    // The pause is saved: the player's next accepted save is where the picture stopped.
    for (const deadline = Date.now() + 10_000; !running.saves.slice(saves).some((save) => save.ok) && Date.now() < deadline;) {
      await page.waitForTimeout(100);
    }
    const saved = running.saves.slice(saves).find((save) => save.ok);
    assert.ok(saved && Math.abs(saved.positionMs - paused) < 1000, `${JSON.stringify(running.saves)} paused at ${paused}`);
    running.pausedAt = saved.positionMs;
    await page.click('#pause-button');
    await page.waitForFunction(() => window.__ZORV_PLAYER__.state === 'playing', null, { timeout: 10_000, polling: 100 });
    await seekMoves('video', url);
  });

  it('reads the saved positions back after a restart: the streamed one, and the saved copy\'s in the resume choice', async () => {
    assert.ok(running.streamedAt > 0 && running.pausedAt > 0, 'both positions were saved before the restart');
    const sent = running.saves;
    await stopCore();
    // Closing the app stops the player, which saves where the saved copy was left: past the seek
    // made after the pause, so the latest spot is what comes back.
    const last = sent.filter((save) => save.ok).at(-1);
    assert.ok(last && last.positionMs > (SEEK_TO + 1) * 1000, `the close saved the spot after the seek: ${JSON.stringify(sent)}`);
    running.savedAt = last.positionMs;
    await startCore();
    const { page } = running;
    const { revision, file } = await libraryFile();
    const streamed = checkStarted(await call('start_archive_playback', { schemaVersion: 1, fileRef: file.fileRef, expectedRevision: revision }));
    const streamedBookmark = await call('read_archive_bookmark', { schemaVersion: 1, sessionGeneration: streamed.sessionGeneration });
    assert.equal(streamedBookmark.position?.positionMs, running.streamedAt);
    await stopPlayback(streamed.sessionGeneration);

    await openDownloads(1);
    await page.locator('.zv-archive-saved-row button[data-action="play-saved"]').click();
    const dialog = page.locator('dialog.archive-resume-dialog');
    await dialog.waitFor({ timeout: 30_000 });
    const resume = dialog.locator('[data-resume-choice="resume"]');
    assert.equal(await resume.textContent(), `Resume from ${clock(running.savedAt)}`);
    await resume.click();
    await playingInPlayer();
    // The player seeks to the saved spot once the copy plays; a resume that does not land says so.
    await page.waitForFunction((at) => document.getElementById('video').currentTime * 1000 >= at - 1000, running.savedAt, { timeout: 15_000, polling: 100 })
      .catch(() => undefined);
    running.resumedAt = await page.evaluate(() => document.getElementById('video').currentTime * 1000);
    running.resumeNotice = await page.textContent('#notice');
    await shoot('saved-playing');
  });

  it('resumes the saved copy where it was left', () => {
    assert.notEqual(running.resumeNotice, 'Playing now, but your saved spot could not be restored. Your saved position is kept.');
    assert.ok(running.resumedAt >= running.savedAt - 1000, `playing from ${running.resumedAt} ms, saved at ${running.savedAt} ms`);
  });

  it('removes the saved copy from the downloads section: its playback stops and its file is deleted', async () => {
    const { page } = running;
    await openDownloads(1);
    await page.locator('.zv-archive-saved-row button[data-action="remove-download"]').click();
    await openDownloads(0);
    await page.waitForFunction(() => window.__ZORV_PLAYER__?.state !== 'playing', null, { timeout: 10_000 });
    const listed = await invokeValue(page, 'list_archive_downloads', { requestId: requestId('list') });
    assert.deepEqual(listed.entries.filter((entry) => entry.available), []);
    const directory = join(running.data, 'archive-downloads-v1');
    const left = existsSync(directory) ? readdirSync(directory).filter((name) => !name.startsWith('downloads.sqlite3')) : [];
    assert.deepEqual(left, [], 'the downloaded file is gone');
  });

  it('takes a public provider title in through the providers\' search step; the library lists, favours and removes it', async () => {
    const before = await queryLibrary();
    const id = requestId('public');
    const step = await invokeValue(running.page, 'public_archive_discover_step', {
      requestId: id,
      request: {
        schemaVersion: 1, requestId: id, expectedRevision: before.revision, query: 'moon', decade: null, languageMode: 'all',
        contentType: 'all', curatedOnly: false, favoritesOnly: false, restart: false, explicitAction: true,
      },
    });
    assert.equal(step.revision, String(Number(before.revision) + 1));
    assert.deepEqual(step.providers.map(({ providerId, state, admitted }) => [providerId, state, admitted]),
      [['loc', 'complete', 0], ['nasa', 'complete', 1], ['commons', 'configuration-required', 0]]);
    const found = await queryLibrary({ query: 'moon' });
    assert.deepEqual(found.items.map(({ title, providerId }) => [title, providerId]), [['Moon walk rehearsal', 'nasa']]);
    const [title] = found.items;

    const favourite = await catalogCall('archive_set_favorite', { titleRef: title.titleRef, expectedRevision: found.revision, value: true });
    const favourites = await queryLibrary({ favoritesOnly: true });
    assert.deepEqual(favourites.items.map((item) => [item.title, item.favorite]), [['Moon walk rehearsal', true]]);
    assert.equal(favourites.revision, favourite.revision);

    await catalogCall('archive_remove_title', { titleRef: title.titleRef, expectedRevision: favourite.revision, explicitAction: true });
    const after = await queryLibrary();
    assert.deepEqual(after.items.map((item) => item.title), ['Harbor Lights']);
  });

  it('finds a title by the library\'s online search; its details play it in the app\'s player and download it', async () => {
    const { page } = running;
    const row = await findOnline(page, 'ferry', 'Night Ferry');
    await row.click();
    await page.waitForFunction(() => document.querySelector('#archive-details h2')?.textContent === 'Night Ferry', null, { timeout: 30_000 });
    // Nothing plays since the saved copy went: the idle picture speaks of shows in this library.
    assert.equal(await page.evaluate(() => window.__ZORV_PLAYER__.state), 'idle');
    assert.equal(await page.textContent('#overlay-title'), 'Your next favorite show.');
    await shoot('details');
    await page.locator('#archive-details .zv-archive-play:not([disabled])').first().click();
    const url = await playingInPlayer();
    await seekMoves('video', url);
    await shoot('streamed-playing');

    // A video's download controls sit in its details.
    const file = page.locator('#archive-details .zv-archive-file-row').first();
    await file.locator('.zv-archive-file-toggle').click();
    await shoot('file-details');
    await file.locator('.zv-archive-file-download button', { hasText: 'Download' }).click();
    await page.waitForFunction(() => window.__ZORV_ARCHIVE_LIBRARY__.downloads.state === 'saved', null, { timeout: 30_000 });
    assert.equal(await file.locator('.zv-archive-file-download-state').textContent(), 'Saved on this device');
    assert.deepEqual(await file.locator('.zv-archive-file-download button').allTextContents(), ['Play saved', 'Remove download']);
    await openDownloads(1);
    assert.equal(await page.locator('.zv-archive-saved-row span').first().textContent(), 'Night Ferry');
  });
});
