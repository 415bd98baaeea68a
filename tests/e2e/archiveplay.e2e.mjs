// Archive titles played in Chromium through the core's archive proxy: an Internet Archive title
// streamed from a loopback HTTPS stand-in of the archive (reached through the archive reroute
// hook) and the same title downloaded and played with the stand-in offline. Each plays, seeks and
// keeps moving after the seek in a video element of the bridge's page; the positions saved while
// they play are read back after the core restarts on the same home, and the download is removed.
//
// The title is put into the library by the core's own metadata reader and apply transaction
// (archive_library_seed) while the core is stopped: the core's Internet Archive search and file
// steps are not registered yet, and the public providers' files cannot be downloaded.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { videoFrame } from './account_support.mjs';
import { itemDocument, makeArchiveScratch, reachSite, seedArchiveItem, startArchiveSite } from './archive_support.mjs';
import { bins, freshHome, invokeValue, launchBrowser, startBridge, zorvexCall } from './support.mjs';

const SEEK_TO = 25;

describe('archive titles streamed and downloaded, played through the core in Chromium', () => {
  const running = { ids: 0 };
  const requestId = (name) => `e2e-${name}-${(running.ids += 1)}`;

  /** Starts the core on the test's home and opens its page; the page listens for download progress. */
  const startCore = async () => {
    running.bridge = await startBridge(bins.zorvex, [], running.session);
    running.page = await (await running.browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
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

  /** The one file of the seeded title, through the catalog commands. */
  const libraryFile = async () => {
    const page = await call('archive_query_catalog', {
      schemaVersion: 1, query: '', expectedRevision: null, offset: 0, pageSize: 50, decade: null,
      favoritesOnly: false, contentType: 'all', languageMode: 'all', requestId: requestId('query'),
    });
    const title = page.items.find((item) => item.title === 'Harbor Lights');
    assert.ok(title, `the seeded title is in the library: ${JSON.stringify(page.items.map((item) => item.title))}`);
    const files = await call('archive_title_files', {
      schemaVersion: 1, titleRef: title.titleRef, expectedRevision: page.revision, offset: 0, pageSize: 50, requestId: requestId('files'),
    });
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
   * Plays `url` in a video element of the page, seeks to SEEK_TO and checks that the picture
   * moves after the seek: the time passes the seek point and two frames a second apart differ.
   */
  const playAndSeek = async (url) => {
    const { page } = running;
    const ranges = [];
    const onResponse = async (response) => {
      if (response.url() !== url) return;
      ranges.push({ range: (await response.request().allHeaders()).range, status: response.status() });
    };
    page.on('response', onResponse);
    await page.evaluate((src) => {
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
    await page.waitForFunction(() => document.getElementById('archive-e2e-video').currentTime > 0.5, null, { timeout: 30_000, polling: 100 });
    assert.ok(await page.evaluate(() => document.getElementById('archive-e2e-video').duration) > 39, 'the whole file is announced');
    await page.evaluate((at) => { document.getElementById('archive-e2e-video').currentTime = at; }, SEEK_TO);
    await page.waitForFunction((at) => document.getElementById('archive-e2e-video').currentTime > at + 1, SEEK_TO, { timeout: 30_000, polling: 100 });
    const a = await videoFrame(page, 'archive-e2e-video');
    await page.waitForTimeout(1000);
    const b = await videoFrame(page, 'archive-e2e-video');
    assert.ok(a.sum > 0, 'the frame has a picture');
    assert.notDeepEqual(a.pixels, b.pixels, 'the picture moves after the seek');
    const at = await page.evaluate(() => {
      const video = document.getElementById('archive-e2e-video');
      video.pause();
      return Math.floor(video.currentTime * 1000);
    });
    assert.ok(at > SEEK_TO * 1000, `${at} ms`);
    page.off('response', onResponse);
    // The seek went past what the player had read: it asked the proxy for a range far into the file.
    assert.ok(ranges.some(({ range, status }) => status === 206 && Number(/^bytes=([0-9]+)-/.exec(range ?? '')?.[1]) > running.media.length / 2),
      JSON.stringify(ranges));
    return at;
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
    running.scratch = await makeArchiveScratch();
    running.media = readFileSync(join(running.scratch, 'media.mp4'));
    running.document = itemDocument({
      id: 'harbor_lights_1957', title: 'Harbor Lights', year: 1957, fileName: 'harbor_lights.mp4', fileTitle: 'Harbor Lights, reel one', media: running.media,
    });
    running.site = await startArchiveSite(running.scratch, { items: [{ document: running.document, media: running.media }], media: running.media });
    running.browser = await launchBrowser();
    running.session = freshHome();
    running.data = join(running.session.home, 'data');
    running.session.env.VYT_DATA_DIR = running.data;
    reachSite(running.session, running.site);
    // The first start makes the data directory and its library; the title goes in while it is stopped.
    await startCore();
    await stopCore();
    assert.match(await seedArchiveItem(running.scratch, running.data, running.document), /^[1-9][0-9]*$/);
    await startCore();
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

  it('reads both saved positions back after a restart, then removes the download', async () => {
    assert.ok(running.streamedAt > 0 && running.downloadedAt > 0, 'both positions were saved before the restart');
    await stopCore();
    await startCore();
    const { revision, file } = await libraryFile();
    const streamed = checkStarted(await call('start_archive_playback', { schemaVersion: 1, fileRef: file.fileRef, expectedRevision: revision }));
    const streamedBookmark = await call('read_archive_bookmark', { schemaVersion: 1, sessionGeneration: streamed.sessionGeneration });
    assert.equal(streamedBookmark.position?.positionMs, running.streamedAt);
    await stopPlayback(streamed.sessionGeneration);

    const saved = checkStarted(await call('start_archive_download_playback', {
      schemaVersion: 1, downloadRef: running.download.ref, expectedRevision: running.download.revision,
    }));
    const savedBookmark = await call('read_archive_bookmark', { schemaVersion: 1, sessionGeneration: saved.sessionGeneration });
    assert.equal(savedBookmark.position?.positionMs, running.downloadedAt);
    await stopPlayback(saved.sessionGeneration);

    const removed = await call('remove_archive_download', { schemaVersion: 1, downloadRef: running.download.ref, expectedRevision: running.download.revision });
    assert.deepEqual([removed.changed, removed.cleanupPending], [true, false]);
    const listed = await invokeValue(running.page, 'list_archive_downloads', { requestId: requestId('list') });
    assert.deepEqual(listed.entries.filter((entry) => entry.available), []);
    const directory = join(running.data, 'archive-downloads-v1');
    const left = existsSync(directory) ? readdirSync(directory).filter((name) => !name.startsWith('downloads.sqlite3')) : [];
    assert.deepEqual(left, [], 'the downloaded file is gone');
  });
});
